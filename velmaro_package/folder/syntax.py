"""Finding where a folder's Python source does not compile, to name the file
and the line."""
from pathlib import Path
from typing import Optional

from velmaro_package import messages


def first_error(folder: Path, shown_as: str) -> Optional[str]:
    """The first .py file under `folder` (or `folder` itself, a file in the
    folder `shown_as`) that this Python cannot compile, as
    "shown_as/path, line N: why", or "shown_as/path: why" where no line is
    at fault, or None."""
    files = [folder] if folder.is_file() else sorted(folder.rglob("*.py"))
    for path in files:
        named = f"{shown_as}/{path.name if path == folder else path.relative_to(folder).as_posix()}"
        try:
            compile(path.read_bytes(), named, "exec", dont_inherit=True)
        except SyntaxError as error:
            # A null byte names no line, an unknown encoding line 0.
            if not error.lineno:
                return messages.COMPILE_FILE.format(path=named, reason=error.msg)
            return messages.COMPILE_LINE.format(path=named, line=error.lineno, reason=error.msg)
        except ValueError as error:  # a null byte, in older Pythons (Debian 12's 3.11.2)
            return messages.COMPILE_FILE.format(path=named, reason=error)
    return None
