"""The one plan of the app (`of`), made from --app, its pyproject.toml and
the serving options: what ships and what is served, for web applications of
any framework, packages of any name, and projects as they lie on disk.

The launcher runs `python -m app`. A package named app with its own
__main__.py ships as it is. Any other package ships under its own name at
the top of the program folder, where the ._pth file's ".." entry lets it be
imported by that name, and the command writes the package app that starts
it: with --wsgi or --asgi MODULE:NAME, by the runtime library velmaro_serve
(which ships beside it, and beside every app); without, by running the
package's own __main__.py as __main__. A project folder (no __init__.py)
ships its packages and modules side by side there instead, and a
pyproject.toml project its own wheel, among the dependencies; MODULE is
named as the project imports it, and NAME must be bound at the top level of
its source. A folder laid out as a Space (app.py at its top) ships whole at
the top of the program folder, and its app.py is served by its file, as the
module app once the package app has started the library.
"""
import keyword
import os
import re
import shutil
import sys
from pathlib import Path
from typing import Dict, NamedTuple, Optional, Sequence, Tuple

from velmaro_package import messages, report
from velmaro_package.app import definitions, project
from velmaro_package.deps import project_wheel
from velmaro_package.inputs import names
from velmaro_package.inputs.options import Options
from velmaro_package.errors import PackageError
from velmaro_serve import frameworks, guard

APP = "app"
LIBRARY = "velmaro_serve"
# Where the library lies: beside this package, in a checkout as once installed.
LIBRARY_SOURCE = Path(__file__).resolve().parents[2] / LIBRARY
# What else lies at the top of the program folder; on Windows in any case.
TOP_NAMES = ("app", "runtime", LIBRARY, "input", "output", "data", "launcher.exe")
WSGI = "wsgi"
ASGI = "asgi"
GRADIO = "gradio"
STREAMLIT = "streamlit"
NICEGUI = "nicegui"  # MODULE alone: the module that makes a NiceGUI app
# Each way of serving: its option, and the dependencies it needs installed.
SERVING_OPTIONS = {WSGI: "--wsgi", ASGI: "--asgi", GRADIO: "--gradio", STREAMLIT: "--streamlit", NICEGUI: "--nicegui"}
FRAMEWORKS = {GRADIO: ("gradio", "uvicorn"), STREAMLIT: ("streamlit", "uvicorn"),
              NICEGUI: ("nicegui", "uvicorn")}
# The lowest Streamlit that the library serves: the first with st.App.
STREAMLIT_LOWEST = "1.68.0"

_RUN_PACKAGE = '''"""Runs the package {package} as `python -m {package}` would, for the
launcher's `python -m app`. Written by velmaro-package."""
import runpy

runpy.run_module({package!r}, run_name="__main__", alter_sys=True)
'''
_SERVE = '''"""Serves {target} under the launcher's contract, with the runtime
library velmaro_serve. Written by velmaro-package."""
import velmaro_serve

velmaro_serve.serve({target!r}, interface={interface!r}, name={package!r}{origins}{workers})
'''
# MODULE of a Space: its app.py.
SPACE_TOP = "app"
_INIT = '''"""The package the launcher starts, `python -m app`. Written by velmaro-package."""
'''


# How the app's code ships: the --app package as a folder of its name; the
# packages and modules of a project folder side by side; or a
# pyproject.toml project's own wheel, installed with the dependencies.
PACKAGE = "package"
PROJECT = "project"
WHEEL = "wheel"


class Plan(NamedTuple):
    """How the app ships: `package` is the folder it ships as (the import
    name of MODULE's top for a project); `interface` and `target` the object
    served by the library (None: its own __main__); `layout` one of PACKAGE,
    PROJECT and WHEEL, and for PROJECT `entries` what of the folder ships."""
    package: str
    interface: Optional[str] = None
    target: Optional[str] = None
    allowed_origins: Tuple[str, ...] = ()
    layout: str = PACKAGE
    entries: project.Entries = project.Entries((), ())
    allow_service_worker: bool = False

    @property
    def writes_app(self) -> bool:
        """Whether the command writes app/__main__.py."""
        return self.package != APP or self.interface is not None

    @property
    def shipped(self) -> Tuple[str, ...]:
        """The names at the top of the program folder that hold the app's code."""
        if self.layout == PACKAGE:
            return (self.package,)
        return self.entries.shipped if self.layout == PROJECT else ()

    def main_text(self) -> str:
        if self.interface is None:
            return _RUN_PACKAGE.format(package=self.package)
        origins = f", allowed_origins={list(self.allowed_origins)!r}" if self.allowed_origins else ""
        workers = ", allow_service_worker=True" if self.allow_service_worker else ""
        return _SERVE.format(target=self.target, interface=self.interface, package=self.package, origins=origins,
                             workers=workers)


def package_name(app: Path) -> str:
    """The name the package is imported by: its folder's, where its code
    lies (an --app given through a link is named by what it points to)."""
    return Path(os.path.realpath(app)).name


def dotted(name: str) -> bool:
    return bool(name) and all(part.isidentifier() and not keyword.iskeyword(part) for part in name.split("."))


def check_package_name(app: Path, package: str) -> None:
    if not dotted(package) or "." in package:
        raise PackageError(messages.APP_NOT_IDENTIFIER.format(path=app, package=package))
    if package.lower() in TOP_NAMES:
        raise PackageError(messages.APP_NAME_TAKEN.format(path=app, package=package))
    if package in getattr(sys, "stdlib_module_names", ()):
        raise PackageError(messages.APP_NAME_STANDARD.format(path=app, package=package))


def check_entry_names(app: Path, entries: project.Entries, space: bool = False) -> None:
    """No entry of a project folder takes a name of the program folder, and
    none is imported in place of a module of the standard library; a
    Space's app.py ships beside the package app, which it is served in place of."""
    for entry in entries.shipped:
        if space and entry == project.SPACE_MODULE:
            continue
        python = entry.endswith(".py") or (app / entry / "__init__.py").is_file()
        if space and not python:
            # A folder or file of the Space's own, imported by no one.
            if entry.lower() in TOP_NAMES:
                raise PackageError(messages.SPACE_NAME_TAKEN.format(path=app, entry=entry))
            continue
        name = project.import_name(entry) or entry
        if entry == APP and (app / APP / "__init__.py").is_file() and not (app / APP / "__main__.py").exists():
            # A package app of the project's (as FastAPI's guide lays one
            # out) ships as app, where the command adds its __main__.py.
            continue
        if name.lower() in TOP_NAMES or entry.lower() in TOP_NAMES:
            raise PackageError(messages.PROJECT_NAME_TAKEN.format(path=app, entry=entry, name=name))
        if name in getattr(sys, "stdlib_module_names", ()) and project.import_name(entry):
            raise PackageError(messages.PROJECT_NAME_STANDARD.format(path=app, entry=entry, name=name))


def module_file(app: Path, package: str, module: str) -> Optional[Path]:
    """The file of the dotted module in the package folder, or None."""
    parts = module.split(".")
    if parts[0] != package:
        return None
    base = app.joinpath(*parts[1:])
    for candidate in (base / "__init__.py", base.with_suffix(".py") if len(parts) > 1 else None):
        if candidate is not None and candidate.is_file():
            return candidate
    return None


def top_module_file(root: Path, module: str) -> Optional[Path]:
    """The file of the dotted module among the top-level packages and
    modules of the folder `root`, or None."""
    top, _, rest = module.partition(".")
    if (root / top / "__init__.py").is_file():
        return module_file(root / top, top, module)
    if not rest and (root / f"{top}.py").is_file():
        return root / f"{top}.py"
    return None


def check_origins(origins: Sequence[str]) -> Tuple[str, ...]:
    """The origins the app allows on purpose, each as the browser sends it;
    refuses `*`, `null` and anything but one exact origin."""
    for origin in origins:
        if guard.normal_origin(origin) is None:
            raise PackageError(messages.BAD_ORIGIN.format(origin=origin))
    return tuple(guard.normal_origin(origin) or origin for origin in origins)


def well_formed(option: str, target: str) -> bool:
    """MODULE:NAME, or for --nicegui MODULE alone, each dotted names."""
    module, separator, name = target.partition(":")
    if option == SERVING_OPTIONS[NICEGUI]:
        return not separator and dotted(module)
    return bool(separator) and dotted(module) and dotted(name)


def bad_target(option: str, target: str) -> PackageError:
    text = messages.BAD_MODULE if option == SERVING_OPTIONS[NICEGUI] else messages.BAD_TARGET
    return PackageError(text.format(option=option, target=target))


def check_defined(option: str, target: str, file: Path) -> None:
    """The module's source binds NAME at its top level; judged from the
    file, without importing it. A module served whole (--nicegui) names none."""
    module, _, name = target.partition(":")
    if not name:
        return
    fields = dict(option=option, target=target, module=module, file=file, name=name)
    try:
        found = definitions.defines(file, name)
    except definitions.UnreadableError as error:
        raise PackageError(messages.SOURCE_UNREADABLE.format(reason=error, **fields)) from None
    if found:
        return
    function = definitions.defined_inside(file, name)
    if function is not None:
        raise PackageError(messages.NAME_ONLY_INSIDE.format(function=function, **fields))
    raise PackageError(messages.NAME_NOT_DEFINED.format(**fields))


def make(app: Path, wsgi: Optional[str], asgi: Optional[str], allowed_origins: Sequence[str] = (),
         gradio: Optional[str] = None, streamlit: Optional[str] = None, include: Sequence[str] = (),
         pyproject: Optional[project.Pyproject] = None, out: Optional[Path] = None,
         allow_service_worker: bool = False, nicegui: Optional[str] = None) -> Plan:
    """How the app ships; refuses what cannot run, before anything is built.
    OUT, where it lies in a project folder, is left out of what ships."""
    shipped = _plan(app, wsgi, asgi, allowed_origins, gradio, streamlit, include, pyproject, out, nicegui)
    if allow_service_worker:
        if shipped.interface is None:
            raise PackageError(messages.SERVICE_WORKER_WITHOUT_SERVING)
        return shipped._replace(allow_service_worker=True)
    return shipped


def _plan(app: Path, wsgi: Optional[str], asgi: Optional[str], allowed_origins: Sequence[str],
          gradio: Optional[str], streamlit: Optional[str], include: Sequence[str],
          pyproject: Optional[project.Pyproject], out: Optional[Path], nicegui: Optional[str] = None) -> Plan:
    given = [interface for interface, value in ((WSGI, wsgi), (ASGI, asgi), (GRADIO, gradio), (STREAMLIT, streamlit),
                                                (NICEGUI, nicegui))
             if value is not None]
    if given == [WSGI, ASGI]:
        raise PackageError(messages.WSGI_AND_ASGI)
    if len(given) > 1:
        raise PackageError(messages.SERVING_TWICE.format(options=" and ".join(SERVING_OPTIONS[one] for one in given)))
    origins = check_origins(allowed_origins)
    if origins and not given:
        raise PackageError(messages.ORIGIN_WITHOUT_SERVING)
    if streamlit is not None:
        return streamlit_plan(app, streamlit, origins, tuple(include), out)
    if gradio is not None:
        return served_plan(app, "--gradio", GRADIO, gradio, origins, include, pyproject, out)
    if nicegui is not None:
        return served_plan(app, "--nicegui", NICEGUI, nicegui, origins, include, pyproject, out)
    if wsgi is not None:
        return served_plan(app, "--wsgi", WSGI, wsgi, origins, include, pyproject, out)
    if asgi is not None:
        return served_plan(app, "--asgi", ASGI, asgi, origins, include, pyproject, out)
    # Neither: the package's own __main__.py runs.
    if include:
        raise PackageError(messages.INCLUDE_WITHOUT_PROJECT.format(include=include[0]))
    package = package_name(app)
    if not (app / "__main__.py").is_file():
        raise PackageError(messages.NO_APP_MAIN.format(path=app))
    if not dotted(package) or "." in package:
        # No import can name it, so nothing in it imports it by name.
        return Plan(APP)
    if package != APP:
        check_package_name(app, package)
    return Plan(package)


def served_plan(app: Path, option: str, interface: str, target: str, origins: Tuple[str, ...],
                include: Sequence[str] = (), pyproject: Optional[project.Pyproject] = None,
                out: Optional[Path] = None) -> Plan:
    """An object of the package, of the project folder or of the
    pyproject.toml project, MODULE:NAME (for --nicegui, MODULE), served by
    the library."""
    package = package_name(app)
    has_main = (app / "__main__.py").is_file()
    if package == APP and has_main:
        raise PackageError(messages.APP_MAIN_WITH_OPTION.format(option=option, path=app))
    module = target.partition(":")[0]
    if pyproject is not None and pyproject.has_project:
        if not well_formed(option, target):
            raise bad_target(option, target)
        if include:
            raise PackageError(messages.INCLUDE_WITH_WHEEL.format(include=include[0], path=app))
        return wheel_plan(app, option, interface, target, origins)
    if not project.is_package_folder(app) and not namespace_package(app, package, module):
        if not well_formed(option, target):
            raise bad_target(option, target)
        if project.is_space(app) and module == SPACE_TOP:
            return space_plan(app, option, interface, target, origins, tuple(include), out)
        return project_plan(app, option, interface, target, origins, tuple(include), out)
    if include:
        raise PackageError(messages.INCLUDE_WITHOUT_PROJECT.format(include=include[0]))
    if package != APP:
        check_package_name(app, package)
    if not well_formed(option, target):
        raise bad_target(option, target)
    file = module_file(app, package, module)
    if file is None:
        top = module.split(".")[0]
        if top != package and top_module_file(app, module) is not None and (app / top).is_dir():
            raise PackageError(messages.TARGET_IN_INNER_PACKAGE.format(
                option=option, target=target, module=module, path=app, package=package, top=top, inner=app / top))
        raise PackageError(messages.TARGET_NOT_IN_APP.format(option=option, target=target, module=module,
                                                             path=app, package=package))
    check_defined(option, target, file)
    return Plan(package, interface, target, origins)


def streamlit_plan(app: Path, script: str, origins: Tuple[str, ...], include: Tuple[str, ...] = (),
                   out: Optional[Path] = None) -> Plan:
    """A Streamlit script of the package: given as a path in --app, or as a
    path from here that lies in it; shipped where the package ships, or a
    Space's app.py at the top of the program folder, where its Space ships."""
    package = package_name(app)
    root = Path(os.path.realpath(app))
    for candidate in (app / script, Path(script)):
        found = Path(os.path.realpath(candidate))
        if found.is_file() and found.suffix == ".py" and root in found.parents:
            if project.is_space(app) and found == root / project.SPACE_MODULE:
                return space_plan(app, "--streamlit", STREAMLIT, project.SPACE_MODULE, origins, include, out)
            if package.lower() in TOP_NAMES:
                raise PackageError(messages.APP_NAME_TAKEN.format(path=app, package=package))
            target = "/".join((package, *found.relative_to(root).parts))
            return Plan(package, STREAMLIT, target, origins)
    if package.lower() in TOP_NAMES:
        raise PackageError(messages.APP_NAME_TAKEN.format(path=app, package=package))
    raise PackageError(messages.STREAMLIT_NOT_IN_APP.format(script=script, path=app))


def space_plan(app: Path, option: str, interface: str, target: str, origins: Tuple[str, ...],
               include: Tuple[str, ...], out: Optional[Path]) -> Plan:
    """A folder laid out as a Space: all of it ships at the top of the
    program folder, where its files lie beside its app.py as at home (and
    the current folder holds them, as where the Space runs); its app.py is
    served by its file, so that it is the module app, with its own
    __file__, once the package app of the program folder has started the
    library. Known to the library by the folder's name."""
    project.check_includes(app, include)
    entries = project.space_entries(app, include, out)
    check_entry_names(app, entries, space=True)
    if interface == STREAMLIT:
        return Plan(package_name(app), STREAMLIT, project.SPACE_MODULE, origins, PROJECT, entries)
    check_defined(option, target, app / project.SPACE_MODULE)
    served = f"{project.SPACE_MODULE}:{target.partition(':')[2]}"
    return Plan(package_name(app), interface, served, origins, PROJECT, entries)


def namespace_package(app: Path, package: str, module: str) -> bool:
    """Whether a folder without __init__.py is meant as a package of its
    name all the same: MODULE begins with its name and goes on to one of
    its modules, not to a package of its own (as a project's would)."""
    parts = module.split(".")
    return len(parts) > 1 and parts[0] == package and not (app / parts[1] / "__init__.py").is_file()


def project_plan(app: Path, option: str, interface: str, target: str, origins: Tuple[str, ...],
                 include: Tuple[str, ...], out: Optional[Path] = None) -> Plan:
    """A project folder: its packages and modules ship side by side at the
    top of the program folder, and MODULE is named as the project imports it."""
    project.check_includes(app, include)
    entries = project.entries(app, include, out)
    check_entry_names(app, entries)
    module, _, name = target.partition(":")
    top, _, rest = module.partition(".")
    imports = entries.imports()
    file = top_module_file(app, module) if top in imports else None
    if file is None:
        package = package_name(app)
        if top == package and rest and top_module_file(app, rest) is not None:
            inner_top = rest.partition(".")[0]
            python = [entry for entry in entries.shipped if project.import_name(entry)]
            alone = ""
            if python == [inner_top] and (app / inner_top).is_dir():
                alone = messages.TARGET_PREFIXED_ALONE.format(inner=app / inner_top, top=inner_top)
            raise PackageError(messages.TARGET_PREFIXED.format(option=option, target=target, path=app,
                                                               fixed=f"{rest}:{name}" if name else rest, alone=alone))
        raise PackageError(messages.TARGET_NOT_IN_PROJECT.format(
            option=option, target=target, module=module, path=app, tops=", ".join(sorted(imports)) or "(none)"))
    check_defined(option, target, file)
    return Plan(top, interface, target, origins, PROJECT, entries)


def wheel_plan(app: Path, option: str, interface: str, target: str, origins: Tuple[str, ...]) -> Plan:
    """A pyproject.toml project: its own wheel holds its package, which
    MODULE names as imported; its source is judged where it lies."""
    module = target.partition(":")[0]
    top = module.partition(".")[0]
    roots = project.source_roots(app)
    for root in roots:
        file = top_module_file(root, module)
        if file is not None:
            break
    else:
        raise PackageError(messages.PROJECT_TARGET_NOT_FOUND.format(
            option=option, target=target, module=module, path=app, roots=", ".join(str(root) for root in roots)))
    check_package_name(app, top)
    check_defined(option, target, file)
    return Plan(top, interface, target, origins, WHEEL)


def is_space_target(plan: Plan) -> bool:
    """Whether the plan serves a Space's app.py, named by its file."""
    return plan.layout == PROJECT and (plan.target or "").partition(":")[0] == project.SPACE_MODULE


def write_app(folder: Path, plan: Plan) -> None:
    """Writes the package app that starts the shipped package."""
    app = folder / APP
    app.mkdir(exist_ok=True)
    if not (app / "__init__.py").exists():
        _write_text(app / "__init__.py", _INIT)
    _write_text(app / "__main__.py", plan.main_text())


def _write_text(path: Path, text: str) -> None:
    """Writes the text as UTF-8 with LF line ends on every system (from
    Python 3.10 on, Path.write_text could say so itself)."""
    with open(path, "w", encoding="utf-8", newline="\n") as file:
        file.write(text)


def ship_library(folder: Path) -> None:
    """Copies the runtime library's modules, not its tests."""
    modules = sorted(LIBRARY_SOURCE.glob("*.py"))
    if not modules:
        raise PackageError(messages.NO_LIBRARY.format(path=LIBRARY_SOURCE))
    target = folder / LIBRARY
    target.mkdir()
    for module in modules:
        shutil.copyfile(module, target / module.name)


def has_module(site_packages: Path, module: str) -> bool:
    """Whether the dependencies hold the top-level module or package."""
    return (site_packages / module / "__init__.py").is_file() or (site_packages / f"{module}.py").is_file()


def installed_version(site_packages: Path, project_name: str) -> Optional[str]:
    """The version of the project that the dependencies hold, from its
    metadata (as installed for the target, never imported here), or None."""
    for metadata in sorted(site_packages.glob("*.dist-info/METADATA")):
        fields: Dict[str, str] = {}
        with open(metadata, encoding="utf-8", errors="replace") as file:
            for line in file:
                if not line.strip():
                    break
                key, _, value = line.partition(":")
                fields.setdefault(key.strip().lower(), value.strip())
        if re.sub(r"[-_.]+", "-", fields.get("name", "")).lower() == project_name:
            return fields.get("version")
    return None


def release(version: str) -> Tuple[int, ...]:
    """The release numbers at the front of a version (1.50.0rc1: 1, 50, 0)."""
    found = re.match(r"\d+(?:\.\d+)*", version)
    return tuple(int(part) for part in found.group(0).split(".")) if found else ()


def check_server(site_packages: Path, plan: Plan, reporter: report.Reporter = report.QUIET) -> None:
    """--asgi needs uvicorn among the dependencies, --gradio, --streamlit and
    --nicegui their framework too, --streamlit one the library can serve, told
    first; --wsgi without waitress is served by the standard library's
    server, which is told."""
    if plan.interface == ASGI and not has_module(site_packages, "uvicorn"):
        raise PackageError(messages.ASGI_WITHOUT_UVICORN)
    for module in FRAMEWORKS.get(plan.interface or "", ()):
        if not has_module(site_packages, module):
            raise PackageError(messages.FRAMEWORK_NOT_INSTALLED.format(option=SERVING_OPTIONS[plan.interface or ""],
                                                                       module=module))
        if module == STREAMLIT:
            version = installed_version(site_packages, STREAMLIT)
            if version is not None and release(version) < release(STREAMLIT_LOWEST):
                raise PackageError(messages.STREAMLIT_TOO_OLD.format(version=version, lowest=STREAMLIT_LOWEST))
    if plan.interface == WSGI and not has_module(site_packages, "waitress"):
        reporter.note(messages.WSGI_WITHOUT_WAITRESS)


def served_source(folder: Path, plan: Plan) -> Optional[Path]:
    """The file of MODULE, as it lies in the program folder, or None."""
    if plan.target is None or plan.interface == STREAMLIT:
        return None
    module = plan.target.partition(":")[0]
    if is_space_target(plan):
        return folder / module
    return top_module_file(folder, module)


def note_launch_arguments(folder: Path, site_packages: Path, plan: Plan, reporter: report.Reporter) -> None:
    """Names, at packaging, the arguments of the Gradio demo's launch()
    that the library ignores at every start without a word: those that the
    launcher decides, and those that Gradio's mounting does not take."""
    source = served_source(folder, plan) if plan.interface == GRADIO else None
    if source is None or plan.target is None:
        return
    asked = definitions.method_keywords(source, "launch")
    mountable = definitions.parameters(site_packages / "gradio" / "routes.py", "mount_gradio_app")
    ignored = sorted(name for name in asked
                     if name in frameworks.GRADIO_CONTRACT or (mountable is not None and name not in mountable))
    if ignored:
        target = plan.target.replace(".py:", ":", 1) if is_space_target(plan) else plan.target
        reporter.note(messages.LAUNCH_IGNORED.format(target=target, file=source.relative_to(folder).as_posix(),
                                                     names=", ".join(ignored)))


def settle(options: Options) -> Options:
    """The options with those of the app's pyproject.toml table where the
    command line gives none."""
    pyproject = project.read_pyproject(options.app) if options.app.is_dir() else None
    serving = {way: getattr(options, way) for way in project.TABLE_SERVING}
    settled = project.settle(options.app, pyproject, options.name if options.name_given else None, serving,
                             options.requirements, options.extras, options.include, options.lock,
                             options.locked)
    fields = settled._asdict()
    return options._replace(pyproject=pyproject, **fields.pop("serving"), **fields)


def space_requirements(options: Options, reporter: report.Reporter) -> Options:
    """A Space's requirements.txt beside its app.py, when no requirements are given."""
    found = options.app / project.SPACE_REQUIREMENTS
    if (options.requirements is not None or options.locked is not None or options.builds_wheel
            or not options.app.is_dir()
            or not project.is_space(options.app) or not found.is_file()):
        return options
    reporter.note(messages.SPACE_REQUIREMENTS.format(app=options.app, path=found))
    return options._replace(requirements=found)


def check_name(name: str) -> None:
    reason = names.name_problem(name)
    if reason:
        raise PackageError(messages.BAD_NAME.format(name=name, reason=reason))


def of(options: Options, reporter: report.Reporter) -> Tuple[Options, Plan]:
    """The one plan of the app, from --app, its pyproject.toml and the
    serving options, with the options as the table settles them: what ships,
    under which name, what is served and how; refuses what cannot run."""
    options = settle(options)
    options = space_requirements(options, reporter)
    check_name(options.name)
    if not options.app.is_dir():
        raise PackageError(messages.NO_APP.format(path=options.app))
    serving = (options.wsgi, options.asgi, options.gradio, options.streamlit, options.nicegui)
    if (serving == (None,) * len(serving) and not (options.app / "__main__.py").is_file()
            and (options.app / APP / "__main__.py").is_file()):
        below = options.app / APP
        raise PackageError(messages.APP_MAIN_BELOW.format(path=options.app, below=below))
    shipped = make(options.app, options.wsgi, options.asgi, options.allowed_origins, options.gradio,
                   options.streamlit, options.include, options.pyproject, options.out,
                   options.allow_service_worker, options.nicegui)
    if options.builds_wheel and options.pyproject is not None:
        project_wheel.check_extras(options.app, options.pyproject, options.extras)
    return options, shipped
