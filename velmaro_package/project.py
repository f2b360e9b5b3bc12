"""Reading a project folder as it lies on disk: which of its top-level
entries are Python packages or modules (and ship), which are not (and are
left out unless included), and its pyproject.toml's [project] and
[tool.velmaro-package] tables, whose options count where the command line
gives none."""
import keyword
from pathlib import Path, PurePosixPath
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

from velmaro_package import messages
from velmaro_package.errors import PackageError

PYPROJECT = "pyproject.toml"
TABLE = "velmaro-package"
TABLE_STRINGS = ("name", "wsgi", "asgi", "requirements", "nicegui")
TABLE_LISTS = ("extras", "include")
# Never named among what was left out: byte code, version control.
_QUIET = frozenset({"__pycache__", ".git", ".hg", ".svn", ".bzr"})


def is_package_folder(app: Path) -> bool:
    """Whether the folder is a package itself (it has __init__.py); one
    without is a project folder whose packages and modules ship."""
    return (app / "__init__.py").is_file()


def import_name(entry: str) -> Optional[str]:
    """The name a top-level entry is imported by: a module's file name
    without .py, a package's folder name; None when no import can take it."""
    name = entry[:-3] if entry.endswith(".py") else entry
    return name if name.isidentifier() and not keyword.iskeyword(name) else None


class Entries(NamedTuple):
    """A project folder's top level: what ships (by entry name) and what not."""
    shipped: Tuple[str, ...]
    left_out: Tuple[str, ...]

    def imports(self) -> Dict[str, str]:
        """Each shipped package's or module's import name, with its entry."""
        return {name: entry for entry in self.shipped for name in [import_name(entry)] if name}


def entries(app: Path, include: Tuple[str, ...] = ()) -> Entries:
    """The packages (folders with __init__.py) and modules (.py files) at
    the top of the project folder, and what is included on purpose; the
    rest is left out."""
    included = {PurePosixPath(path.replace("\\", "/")).parts[0] for path in include}
    shipped, left_out = [], []
    for path in sorted(app.iterdir(), key=lambda item: item.name):
        name = path.name
        if name in _QUIET or name.endswith(".pyc"):
            continue
        python = import_name(name) is not None and (
            (path.is_dir() and (path / "__init__.py").is_file()) or (name.endswith(".py") and path.is_file()))
        if python or name in included:
            shipped.append(name)
        else:
            left_out.append(name + ("/" if path.is_dir() else ""))
    return Entries(tuple(shipped), tuple(left_out))


def check_includes(app: Path, include: Tuple[str, ...]) -> None:
    """Each included name is that of a file or folder at the folder's top."""
    for path in include:
        parts = PurePosixPath(path.replace("\\", "/")).parts
        if len(parts) != 1 or parts[0] in ("..", ".", "/"):
            raise PackageError(messages.BAD_INCLUDE.format(include=path, path=app))
        if not (app / parts[0]).exists():
            raise PackageError(messages.NO_INCLUDE.format(include=path, path=app))


class Pyproject(NamedTuple):
    """What pyproject.toml says: whether it has a [project] table, the
    project's name and extras, and the [tool.velmaro-package] table."""
    has_project: bool
    name: str
    extras: Tuple[str, ...]
    table: Dict[str, Any]


def _toml(app: Path) -> Dict[str, Any]:
    try:
        import tomllib as toml  # type: ignore[import-not-found]
    except ImportError:
        try:
            import tomli as toml  # type: ignore[import-not-found]
        except ImportError:
            raise PackageError(messages.PYPROJECT_NO_TOML.format(path=app)) from None
    try:
        with open(app / PYPROJECT, "rb") as file:
            return toml.load(file)
    except OSError as error:
        raise PackageError(messages.PYPROJECT_UNREADABLE.format(path=app, reason=error.strerror)) from None
    except ValueError as error:  # tomllib.TOMLDecodeError
        raise PackageError(messages.PYPROJECT_UNREADABLE.format(path=app, reason=error)) from None


def read_pyproject(app: Path) -> Optional[Pyproject]:
    """The folder's pyproject.toml, or None when it has none."""
    if not (app / PYPROJECT).is_file():
        return None
    data = _toml(app)
    project = data.get("project")
    table = data.get("tool", {}).get(TABLE, {})
    if not isinstance(table, dict):
        raise PackageError(messages.PYPROJECT_NOT_TABLE.format(path=app))
    for key, value in table.items():
        if key in TABLE_STRINGS:
            good = isinstance(value, str)
            reason = messages.TABLE_NOT_STRING
        elif key in TABLE_LISTS:
            good = isinstance(value, list) and all(isinstance(item, str) for item in value)
            reason = messages.TABLE_NOT_STRINGS
        else:
            good, reason = False, messages.TABLE_UNKNOWN
        if not good:
            raise PackageError(messages.PYPROJECT_BAD_TABLE.format(path=app, key=key, reason=reason))
    if not isinstance(project, dict):
        return Pyproject(False, "", (), table)
    extras = tuple(project.get("optional-dependencies", {}) or {})
    return Pyproject(True, str(project.get("name", "")), extras, table)


class Settled(NamedTuple):
    """The options after the table: each given on the command line wins."""
    name: str
    wsgi: Optional[str]
    asgi: Optional[str]
    requirements: Optional[Path]
    extras: Tuple[str, ...]
    include: Tuple[str, ...]


def settle(app: Path, pyproject: Optional[Pyproject], name: Optional[str], wsgi: Optional[str],
           asgi: Optional[str], requirements: Optional[Path], extras: Tuple[str, ...],
           include: Tuple[str, ...]) -> Settled:
    """The options as given, the table's where none is given; --wsgi or
    --asgi on the command line overrides both of the table's."""
    table = pyproject.table if pyproject is not None else {}
    if wsgi is None and asgi is None:
        wsgi, asgi = table.get("wsgi"), table.get("asgi")
    if requirements is None and "requirements" in table:
        requirements = app / table["requirements"]
    return Settled(name if name is not None else table.get("name", "app"), wsgi, asgi, requirements,
                   extras or tuple(table.get("extras", ())), include or tuple(table.get("include", ())))


def source_roots(app: Path) -> List[Path]:
    """Where a pyproject.toml project's packages lie: src/, then the top."""
    return [root for root in (app / "src", app) if root.is_dir()]
