"""Finding where a folder's Python source does not compile, to name the file
and the line."""
from pathlib import Path
from typing import Optional


def first_error(folder: Path, shown_as: str) -> Optional[str]:
    """The first .py file under `folder` that this Python cannot compile, as
    "shown_as/path, line N: why", or None."""
    for path in sorted(folder.rglob("*.py")):
        shown = f"{shown_as}/{path.relative_to(folder).as_posix()}"
        try:
            compile(path.read_bytes(), shown, "exec", dont_inherit=True)
        except SyntaxError as error:
            return f"{shown}, line {error.lineno}: {error.msg}"
        except ValueError as error:  # null bytes, before Python 3.12
            return f"{shown}: {error}"
    return None
