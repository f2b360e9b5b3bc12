"""What uv leaves in its --target folder, made fit to ship.

uv lays each wheel's parts out in the target folder itself (data files in
share/, headers in include/, ...) and lists each in RECORD where it lies;
the console scripts lie in TARGET/bin (TARGET\\Scripts on Windows), listed as
"bin/NAME", made for the packaging machine's interpreter, whose path they
hold. They are of no use in the program folder and are removed, with their
folder when nothing else lies in it, unless that folder is a package; a
RECORD line of a file that does not ship is dropped.
"""
import csv
import io
from pathlib import Path, PurePosixPath
from typing import List, Optional, Set

_SCRIPT_FOLDERS = ("bin", "Scripts")


def tidy(target: Path) -> None:
    script_folders: Set[Path] = set()
    for record in sorted(target.glob("*.dist-info/RECORD")):
        rewrite_record(record, target, script_folders)
    for folder in sorted(script_folders):
        remove_empty_folders(folder)


def rewrite_record(record: Path, target: Path, script_folders: Set[Path]) -> None:
    """Removes the scripts that `record` lists, notes their folders, and
    keeps only its lines of files that ship."""
    text = record.read_bytes().decode("utf-8")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    kept: List[List[str]] = []
    for row in rows:
        if not row:
            continue
        shipped = shipped_path(row[0], target, script_folders)
        if shipped is not None:
            kept.append([shipped, *row[1:]])
    if kept != rows:
        output = io.StringIO(newline="")
        terminator = "\r\n" if "\r\n" in text else "\n"
        csv.writer(output, lineterminator=terminator).writerows(kept)
        record.write_bytes(output.getvalue().encode("utf-8"))


def shipped_path(listed: str, target: Path, script_folders: Set[Path]) -> Optional[str]:
    """The RECORD line's path when its file ships, or None when it does not
    (a script, which is removed here, or a missing file)."""
    inside = PurePosixPath(listed.replace("\\", "/")).parts
    if not inside or ".." in inside:
        return None
    path = target.joinpath(*inside)
    if (len(inside) == 2 and inside[0] in _SCRIPT_FOLDERS
            and not (target / inside[0] / "__init__.py").is_file()):
        if path.is_file() or path.is_symlink():
            path.unlink()
        script_folders.add(target / inside[0])
        return None
    if not path.is_file():
        return None
    return listed


def remove_empty_folders(folder: Path) -> None:
    """Removes `folder` and the folders below it that hold no file."""
    if not folder.is_dir() or folder.is_symlink():
        return
    for child in folder.iterdir():
        if child.is_dir() and not child.is_symlink():
            remove_empty_folders(child)
    if not any(folder.iterdir()):
        folder.rmdir()
