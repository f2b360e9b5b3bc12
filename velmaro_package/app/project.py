"""Reading a project folder as it lies on disk: which of its top-level
entries are Python packages or modules (and ship), which are not (and are
left out unless included), and its pyproject.toml's [project] and
[tool.velmaro-package] tables, whose options count where the command line
gives none."""
import keyword
from pathlib import Path, PurePosixPath
from typing import Any, Dict, List, NamedTuple, Optional, Set, Tuple

from velmaro_package import messages
from velmaro_package.inputs import places
from velmaro_package.errors import PackageError

PYPROJECT = "pyproject.toml"
TABLE = "velmaro-package"
# The table's ways of serving, as the options of the command line.
TABLE_SERVING = ("wsgi", "asgi", "gradio", "streamlit", "nicegui")
TABLE_STRINGS = ("name", *TABLE_SERVING, "requirements", "lock", "locked")
TABLE_LISTS = ("extras", "include")
# Never named among what was left out: byte code, version control.
_QUIET = frozenset({"__pycache__", ".git", ".hg", ".svn", ".bzr"})
# The module at the top of a folder laid out as a Hugging Face Space or a
# demo is: app.py, with requirements.txt beside it.
SPACE_MODULE = "app.py"
SPACE_REQUIREMENTS = "requirements.txt"
# What a Space's folder holds that is not the app: the packager's own tools.
_NOT_OF_SPACE = frozenset({"node_modules"})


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


def _included(include: Tuple[str, ...]) -> Set[str]:
    """The top-level names that --include PATH names."""
    return {PurePosixPath(path.replace("\\", "/")).parts[0] for path in include}


def _top(app: Path, out: Optional[Path]) -> List[Path]:
    """The entries at the folder's top, by name, but byte code, version
    control and OUT (where the results are made), which are never named."""
    return [path for path in sorted(app.iterdir(), key=lambda item: item.name)
            if not (path.name in _QUIET or path.name.endswith(".pyc") or (out is not None and places.same(path, out)))]


def entries(app: Path, include: Tuple[str, ...] = (), out: Optional[Path] = None) -> Entries:
    """The packages (folders with __init__.py) and modules (.py files) at
    the top of the project folder, and what is included on purpose; the
    rest is left out, OUT (where the results are made) without a word."""
    included = _included(include)
    shipped, left_out = [], []
    for path in _top(app, out):
        name = path.name
        python = import_name(name) is not None and (
            (path.is_dir() and (path / "__init__.py").is_file()) or (name.endswith(".py") and path.is_file()))
        if python or name in included:
            shipped.append(name)
        else:
            left_out.append(name + ("/" if path.is_dir() else ""))
    return Entries(tuple(shipped), tuple(left_out))


def is_space(app: Path) -> bool:
    """Whether the folder is laid out as a Space: app.py at its top, and
    neither __init__.py (which would make it a package) nor a folder app."""
    return (app / SPACE_MODULE).is_file() and not is_package_folder(app) and not (app / "app").exists()


def holds_a_result(path: Path) -> bool:
    """Whether a folder is, or holds, a program folder that a run of the
    command made (launcher.exe beside runtime/): an OUT of an earlier run,
    which is no part of the app."""
    if not path.is_dir() or path.is_symlink():
        return False
    try:
        below = [child for child in path.iterdir() if child.is_dir() and not child.is_symlink()]
    except OSError:
        return False
    return any((folder / "launcher.exe").is_file() and (folder / "runtime").is_dir() for folder in [path, *below])


def space_entries(app: Path, include: Tuple[str, ...] = (), out: Optional[Path] = None) -> Entries:
    """What of a Space's folder ships: all that lies at its top, as the
    Space runs from it (its example files, its assets), but hidden entries
    (.env, .gradio/, .venv/), virtual environments, node_modules, earlier
    results of the command and byte code, unless included; OUT never."""
    included = _included(include)
    shipped, left_out = [], []
    for path in _top(app, out):
        name = path.name
        tool = (name.startswith(".") or name in _NOT_OF_SPACE or (path / "pyvenv.cfg").is_file()
                or holds_a_result(path))
        if tool and name not in included:
            left_out.append(name + ("/" if path.is_dir() else ""))
        else:
            shipped.append(name)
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
    serving: Dict[str, Optional[str]]  # each of TABLE_SERVING: its value, or None
    requirements: Optional[Path]
    extras: Tuple[str, ...]
    include: Tuple[str, ...]
    lock: Optional[Path] = None
    locked: Optional[Path] = None


def default_name(app: Path, pyproject: Optional[Pyproject]) -> str:
    """The program folder's name when --name is not given: the table's, the
    project's, else the app folder's (as it lies, through links)."""
    if pyproject is not None and pyproject.table.get("name"):
        return str(pyproject.table["name"])
    if pyproject is not None and pyproject.name:
        return pyproject.name
    return places.real(app).name or "app"


def settle(app: Path, pyproject: Optional[Pyproject], name: Optional[str], serving: Dict[str, Optional[str]],
           requirements: Optional[Path], extras: Tuple[str, ...], include: Tuple[str, ...],
           lock: Optional[Path] = None, locked: Optional[Path] = None) -> Settled:
    """The options as given, the table's where none is given; a way of
    serving on the command line overrides all of the table's."""
    table = pyproject.table if pyproject is not None else {}
    if all(value is None for value in serving.values()):
        serving = {way: table.get(way) for way in serving}
    if locked is None and "locked" in table and requirements is None:
        locked = app / table["locked"]
    if requirements is None and locked is None and "requirements" in table:
        requirements = app / table["requirements"]
    if lock is None and "lock" in table and locked is None:
        lock = app / table["lock"]
    return Settled(name if name is not None else default_name(app, pyproject), serving, requirements,
                   extras or tuple(table.get("extras", ())), include or tuple(table.get("include", ())), lock,
                   locked)


def source_roots(app: Path) -> List[Path]:
    """Where a pyproject.toml project's packages lie: src/, then the top."""
    return [root for root in (app / "src", app) if root.is_dir()]
