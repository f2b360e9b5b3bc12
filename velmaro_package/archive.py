"""The reproducible zip of the program folder: entries sorted by path, one
fixed time, fixed permissions, names flagged as UTF-8."""
import os
import re
import time
import zipfile
from pathlib import Path
from typing import Iterator, Optional, Tuple

from velmaro_package import messages
from velmaro_package.errors import PackageError

# The earliest and the latest time a zip entry can hold: 1980-01-01 00:00:00
# and 2107-12-31 23:59:59 (UTC: entries hold no time zone, they are read as UTC).
_EARLIEST = 315532800
_LATEST = 4354819199
_UTF8_NAMES = 0x800
_UNIX = 3
_DIRECTORY_ATTRIBUTE = 0x10  # MS-DOS directory bit
_FILE_MODE = 0o100644
_FOLDER_MODE = 0o040755
# What int() takes beyond this (spaces, "+", "_", digits of other scripts)
# is not the decimal integer that SOURCE_DATE_EPOCH is.
_EPOCH = re.compile("-?[0-9]+")


def entry_seconds(source_date_epoch: Optional[str]) -> int:
    """The time of every entry in seconds since 1970: SOURCE_DATE_EPOCH when
    set, else 1980-01-01; a time before 1980 is 1980-01-01, one after 2107 is
    refused."""
    seconds = _EARLIEST
    if source_date_epoch:
        if not _EPOCH.fullmatch(source_date_epoch):
            raise PackageError(messages.BAD_EPOCH.format(value=source_date_epoch))
        # int() refuses thousands of digits; 13 are past 2107 already.
        magnitude = int(source_date_epoch.lstrip("-").lstrip("0")[:13] or "0")
        seconds = max(-magnitude if source_date_epoch.startswith("-") else magnitude, _EARLIEST)
        if seconds > _LATEST:
            raise PackageError(messages.LATE_EPOCH.format(value=source_date_epoch))
    return seconds


def entry_time(source_date_epoch: Optional[str]) -> Tuple[int, int, int, int, int, int]:
    """The time of every entry, as a zip entry holds it (UTC)."""
    return time.gmtime(entry_seconds(source_date_epoch))[:6]


def _entries(folder: Path, root: str) -> Iterator[Tuple[str, Optional[Path]]]:
    yield root + "/", None
    for current, dirs, files in os.walk(folder):
        relative = Path(current).relative_to(folder).as_posix()
        prefix = root + "/" if relative == "." else f"{root}/{relative}/"
        for name in dirs:
            yield prefix + name + "/", None
        for name in files:
            yield prefix + name, Path(current, name)


def write_zip(folder: Path, zip_path: Path, root: str, date_time: Tuple[int, int, int, int, int, int]) -> None:
    """Writes `folder` into a new zip at `zip_path`, under the name `root`."""
    with zipfile.ZipFile(zip_path, "x") as archive:
        for name, path in sorted(_entries(folder, root)):
            info = zipfile.ZipInfo(name, date_time)
            info.create_system = _UNIX
            info.flag_bits |= _UTF8_NAMES
            if path is None:
                info.external_attr = (_FOLDER_MODE << 16) | _DIRECTORY_ATTRIBUTE
                archive.writestr(info, b"")
            else:
                info.external_attr = _FILE_MODE << 16
                archive.writestr(info, path.read_bytes(), zipfile.ZIP_DEFLATED, 9)
