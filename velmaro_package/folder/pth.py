"""The embeddable distribution's python3XY._pth file.

When this file exists, the interpreter's sys.path is exactly its lines (each
joined to the file's folder), it runs isolated, and it imports site only
when a line reads "import site". So the program folder must be named in it
for "python -m app" to find the package, and site must be imported for
Lib\\site-packages and its .pth files to count.
"""
import ntpath
import re
from pathlib import Path
from typing import List

PROGRAM_FOLDER_LINE = ".."
SITE_LINE = "import site"

# Where the file lies, as seen from a program folder of any name.
_RUNTIME = "C:\\program\\runtime"
_PROGRAM = "C:\\program"
_COMMENTED_SITE = re.compile(r"#\s*import\s+site\s*$")


def entry(line: str) -> str:
    """What the interpreter makes of a line: the text before any '#', trimmed."""
    return line.partition("#")[0].strip()


def is_path(line: str) -> bool:
    text = entry(line)
    return bool(text) and not text.startswith("import ")


def resolved_paths(lines: List[str]) -> List[str]:
    """The sys.path entries of the lines, for a runtime folder C:\\program\\runtime."""
    return [ntpath.normcase(ntpath.normpath(ntpath.join(_RUNTIME, entry(line)))) for line in lines if is_path(line)]


def names_program_folder(lines: List[str]) -> bool:
    return ntpath.normcase(_PROGRAM) in resolved_paths(lines)


def imports_site(lines: List[str]) -> bool:
    return any(entry(line) == SITE_LINE for line in lines)


def split(text: str) -> List[str]:
    return text.splitlines()


def read(path: Path) -> str:
    """The file's text; bytes that are not UTF-8 are kept as they are."""
    return path.read_bytes().decode("utf-8", "surrogateescape")


def write(path: Path, text: str) -> None:
    path.write_bytes(text.encode("utf-8", "surrogateescape"))


def patch(text: str, site: bool) -> str:
    """Returns the file with the program folder on sys.path and, when `site`
    is set, site imported. The original lines are kept; the line ends are the
    file's own (CRLF when it has none). Patching the result again changes
    nothing."""
    newline = "\n" if "\n" in text and "\r\n" not in text else "\r\n"
    lines = split(text)
    if not names_program_folder(lines):
        paths = [index for index, line in enumerate(lines) if is_path(line)]
        lines.insert(paths[-1] + 1 if paths else 0, PROGRAM_FOLDER_LINE)
    if site and not imports_site(lines):
        commented = [index for index, line in enumerate(lines) if _COMMENTED_SITE.match(line.strip())]
        if commented:
            lines[commented[-1]] = SITE_LINE
        else:
            lines.append(SITE_LINE)
    return newline.join(lines) + newline
