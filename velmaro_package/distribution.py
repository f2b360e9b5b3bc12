"""The Windows embeddable Python distribution, given as its zip or as an
unpacked folder: what version it is, and unpacking it safely."""
import os
import re
import shutil
import stat
import zipfile
from pathlib import Path
from typing import List, NamedTuple

from velmaro_package import messages, names
from velmaro_package.errors import PackageError

_PTH_NAME = re.compile(r"python3(\d+)\._pth", re.IGNORECASE)
_DLL_NAME = re.compile(r"python3(\d+)\.dll", re.IGNORECASE)
_DRIVE = re.compile(r"^[A-Za-z]:")


class Distribution(NamedTuple):
    source: Path
    version: str  # "3.11"
    pth_name: str  # "python311._pth"


def _top_names(names: List[str]) -> List[str]:
    return [name for name in names if name and "/" not in name]


def identify(source: Path, names: List[str]) -> Distribution:
    """Reads the version from the python3XY._pth and python3XY.dll names at
    the top of the distribution."""
    top = _top_names(names)
    if not any(name.lower() == "python.exe" for name in top):
        raise PackageError(messages.NO_INTERPRETER.format(path=source))
    pths = [name for name in top if _PTH_NAME.fullmatch(name)]
    if not pths:
        raise PackageError(messages.NO_PTH.format(path=source))
    if len(pths) > 1:
        raise PackageError(messages.MANY_PTH.format(path=source, names=", ".join(sorted(pths))))
    minor = _PTH_NAME.fullmatch(pths[0]).group(1)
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
    if (unified.startswith("/") or _DRIVE.match(unified) or ".." in parts
            or any(":" in part or "\0" in part for part in parts) or not parts):
        raise PackageError(messages.UNSAFE_ENTRY.format(path=source, entry=name))
    for part in parts:
        problem = names.element_problem(part)
        if problem:
            raise PackageError(messages.ENTRY_NAME.format(path=source, entry=name, element=part, reason=problem))
    return parts


def _is_link(info: zipfile.ZipInfo) -> bool:
    return info.create_system == 3 and stat.S_ISLNK(info.external_attr >> 16)


def open_distribution(source: Path) -> Distribution:
    """Checks the distribution and reads its version; unpacks nothing."""
    if source.is_dir():
        return identify(source, [entry.name for entry in source.iterdir()])
    if source.is_file() and zipfile.is_zipfile(source):
        try:
            with zipfile.ZipFile(source) as archive:
                infos = archive.infolist()
        except (zipfile.BadZipFile, OSError) as error:
            raise PackageError(messages.BAD_ZIP.format(path=source, reason=error)) from None
        names = []
        for info in infos:
            parts = _entry_parts(source, info.filename)
            if _is_link(info):
                raise PackageError(messages.LINK_ENTRY.format(path=source, entry=info.filename))
            names.append("/".join(parts) + ("/" if info.is_dir() else ""))
        return identify(source, names)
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
            with archive.open(info) as data, open(destination, "xb") as out:
                shutil.copyfileobj(data, out)


def _copy_folder(source: Path, target: Path) -> None:
    for folder, dirs, files in os.walk(source):
        for name in dirs + files:
            path = Path(folder, name)
            if path.is_symlink():
                raise PackageError(messages.LINK_ENTRY.format(path=source, entry=str(path.relative_to(source))))
    shutil.copytree(source, target)

