"""The names Windows can hold: for --name, for each element of a path in the
program folder, and two paths that Windows would take for one."""
import os
import re
from pathlib import Path
from typing import Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple

# COM and LPT also take the superscript digits ¹ ² ³, and the console's own
# two names end in a dollar sign.
_DEVICE_NAMES = {"con", "prn", "aux", "nul", "conin$", "conout$",
                 *(f"{port}{digit}" for port in ("com", "lpt") for digit in "123456789\u00b9\u00b2\u00b3")}
_FORBIDDEN_CHARACTERS = set('<>:"/\\|?*')
# The same, with the control characters, for the names all of ASCII.
_FORBIDDEN_ASCII = re.compile('[<>:"/\\\\|?*\x00-\x1f]')

# The longest file name in bytes, as most file systems count it: NAME.zip
# must fit, and Windows' 255 UTF-16 units are never more than the UTF-8 bytes.
LONGEST_NAME = 255

# Folders nested deeper are refused: no program has them, a path through
# them is far past the 260 characters of Windows, and the copy, the byte
# code compiler and the zip writer each go one call deeper for each folder.
DEEPEST = 300

# Users unpack into folders like C:\Users\<name>\Downloads\, and Windows
# refuses paths of more than 260 characters in most programs.
LONG_PATH = 200

NOT_UTF8 = "not UTF-8"
FORBIDDEN = 'holds one of < > : " / \\ | ? * or a control character'
TRAILING = "ends with a dot or a space"
DEVICE = "a device name"


def path_in(folder: str, name: str) -> str:
    """The path of `name` ("/" between its parts, none empty, relative)
    in `folder`: os.path.join(folder, *name.split("/")), without the
    splitting and joining, which runs for each of the thousands of files."""
    if os.sep != "/":
        name = name.replace("/", os.sep)
    return folder + name if folder.endswith((os.sep, os.altsep or os.sep)) else folder + os.sep + name


def text(name: str) -> str:
    """A name or path as its bytes read as UTF-8, the way the zip and Windows
    hold it, whatever encoding the locale read them with (Latin-1, or ASCII
    in the C locale); bytes that are not UTF-8 stay undecodable."""
    return os.fsencode(name).decode("utf-8", "surrogateescape")


def printable(name: str) -> str:
    """The name as it can be printed: bytes that are not UTF-8 as \\xNN."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")


def _has_undecodable(text: str) -> bool:
    return any("\udc80" <= c <= "\udcff" for c in text)


def element_problem(element: str) -> Optional[str]:
    """Why Windows cannot hold this one element of a path, or None."""
    if element.isascii():  # most names: the same as text, and no undecodable bytes
        if _FORBIDDEN_ASCII.search(element):
            return FORBIDDEN
    else:
        element = text(element)
        if _has_undecodable(element):
            return NOT_UTF8
        if any(c in _FORBIDDEN_CHARACTERS or ord(c) < 32 for c in element):
            return FORBIDDEN
    if element[-1:] in (".", " ") and element not in (".", ".."):
        return TRAILING
    # Windows ignores the extension and spaces before it: "aux.py" and "CON .txt" are devices.
    if element.split(".")[0].rstrip(" ").lower() in _DEVICE_NAMES:
        return DEVICE
    return None


def name_problem(name: str) -> Optional[str]:
    """Why a program folder cannot have this name, or None; stricter than
    any element, since the name is typed and shown."""
    name = text(name)
    if name in ("", ".", ".."):
        return "empty or a relative step"
    if name[0] == " ":
        return "begins with a space or ends with a dot or a space"
    problem = element_problem(name)
    if problem == TRAILING:
        return "begins with a space or ends with a dot or a space"
    if not problem and len(f"{name}.zip".encode("utf-8")) > LONGEST_NAME:
        return f"with .zip, more than the {LONGEST_NAME} bytes of UTF-8 a file name can have"
    return problem


def fold(name: str) -> str:
    """The name as Windows compares names: each character upper-cased on
    its own (a ß stays a ß, the Kelvin sign has no upper case), by a table
    of the 65,536 characters that one UTF-16 unit holds, so that those
    beyond stay as they are."""
    if name.isascii():
        return name.upper()
    return "".join(c.upper() if len(c.upper()) == 1 and ord(c) < 0x10000 else c for c in name)


def walk(folder: Path) -> Iterator[Tuple[str, List[str]]]:
    """Each folder's path relative to `folder` ("" for itself) and the names
    in it, sorted; every name of a folder before any below it."""
    for relative, items in listing(folder):
        yield relative, [item.name for item in items]


class Item(NamedTuple):
    name: str
    folder: bool  # a folder, or a link to one
    link: bool
    size: int  # of a file, or of what a link leads to


# Each folder's path relative to the top ("" for the top) with what it
# holds, sorted by name; a folder before any below it.
Listing = List[Tuple[str, List[Item]]]


def listing(folder: Path) -> Listing:
    """What the folder holds, listed once for all that looks at it: the
    checks of names and contents, and the zip. Links are not followed."""
    found: Listing = []
    pending = [""]
    while pending:
        relative = pending.pop()
        with os.scandir(folder / relative if relative else folder) as scan:
            items = sorted((_item(entry) for entry in scan), key=lambda item: item.name)
        found.append((relative, items))
        pending.extend(reversed([f"{relative}/{item.name}" if relative else item.name
                                 for item in items if item.folder and not item.link]))
    return found


def _item(entry: "os.DirEntry[str]") -> Item:
    folder = entry.is_dir()
    size = 0
    if not folder:
        try:
            size = entry.stat().st_size
        except FileNotFoundError:  # a link to nothing
            pass
    return Item(entry.name, folder, entry.is_symlink(), size)


def tree_problem(listed: Listing, root: str) -> Optional[Tuple[str, str]]:
    """The first path of the listing, as `root/...`, that Windows cannot
    hold, and why; two names equal ignoring case count."""
    for relative, items in listed:
        seen: Dict[str, str] = {}
        prefix = f"{root}/{relative}" if relative else root
        for name in (item.name for item in items):
            path = f"{prefix}/{name}"
            problem = element_problem(name)
            if problem:
                return path, problem
            other = seen.setdefault(fold(text(name)), name)
            if other != name:
                return path, f"the same name as {prefix}/{other} on Windows, which ignores letter case"
    return None


def long_paths(listed: Listing, root: str) -> Iterable[str]:
    """The paths of the listing, as `root/...`, of more than LONG_PATH characters."""
    for relative, items in listed:
        for name in (item.name for item in items):
            path = text(f"{root}/{relative}/{name}" if relative else f"{root}/{name}")
            if len(path) > LONG_PATH:
                yield path
