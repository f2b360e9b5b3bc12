"""What pip leaves in its --target folder, made fit to ship.

pip installs into a scheme of its own (lib/python, bin or Scripts, include,
...) and moves each part into the target folder, so that:
- the console scripts lie in TARGET/bin (TARGET\\Scripts on Windows), made
  for the packaging machine's interpreter, whose path they hold; they are of
  no use in the program folder and are removed, with their folder when
  nothing else lies in it;
- each RECORD names the files outside lib/python as "../../PART/...", where
  they no longer lie. Such a line is rewritten to the file's place in the
  target folder; a line of a file that does not ship is dropped.
uv puts the scripts in TARGET/bin itself, and lists them as "bin/NAME".
"""
import csv
import io
from pathlib import Path, PurePosixPath
from typing import List, Optional, Set

_SCRIPT_FOLDERS = ("bin", "Scripts")


def tidy(target: Path, scripts_at_top: bool = False) -> None:
    """With `scripts_at_top`, a RECORD's "bin/NAME" (or "Scripts/NAME") is
    a script too, unless that folder is a package."""
    script_folders: Set[Path] = set()
    for record in sorted(target.glob("*.dist-info/RECORD")):
        rewrite_record(record, target, script_folders, scripts_at_top)
    for folder in sorted(script_folders):
        remove_empty_folders(folder)


def rewrite_record(record: Path, target: Path, script_folders: Set[Path], scripts_at_top: bool = False) -> None:
    """Removes the scripts that `record` lists, notes their folders, and
    keeps only its lines of files that ship, as they lie in `target`."""
    text = record.read_bytes().decode("utf-8")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    kept: List[List[str]] = []
    for row in rows:
        if not row:
            continue
        shipped = shipped_path(row[0], target, script_folders, scripts_at_top)
        if shipped is not None:
            kept.append([shipped, *row[1:]])
    if kept != rows:
        output = io.StringIO(newline="")
        terminator = "\r\n" if "\r\n" in text else "\n"
        csv.writer(output, lineterminator=terminator).writerows(kept)
        record.write_bytes(output.getvalue().encode("utf-8"))


def shipped_path(listed: str, target: Path, script_folders: Set[Path], scripts_at_top: bool = False) -> Optional[str]:
    """Where a file that a RECORD lists lies in `target`, or None when it
    does not ship (a script, which is removed here, or a missing file)."""
    parts = PurePosixPath(listed.replace("\\", "/")).parts
    outside = 0
    while outside < len(parts) and parts[outside] == "..":
        outside += 1
    inside = parts[outside:]
    if not inside:
        return None
    path = target.joinpath(*inside)
    at_top = (scripts_at_top and not outside and len(inside) == 2
              and not (target / inside[0] / "__init__.py").is_file())
    if (outside or at_top) and inside[0] in _SCRIPT_FOLDERS:
        if path.is_file() or path.is_symlink():
            path.unlink()
        script_folders.add(target / inside[0])
        return None
    if not path.is_file():
        return None
    return listed if not outside else "/".join(inside)


def remove_empty_folders(folder: Path) -> None:
    """Removes `folder` and the folders below it that hold no file."""
    if not folder.is_dir() or folder.is_symlink():
        return
    for child in folder.iterdir():
        if child.is_dir() and not child.is_symlink():
            remove_empty_folders(child)
    if not any(folder.iterdir()):
        folder.rmdir()
