"""Whether the result names a folder of the packaging machine.

A file of the program folder that holds the absolute path of the work
folder, OUT, --app, --wheels, the folder of --requirements, or of the Python
that runs the command (where it is a user's own) tells where the packager
works, and makes the zip depend on it. Each path is looked for in the forms a file can hold it
in: as given and resolved (links followed); on Windows also with "/" for
"\\", with "\\" doubled as in a string literal, and without regard to case;
and as in a file: URL. It counts only as a whole name, not as the start of a
longer one. A path directly below a root (such as /tmp) is too common a
text to tell anything, and is not looked for.

The files are read and searched by processes where they can be had (see
batches.processes), a batch at a time: that work is mostly the
interpreter's own, so that threads would take turns at its lock.
"""
import concurrent.futures
import concurrent.futures.process
import contextlib
import functools
import json
import os
import sys
import typing
import urllib.parse
from pathlib import Path, PurePath, PurePosixPath, PureWindowsPath
from typing import BinaryIO, Callable, Dict, Iterator, List, NamedTuple, Optional, Protocol, Tuple

from velmaro_package import batches, messages
from velmaro_package.cache.storage import TreeHash, identity
from velmaro_package.processes import processors
from velmaro_package.inputs import names
from velmaro_package.errors import PackageError

# Files are read this much at a time.
CHUNK = 1 << 20
# Bytes that continue a file name: a path followed by one is the start of a
# longer name. What stands before a path tells nothing: in byte code it is
# the string's length, a byte of any value.
NAME_BYTES = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~")


class Place(NamedTuple):
    what: str  # as shown in the error
    path: str  # absolute


class Needle(NamedTuple):
    text: bytes
    place: Place


def python_folders(prefix: str, base_prefix: str, home: str) -> List[str]:
    """The folders of the running Python that are a user's own: a virtual
    environment, and an installation in the home folder (a version
    manager's, a per-user one). A system-wide one (/usr, C:\\Program Files)
    says nothing of the packager, and its path is a common text."""
    folders = []
    if prefix != base_prefix:
        folders.append(prefix)
    home_path = PurePath(home)
    if len(home_path.parts) > 1:
        for folder in (prefix, base_prefix):
            if home_path in PurePath(folder).parents and folder not in folders:
                folders.append(folder)
    return folders


def run_places(work: Path, out: Path, app: Path, wheels: Optional[Path], requirements: Optional[Path]) -> List[Place]:
    """The locations of this run that the result must not name, each as
    given (made absolute) and with its links resolved."""
    found = [(messages.PLACE_WORK, work), (messages.PLACE_OUT, out), (messages.PLACE_APP, app)]
    if wheels is not None:
        found.append((messages.PLACE_WHEELS, wheels))
    if requirements is not None:
        # The folder it lies in, where what it names usually lies too.
        found.append((messages.PLACE_REQUIREMENTS, Path(os.path.abspath(requirements)).parent))
    # "~" itself when the home folder is unknown: then no folder is in it.
    for folder in python_folders(sys.prefix, sys.base_prefix, os.path.expanduser("~")):
        found.append((messages.PLACE_PYTHON, Path(folder)))
    result = []
    for what, path in found:
        for form in dict.fromkeys((os.path.abspath(path), os.path.realpath(path))):
            result.append(Place(what, form))
    return result


def forms(path: str, windows: bool) -> List[str]:
    """The texts by which a file can name an absolute path."""
    flavour = PureWindowsPath if windows else PurePosixPath
    pure = flavour(path)
    if len(pure.parts) <= 2:
        return []
    texts = [str(pure)]
    if windows:
        texts += [pure.as_posix(), str(pure).replace("\\", "\\\\")]
    # file:///C:/My%20App or file:///srv/my%20app, less its scheme.
    texts.append(urllib.parse.quote(pure.as_posix().encode("utf-8", "surrogateescape"), safe="/:~"))
    return list(dict.fromkeys(texts))


def needles(found: List[Place], windows: bool) -> List[Needle]:
    result: Dict[bytes, Place] = {}
    for place in found:
        for text in forms(place.path, windows):
            # A name that is not UTF-8 stands in files as its own bytes.
            data = text.encode("utf-8", "surrogateescape")
            result.setdefault(data.lower() if windows else data, place)
    return [Needle(text, place) for text, place in result.items()]


def find(data: bytes, searched: List[Needle], windows: bool, final: bool = True) -> Optional[Tuple[int, Needle]]:
    """The longest needle that `data` holds, not as the start of a longer
    name, with where. Unless `data` is the `final` part of a file, a needle
    counts only where the byte after the longest one is there too: one that
    starts later is looked for again with what follows."""
    if windows:
        data = data.lower()
    longest = max((len(needle.text) for needle in searched), default=0)
    limit = len(data) if final else len(data) - longest
    best = None
    for needle in searched:
        start = data.find(needle.text, 0, limit + len(needle.text))
        while 0 <= start < limit:
            end = start + len(needle.text)
            if end == len(data) or data[end] not in NAME_BYTES:
                if best is None or len(needle.text) > len(best[1].text):
                    best = (start, needle)
                break
            start = data.find(needle.text, start + 1, limit + len(needle.text))
    return best


def scan(file: BinaryIO, searched: List[Needle], windows: bool, first: Optional[bytes] = None) -> Optional[bytes]:
    """The text of the longest needle found first in the file, read in
    chunks that overlap by the longest needle, so that one across two
    chunks is found too; `first` is its first chunk when already read."""
    longest = max((len(needle.text) for needle in searched), default=0)
    carried = b""
    while True:
        chunk = file.read(CHUNK) if first is None else first
        first = None
        data = carried + chunk
        hit = find(data, searched, windows, final=not chunk)
        if hit is not None:
            start, needle = hit
            return data[start:start + len(needle.text)] if windows else needle.text
        if not chunk:
            return None
        carried = data[-longest:] if longest else b""


def _files(listed: names.Listing) -> List[Tuple[str, names.Item]]:
    """Each file and link of the listing, by its name there, in order of name."""
    found = []
    for relative, items in listed:
        for item in items:
            if item.link or not item.folder:
                found.append((f"{relative}/{item.name}" if relative else item.name, item))
    return sorted(found)


def local_url(relative: str, data: bytes) -> Optional[str]:
    """The file: URL that a direct_url.json records: pip writes one for a
    wheel given by its path, wherever that lay."""
    if not relative.endswith(".dist-info/direct_url.json"):
        return None
    try:
        url = json.loads(data.decode("utf-8")).get("url")
    except (ValueError, AttributeError):
        return None
    return url if isinstance(url, str) and url.lower().startswith("file:") else None


def _found_below(folder: str, searched: List[Needle], windows: bool, file: Tuple[str, names.Item]) -> Optional[bytes]:
    """_found for a file of the listing of `folder`: a task of a worker."""
    return _found(Path(folder, file[0]), file[0], searched, windows)


def _found(path: Path, relative: str, searched: List[Needle], windows: bool) -> Optional[bytes]:
    """The needle's text that a file holds: in a link's own text, or in
    the bytes of its file."""
    if path.is_symlink():
        text = os.fsencode(os.readlink(path))
        hit = find(text, searched, windows)
        if hit is not None:
            return text[hit[0]:hit[0] + len(hit[1].text)] if windows else hit[1].text
        if not path.is_file():
            return None
    with open(path, "rb") as file:
        return _scanned(file, relative, searched, windows)


def _scanned(file: BinaryIO, relative: str, searched: List[Needle], windows: bool) -> Optional[bytes]:
    """The needle's text that an open file's bytes hold; refuses a file
    whose first bytes name a local URL."""
    first = file.read(CHUNK)
    url = local_url(relative, first)
    if url is not None:
        raise PackageError(messages.CHECK_FAILED.format(
            reason=messages.CHECK_LOCAL_URL.format(file=relative, url=url)))
    return scan(file, searched, windows, first)


class Kept(Protocol):
    """The hashes (cache.storage.file_digest) kept of files, each for the
    file as it was hashed."""

    def known(self, path: str, status: Optional[os.stat_result] = None) -> Optional[bytes]: ...


class Verdicts(Protocol):
    """Files found to name no place before, by their bytes and the places."""

    def entry(self, path: str, shown: str) -> Optional[bytes]: ...

    def clean(self, entry: Optional[bytes]) -> bool: ...

    def record(self, entry: Optional[bytes]) -> None: ...

    def finish(self) -> None: ...

    def clean_folder(self) -> Optional[str]:
        """A folder (from the top, "/" between its parts) whose files are
        all known clean, as a whole; None when there is none."""

    def clean_as_folder(self, count: int) -> None:
        """Counts `count` files found clean with their folder."""

    def kept(self) -> Optional[Kept]:
        """When no file can be found clean (no verdict is known), the hashes
        kept, for each file's to be taken as it is read, or its bytes hashed
        as they are read; None otherwise."""

    def hashed(self, path: str, shown: str, digest: bytes, status: Optional[os.stat_result]) -> bytes:
        """The entry of a file by the hash taken as it was read, which is
        kept when it was worked out there (`status`, the file's then)."""


# The hashes that the workers of a check look up as they read each file:
# set before they are forked (or before this process does their work).
_kept: Optional[Kept] = None


class _Hashing:
    """A file read through, its bytes hashed (file_digest) as they pass."""

    def __init__(self, file: BinaryIO, digest: TreeHash):
        self.file = file
        self.digest = digest

    def read(self, size: int = -1) -> bytes:
        data = self.file.read(size)
        self.digest.update(data)
        return data


Hashed = Tuple[Optional[bytes], Optional[bytes], Optional[os.stat_result]]


def _found_hashed(folder: str, searched: List[Needle], windows: bool, file: Tuple[str, names.Item]) -> Hashed:
    """_found for a file of the listing of `folder`, with the hash of the
    bytes read: the one kept (_kept) for the very file opened, else worked
    out from them, with the file's fstat; no hash for a link, for a file
    that names a place, or for one that changed as it was read."""
    relative, item = file
    path = os.path.join(folder, relative)
    if item.link:
        return _found(Path(path), relative, searched, windows), None, None
    with open(path, "rb") as opened:
        status = os.fstat(opened.fileno())
        kept = _kept.known(path, status) if _kept is not None else None
        digest = TreeHash() if kept is None else None
        read: BinaryIO = opened if digest is None else typing.cast(BinaryIO, _Hashing(opened, digest))
        text = _scanned(read, relative, searched, windows)
        if text is not None or digest is None:
            return text, kept, None
        if identity(os.fstat(opened.fileno())) != identity(status):
            return None, None, None
        return None, digest.digest(), status


def check(folder: Path, found: List[Place], windows: bool = os.name == "nt",
          listing: Optional[names.Listing] = None, progress: Optional[Callable[[int], None]] = None,
          known: Optional[Callable[[List[Needle], bool], Verdicts]] = None,
          started: Optional[Callable[[], None]] = None) -> None:
    """Refuses a folder in which a file names one of the places, or records
    where a wheel lay; `progress` is told the size of each file checked.
    A file that `known` verdicts find clean is not read again. `started` is
    called once the processes that read the files are started."""
    global _kept
    searched = needles(found, windows)
    verdicts = known(searched, windows) if known is not None else None
    files = _files(listing if listing is not None else names.listing(folder))
    base = str(folder)
    kept = verdicts.kept() if verdicts is not None else None
    # The files of a folder known clean as a whole, each neither keyed nor read.
    below = verdicts.clean_folder() if verdicts is not None else None
    whole = [False] * len(files) if below is None else [relative.startswith(below + "/") for relative, _ in files]
    if verdicts is not None and below is not None:
        verdicts.clean_as_folder(sum(whole))
    rest = [file for file, known_clean in zip(files, whole) if not known_clean]
    entries: List[Optional[bytes]] = [None] * len(files)
    if kept is not None:
        # None can be clean: each file's verdict entry is made from the
        # hash taken as it is read.
        clean = whole
        read = rest
    else:
        if verdicts is not None:
            # Each file's verdict entry (a hash of its bytes) made ahead, in parallel.
            made = iter(list(batches.ordered(lambda file: verdicts.entry(os.path.join(base, file[0]), file[0]),
                                             rest, lambda file: file[1].size)))
            entries = [None if known_clean else next(made) for known_clean in whole]
        clean = [known_clean or (verdicts is not None and verdicts.clean(entry))
                 for known_clean, entry in zip(whole, entries)]
        read = [file for file, passed in zip(files, clean) if not passed]
    workers = processors()
    _kept = kept
    try:
        with batches.processes(workers, len(read)) or contextlib.nullcontext() as processes:
            if started is not None:
                started()
            work: Callable[..., object] = _found_hashed if kept is not None else _found_below
            found_in = batches.ordered(functools.partial(work, base, searched, windows), read,
                                       lambda file: file[1].size, workers if processes is not None else 1, processes)
            try:
                _judge(base, files, entries, clean, found_in, searched, windows, verdicts, progress, kept is not None)
            except concurrent.futures.process.BrokenProcessPool:
                raise PackageError(messages.CHECK_WORKER_ENDED) from None
    finally:
        _kept = None
    if verdicts is not None:
        verdicts.finish()


def _judge(base: str, files: List[Tuple[str, names.Item]], entries: List[Optional[bytes]], clean: List[bool],
           found_in: Iterator[typing.Any], searched: List[Needle], windows: bool,
           verdicts: Optional[Verdicts], progress: Optional[Callable[[int], None]], hashed: bool = False) -> None:
    """Each file in order: clean by its verdict, or by what it was found to
    hold (from `found_in`, for each file not clean, with the hash taken as
    it was read when `hashed`), refused otherwise."""
    for (relative, item), entry, passed in zip(files, entries, clean):
        if passed:
            if progress is not None:
                progress(item.size)
            continue
        text = next(found_in)
        if hashed:
            text, digest, status = text
            if digest is not None and verdicts is not None:
                entry = verdicts.hashed(os.path.join(base, relative), relative, digest, status)
        if text is not None:
            needle = next(needle for needle in searched if needle.text == (text.lower() if windows else text))
            reason = messages.CHECK_MACHINE_PATH.format(
                file=relative, path=text.decode("utf-8", "replace"), what=needle.place.what)
            raise PackageError(messages.CHECK_FAILED.format(reason=reason))
        if verdicts is not None:
            verdicts.record(entry)
        if progress is not None:
            progress(item.size)
