"""What a run takes from the cache instead of making it again, each by a key
of everything it depends on: the unpacked distribution, the installed
dependencies, the zip's deflated chunks, the byte code, the machine-path
check's verdicts. What is taken is what a cold run makes, byte for byte;
anything else is made as a cold run makes it, and stored."""
import json
import os
import shutil
import stat
import subprocess
import sys
import zlib
from importlib import metadata
from pathlib import Path
from typing import Callable, Dict, List, Mapping, NamedTuple, Optional, Tuple, Union

from velmaro_package import archive, leaks, messages, report, wheel_fit
from velmaro_package.cache import Store, file_digest, key

DEFLATED = "deflate"
BYTE_CODE = "pyc"
VERDICT = "check"
DISTRIBUTION = "dist"
DEPENDENCIES = "deps"
BLOB = "blob"
# Beyond this many files to compile in a folder, compileall takes the whole
# folder, in parallel; below, each file on its own.
_FEW = 48


class Deflated:
    """The zip writer's chunks, by their bytes, the bytes before them that
    deflate looks back into, whether they end the file, and deflate's
    settings and version."""

    def __init__(self, store: Store):
        self.store = store

    def _key(self, primer: bytes, data: bytes, last: bool) -> str:
        return key(DEFLATED, zlib.ZLIB_RUNTIME_VERSION, archive.LEVEL, -zlib.MAX_WBITS, last, primer, data)

    def get(self, primer: bytes, data: bytes, last: bool) -> Optional[bytes]:
        return self.store.get(DEFLATED, self._key(primer, data, last))

    def put(self, primer: bytes, data: bytes, last: bool, deflated: bytes) -> None:
        self.store.put(DEFLATED, self._key(primer, data, last), deflated)


# What the compiling interpreter is, exactly: its build and its byte code's
# magic number.
_IDENTITY = "import importlib.util, sys; print(sys.version); print(importlib.util.MAGIC_NUMBER.hex())"


def compiler_identity(interpreter: str) -> str:
    if interpreter == sys.executable:
        import importlib.util
        return f"{sys.version}\n{importlib.util.MAGIC_NUMBER.hex()}"
    result = subprocess.run([interpreter, "-c", _IDENTITY], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, timeout=60)
    if result.returncode != 0:
        return ""
    return result.stdout.decode("utf-8", "replace").strip()


class Source(NamedTuple):
    path: str  # on this machine
    pyc: str  # where compileall writes its byte code
    shown: str  # as the byte code names it
    shown_folder: str  # the folder of `shown`
    entry: str  # the key of its byte code


Folder = Tuple[Path, str, bool]  # as precompile.compile_folders takes them


def _sources(folder: Path, shown_as: str, version: str, identity: str) -> List[Source]:
    """The files that compileall compiles in the folder, as it walks it:
    .py files, not in __pycache__, not through links to folders."""
    tag = "cpython-" + version.replace(".", "")
    found = []
    for current, folders, files in os.walk(folder):
        folders[:] = sorted(name for name in folders if name != "__pycache__")
        relative = os.path.relpath(current, folder)
        parts = [] if relative == os.curdir else relative.split(os.sep)
        shown_folder = os.path.join(shown_as, *parts)
        for name in sorted(files):
            path = os.path.join(current, name)
            if not name.endswith(".py") or not os.path.isfile(path):
                continue
            base, dot, rest = name.rpartition(".")
            pyc = os.path.join(current, "__pycache__", f"{base or rest}{dot}{tag}.pyc")
            shown = os.path.join(shown_folder, name)
            entry = key(BYTE_CODE, version, identity, "checked-hash", 0, shown, file_digest(path))
            found.append(Source(path, pyc, shown, shown_folder, entry))
    return found


def byte_code(store: Store, folders: List[Folder], version: str, interpreter: str) \
        -> Tuple[List[Folder], Callable[[], None]]:
    """Writes the byte code found in the cache; returns what compileall
    has still to compile (whole folders, or single files with the folder
    their byte code names), and what stores its byte code once made."""
    identity = compiler_identity(interpreter)
    if not identity:
        return folders, lambda: None
    left: List[Folder] = []
    made: List[Source] = []
    for folder, shown_as, must_compile in folders:
        if not folder.is_dir():  # a module at the top of a project: compiled as it is
            left.append((folder, shown_as, must_compile))
            continue
        missing = []
        for source in _sources(folder, shown_as, version, identity):
            content = store.get(BYTE_CODE, source.entry)
            if content is None:
                missing.append(source)
            else:
                _write_pyc(source, content)
        made += missing
        if len(missing) > _FEW:
            left.append((folder, shown_as, must_compile))
        else:
            left += [(Path(source.path), source.shown_folder, must_compile) for source in missing]

    def store_made() -> None:
        for source in made:
            try:
                with open(source.pyc, "rb") as file:
                    content = file.read()
            except OSError:
                continue  # not compiled: passed over, as compileall does
            store.put(BYTE_CODE, source.entry, content)

    return left, store_made


def _write_pyc(source: Source, content: bytes) -> None:
    """Writes byte code where compileall would, with the mode it would give."""
    os.makedirs(os.path.dirname(source.pyc), exist_ok=True)
    mode = (os.stat(source.path).st_mode | 0o200) & 0o666
    descriptor = os.open(source.pyc, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_BINARY", 0), mode)
    with open(descriptor, "wb") as file:
        file.write(content)


def significant(searched: List[leaks.Needle]) -> List[bytes]:
    """The needles' texts that decide a verdict: one that another starts,
    followed by a byte that ends a name, is found wherever that one is (the
    run's own folder in OUT, which each run names anew)."""
    texts = sorted({needle.text for needle in searched})
    kept = []
    for text in texts:
        if not any(len(other) < len(text) and text.startswith(other) and text[len(other)] not in leaks.NAME_BYTES
                   for other in texts):
            kept.append(text)
    return kept


class Verdicts:
    """The machine-path check's verdict that a file names no place, by the
    file's bytes, its name's kind, and the places looked for."""

    def __init__(self, store: Store, searched: List[leaks.Needle], windows: bool):
        self.store = store
        self.parts: List[Union[bytes, bool]] = [windows, *significant(searched)]

    def entry(self, path: Path, shown: str) -> Optional[str]:
        """The key of the file's verdict; None for a link, checked each time."""
        if path.is_symlink():
            return None
        return key(VERDICT, shown.endswith(".dist-info/direct_url.json"), *self.parts, file_digest(path))

    def clean(self, entry: Optional[str]) -> bool:
        return entry is not None and self.store.get(VERDICT, entry) == b"clean"

    def record(self, entry: Optional[str]) -> None:
        if entry is not None:
            self.store.put(VERDICT, entry, b"clean")


def save_tree(store: Store, kind: str, entry: str, folder: Path) -> None:
    """Stores a folder as a list of its folders and files, each file's
    bytes an entry of their own by their hash. A folder with a link or a
    special file is not stored."""
    if not store.writable:
        return
    lines: List[Dict[str, Union[str, int]]] = []
    for current, folders, files in os.walk(folder):
        folders.sort()
        relative = Path(current).relative_to(folder).as_posix()
        for name in folders + sorted(files):
            path = Path(current, name)
            shown = name if relative == "." else f"{relative}/{name}"
            status = os.lstat(path)
            if stat.S_ISDIR(status.st_mode):
                lines.append({"folder": shown})
            elif stat.S_ISREG(status.st_mode):
                digest = file_digest(path).hex()
                blob = key(BLOB, digest)
                # Named by its content, a file stored before is stored
                # already, unless it was damaged since.
                if not store.holds(BLOB, blob):
                    store.put_file(BLOB, blob, path)
                lines.append({"file": shown, "sha256": digest, "mode": stat.S_IMODE(status.st_mode)})
            else:
                return
    store.put(kind, entry, json.dumps(lines).encode())


def restore_tree(store: Store, kind: str, entry: str, folder: Path) -> bool:
    """Makes the stored folder at `folder`, which must not exist, each file
    a copy; False, with nothing left, when an entry is missing or damaged."""
    listed = store.get(kind, entry)
    if listed is None:
        return False
    folder.mkdir(parents=True)
    try:
        for line in json.loads(listed):
            if "folder" in line:
                (folder / line["folder"]).mkdir()
                continue
            target = folder / line["file"]
            if not store.get_file(BLOB, key(BLOB, line["sha256"]), target):
                shutil.rmtree(folder)
                store.reused[kind] -= 1
                store.missed[kind] += 1
                return False
            os.chmod(target, line["mode"])
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    return True


def distribution_key(source: Path) -> Optional[str]:
    """The unpacked distribution's key: the sha256 of its zip; None for a
    folder, which is copied as it is."""
    if not source.is_file():
        return None
    return key(DISTRIBUTION, file_digest(source))


def dependencies_key(target: Tuple[str, str, str], markers: Dict[str, str], requirements: Optional[Path],
                     wheels: Optional[Path], environ: Mapping[str, str]) -> Optional[str]:
    """The installed dependencies' key: every wheel of --wheels (name,
    version, sha256), the requirements' bytes, the target (platform,
    version, implementation, markers), pip's version and settings. None
    where that is not all pip reads: without --wheels (the index changes),
    or a requirements file that names other files, paths or addresses."""
    if wheels is None:
        return None
    parts: List[Union[bytes, str]] = [*target, json.dumps(markers, sort_keys=True)]
    if requirements is not None:
        text = requirements.read_bytes()
        for line in text.decode("utf-8", "replace").splitlines():
            line = line.split("#", 1)[0].strip()
            if line.startswith("-") or any(mark in line for mark in ("/", "\\", ":", "@")):
                return None
        parts += ["requirements", text]
    for wheel in sorted(wheels.glob("*.whl")):
        named = wheel_fit.wheel_parts(wheel.name)
        if named is None or not wheel.is_file():
            return None
        parts += [wheel.name, named[0], named[1], file_digest(wheel)]
    try:
        parts.append(metadata.version("pip"))
    except metadata.PackageNotFoundError:
        return None
    parts += [f"{name}={value}" for name, value in sorted(environ.items()) if name.startswith("PIP_")]
    return key(DEPENDENCIES, *parts)


def made_or_reused(store: Optional[Store], kind: str, entry: Optional[str], folder: Path,
                   make: Callable[[], None]) -> None:
    """The folder from the cache, else made and stored."""
    if store is None or entry is None or folder.exists():
        make()
        return
    if restore_tree(store, kind, entry, folder):
        return
    make()
    save_tree(store, kind, entry, folder)


_KINDS = ((DEFLATED, messages.REUSED_CHUNKS), (BYTE_CODE, messages.REUSED_BYTE_CODE),
          (VERDICT, messages.REUSED_VERDICTS))


def note(store: Store) -> Optional[str]:
    """What the run took from the cache, for its closing note; None when nothing."""
    parts = []
    for kind, text in ((DISTRIBUTION, messages.REUSED_DISTRIBUTION), (DEPENDENCIES, messages.REUSED_DEPENDENCIES)):
        if store.reused[kind]:
            parts.append(text)
    for kind, text in _KINDS:
        reused, missed = store.reused[kind], store.missed[kind]
        if reused or missed:
            parts.append(text.format(reused=reused, total=reused + missed))
    if not any(store.reused.values()):
        return None
    return messages.CACHE_REUSED.format(path=store.root, what=", ".join(parts))


def finish(store: Store, reporter: report.Reporter) -> None:
    """Keeps the cache within its bound, and tells what was reused, as the
    last of the steps' lines."""
    store.prune()
    told = note(store)
    if told is not None:
        reporter.step().end(told)
    if store.damaged:
        reporter.note(messages.CACHE_DAMAGED.format(count=store.damaged, path=store.root))
    if store.unwritable is not None:
        reporter.note(messages.CACHE_UNWRITABLE.format(path=store.root, reason=store.unwritable))
