"""The Windows embeddable Python distribution, given as its zip or as an
unpacked folder: what version it is, and unpacking it safely."""
import os
import re
import shutil
import stat
import zipfile
import zlib
from pathlib import Path
from typing import Dict, List, NamedTuple, Tuple

from velmaro_package import messages
from velmaro_package.inputs import names, pe, places
from velmaro_package.errors import PackageError

_PTH_NAME = re.compile(r"python3(\d+)\._pth", re.IGNORECASE)
_DLL_NAME = re.compile(r"python3(\d+)\.dll", re.IGNORECASE)
_DRIVE = re.compile(r"^[A-Za-z]:")
# The zip's name as python.org gives it: python-3.11.9-embed-amd64.zip.
_ZIP_NAME = re.compile(r"python-(\d+\.\d+)\.(\d+(?:(?:a|b|rc)\d+)?)-embed-.*", re.IGNORECASE)
# The Windows installer, which is not the embeddable distribution:
# python-3.11.9-amd64.exe, python-3.11.9-arm64.exe, python-3.11.9.exe (32-bit).
_INSTALLER_NAME = re.compile(r"python-((\d+\.\d+\.\d+)(?:(?:a|b|rc)\d+)?)(-amd64|-arm64)?\.exe", re.IGNORECASE)
_EMBED_KIND = {"-amd64": "amd64", "-arm64": "arm64", "": "win32"}
# The third number of CPython's DLL version: micro * 1000 + level * 10 + serial.
_RELEASE_LEVELS = {0xA: "a", 0xB: "b", 0xC: "rc", 0xF: ""}


class Architecture(NamedTuple):
    machine: str  # platform_machine, as Windows names the processor: "AMD64"
    platform: str  # the wheel platform tag: "win_amd64"


# IMAGE_FILE_MACHINE_* of python.exe.
ARCHITECTURES = {
    0x8664: Architecture("AMD64", "win_amd64"),
    0x014C: Architecture("x86", "win32"),
    0xAA64: Architecture("ARM64", "win_arm64"),
}


class Distribution(NamedTuple):
    source: Path
    version: str  # "3.11"
    pth_name: str  # "python311._pth"
    full_version: str = ""  # "3.11.9"
    architecture: Architecture = ARCHITECTURES[0x8664]


def _top_names(names: List[str]) -> List[str]:
    return [name for name in names if name and "/" not in name]


def identify(source: Path, names: List[str]) -> Distribution:
    """Reads the version from the python3XY._pth and python3XY.dll names at
    the top of the distribution."""
    top = _top_names(names)
    if not any(name.lower() == "python.exe" for name in top):
        raise PackageError(messages.NO_INTERPRETER.format(path=source))
    found = [match for match in map(_PTH_NAME.fullmatch, top) if match]
    pths = [match.string for match in found]
    if not pths:
        raise PackageError(messages.NO_PTH.format(path=source))
    if len(pths) > 1:
        raise PackageError(messages.MANY_PTH.format(path=source, names=", ".join(sorted(pths))))
    minor = found[0].group(1)
    for dll in top:
        match = _DLL_NAME.fullmatch(dll)
        if match and match.group(1) != minor:
            raise PackageError(messages.VERSION_MISMATCH.format(path=source, pth=pths[0], dll=dll))
    return Distribution(source, f"3.{int(minor)}", pths[0])


def _entry_parts(source: Path, name: str) -> List[str]:
    """The path elements of a zip entry; refuses one that would land outside
    the folder it is unpacked into."""
    unified = name.replace("\\", "/")
    parts = [part for part in unified.split("/") if part not in ("", ".")]
    if unified.startswith("/") or _DRIVE.match(unified) or ".." in parts or not parts:
        raise PackageError(messages.UNSAFE_ENTRY.format(path=source, entry=name))
    for part in parts:
        problem = names.element_problem(part)
        if problem:
            raise PackageError(messages.ENTRY_NAME.format(path=source, entry=name, element=part, reason=problem))
    return parts


def _is_link(info: zipfile.ZipInfo) -> bool:
    return info.create_system == 3 and stat.S_ISLNK(info.external_attr >> 16)


def _take_place(taken: Dict[str, Tuple[str, str]], source: Path, entry: str, parts: List[str],
                is_folder: bool) -> None:
    """Records where an entry lands in `taken` (the path as Windows compares
    it: whether a file or a folder lands there, and the entry), refusing one
    that lands where another did, which unpacking would fail to write."""
    for end in range(1, len(parts) + 1):
        path = "/".join(parts[:end])
        kind = "file" if end == len(parts) and not is_folder else "folder"
        key = names.fold(path)
        if key not in taken:
            taken[key] = (kind, entry)
            continue
        known, other = taken[key]
        if known != kind:
            raise PackageError(messages.ENTRY_FILE_AND_FOLDER.format(path=source, entry=entry, name=path,
                                                                     other=other))
        if kind == "file":
            raise PackageError(messages.ENTRY_TWICE.format(path=source, entry=entry, other=other))


def open_distribution(source: Path) -> Distribution:
    """Checks the distribution and reads its version and architecture;
    unpacks nothing."""
    dist = _identified(source)
    interpreter = _top_file(dist, "python.exe")
    machine = pe.machine(interpreter)
    if machine is None:
        raise PackageError(messages.INTERPRETER_NOT_PE.format(path=source))
    if machine not in ARCHITECTURES:
        raise PackageError(messages.UNKNOWN_MACHINE.format(path=source, machine=machine))
    return dist._replace(architecture=ARCHITECTURES[machine], full_version=_full_version(dist))


def _full_version(dist: Distribution) -> str:
    """X.Y.Z as the DLL's version resource tells it, else as the zip's name
    does, else X.Y.0."""
    version = pe.file_version(_top_file(dist, Path(dist.pth_name).stem + ".dll"))
    if version is not None and f"{version[0]}.{version[1]}" == dist.version:
        micro, level, serial = version[2] // 1000, version[2] % 1000 // 10, version[2] % 10
        if level in _RELEASE_LEVELS:
            return f"{dist.version}.{micro}" + (f"{_RELEASE_LEVELS[level]}{serial}" if level != 0xF else "")
    match = _ZIP_NAME.fullmatch(dist.source.name)
    if match and match.group(1) == dist.version:
        return f"{dist.version}.{match.group(2)}"
    return f"{dist.version}.0"


def _top_names_of(dist: Distribution) -> List[str]:
    if dist.source.is_dir():
        return [entry.name for entry in dist.source.iterdir()]
    with zipfile.ZipFile(dist.source) as archive:
        return [info.filename for info in archive.infolist() if "/" not in info.filename.replace("\\", "/")]


# The most read of python.exe or the DLL, far more than either holds.
_READ_AT_MOST = 64 << 20


def _top_file(dist: Distribution, name: str) -> bytes:
    """The bytes of a file at the distribution's top, found as Windows
    finds it, whatever its letter case; nothing for a folder of that name.
    Links and special files are refused as unpacking refuses them."""
    for found in _top_names_of(dist):
        if found.lower() != name.lower():
            continue
        if dist.source.is_dir():
            return _read_top_file(dist.source, found)
        with zipfile.ZipFile(dist.source) as archive:
            info = archive.getinfo(found)
            try:
                with archive.open(info) as data:
                    return data.read(_READ_AT_MOST)
            except _DAMAGED as error:
                raise _damaged(dist.source, info, error) from None
    return b""


def _read_top_file(source: Path, name: str) -> bytes:
    try:
        mode = os.lstat(source / name).st_mode
        if stat.S_ISLNK(mode):
            raise PackageError(messages.LINK_ENTRY.format(path=source, entry=name))
        if stat.S_ISDIR(mode):
            return b""
        if not stat.S_ISREG(mode):
            raise PackageError(messages.SPECIAL_ENTRY.format(path=source, entry=name))
        with open(source / name, "rb") as data:
            return data.read(_READ_AT_MOST)
    except OSError as error:
        raise PackageError(messages.UNREADABLE_ENTRY.format(path=source, entry=name,
                                                            reason=error.strerror)) from None


def installer_hint(source: Path) -> str:
    """For the Windows installer given as --python, the embeddable
    distribution's zip to get instead; else nothing."""
    match = _INSTALLER_NAME.fullmatch(source.name)
    if not match:
        return ""
    name = f"python-{match.group(1)}-embed-{_EMBED_KIND[(match.group(3) or '').lower()]}.zip"
    return messages.INSTALLER_GIVEN.format(path=source, zip=name, folder=match.group(2))


def _identified(source: Path) -> Distribution:
    if not source.exists():
        raise PackageError(messages.NO_PYTHON.format(path=source))
    hint = installer_hint(source)
    if hint:
        raise PackageError(hint)
    if source.is_dir():
        return identify(source, [entry.name for entry in source.iterdir()])
    if source.is_file() and zipfile.is_zipfile(source):
        try:
            with zipfile.ZipFile(source) as archive:
                infos = archive.infolist()
        except (zipfile.BadZipFile, OSError) as error:
            raise PackageError(messages.BAD_ZIP.format(path=source, reason=error)) from None
        entry_names = []
        taken: Dict[str, Tuple[str, str]] = {}
        for info in infos:
            parts = _entry_parts(source, info.filename)
            if _is_link(info):
                raise PackageError(messages.LINK_ENTRY.format(path=source, entry=info.filename))
            _take_place(taken, source, info.filename, parts, info.is_dir())
            if len(parts) - (0 if info.is_dir() else 1) > names.DEEPEST:
                raise _too_deep(source, parts[0])
            entry_names.append("/".join(parts) + ("/" if info.is_dir() else ""))
        return identify(source, entry_names)
    raise PackageError(messages.NOT_ZIP_OR_FOLDER.format(path=source))


def unpack(distribution: Distribution, target: Path) -> None:
    """Puts the distribution's files into `target`, which must not exist."""
    source = distribution.source
    if source.is_dir():
        _copy_folder(source, target)
        return
    target.mkdir()
    with zipfile.ZipFile(source) as archive:
        for info in archive.infolist():
            destination = target.joinpath(*_entry_parts(source, info.filename))
            if info.is_dir():
                destination.mkdir(parents=True, exist_ok=True)
                continue
            destination.parent.mkdir(parents=True, exist_ok=True)
            _unpack_entry(archive, info, destination, source)


# What reading a damaged entry raises: a wrong CRC, a bad header, data cut
# short or garbled, encryption, a compression method zipfile lacks.
_DAMAGED = (zipfile.BadZipFile, zlib.error, EOFError, RuntimeError, NotImplementedError, OSError)


def _unpack_entry(archive: zipfile.ZipFile, info: zipfile.ZipInfo, destination: Path, source: Path) -> None:
    """Writes one entry; a failure to read it names the entry, a failure to
    write goes on to the caller."""
    try:
        data = archive.open(info)
    except _DAMAGED as error:
        raise _damaged(source, info, error) from None
    with data, open(destination, "xb") as out:
        while True:
            try:
                chunk = data.read(1 << 20)
            except _DAMAGED as error:
                raise _damaged(source, info, error) from None
            if not chunk:
                break
            out.write(chunk)


def _damaged(source: Path, info: zipfile.ZipInfo, error: Exception) -> PackageError:
    # zipfile's own texts name the entry as a ZipInfo, or nothing at all.
    if isinstance(error, NotImplementedError):
        reason = messages.ENTRY_METHOD.format(method=info.compress_type)
    elif isinstance(error, RuntimeError):
        reason = messages.ENTRY_ENCRYPTED
    else:
        reason = str(error) or messages.ENTRY_CUT_SHORT
    return PackageError(messages.DAMAGED_ENTRY.format(path=source, entry=info.filename, reason=reason))


def _too_deep(source: Path, top: str) -> PackageError:
    return PackageError(messages.PYTHON_TOO_DEEP.format(path=source, top=top, deepest=names.DEEPEST))


def _copy_folder(source: Path, target: Path) -> None:
    """Copies an unpacked distribution: files and folders only, refusing
    links and special files (a pipe would block the copy) by name."""
    try:
        for relative, entries in names.walk(source):
            if relative.count("/") >= names.DEEPEST:
                raise _too_deep(source, relative.split("/")[0])
            destination = target / relative if relative else target
            destination.mkdir()
            for name in entries:
                entry = f"{relative}/{name}" if relative else name
                mode = os.lstat(source / entry).st_mode
                if stat.S_ISLNK(mode):
                    raise PackageError(messages.LINK_ENTRY.format(path=source, entry=entry))
                if stat.S_ISREG(mode):
                    shutil.copy2(source / entry, destination / name)
                elif not stat.S_ISDIR(mode):
                    raise PackageError(messages.SPECIAL_ENTRY.format(path=source, entry=entry))
    except OSError as error:
        # Reading fails on the distribution, which OUT is not inside; writing goes on to the caller.
        failed = Path(os.fsdecode(error.filename)) if error.filename is not None else None
        if failed is None or not places.within(failed, source):
            raise
        raise PackageError(messages.UNREADABLE_ENTRY.format(
            path=source, entry=failed.relative_to(source).as_posix(), reason=error.strerror)) from None
