"""A Django project at packaging time: its static files collected, and
manage.cmd written for the commands its user runs by hand.

With DEBUG off Django serves no static files itself: they are collected
into STATIC_ROOT by `collectstatic` and served by whitenoise. When the app
served is a Django project (its MODULE sets DJANGO_SETTINGS_MODULE, and
Django is among the installed dependencies), collectstatic runs in the
program folder being made, with the target's settings and its installed
dependencies (pure Python, as Django and whitenoise are), on this machine's
interpreter without its own site-packages. STATIC_ROOT must lie in the
program folder, so that what is collected ships.

The database lies in data\\, where the runtime library brings it up to
date at every start. manage.cmd, at the top of the program folder, runs a
command of Django's (`manage createsuperuser`, `manage changepassword NAME`,
`manage dumpdata`) on that database, as the launcher runs the app: in the
program folder, with the three folders and VELMARO_DATA_DIR and the others
set, after the same migrations.
"""
import ast
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Optional

from velmaro_package import messages, report
from velmaro_package.inputs import places
from velmaro_package.errors import PackageError

SETTINGS_VARIABLE = "DJANGO_SETTINGS_MODULE"
_MARK = "velmaro-django-static "
_COLLECT = (
    "import json, os, sys\n"
    "folder, site_packages = sys.argv[1:3]\n"
    "sys.path[:0] = [folder, site_packages]\n"
    "import django\n"
    "from django.conf import settings\n"
    "django.setup()\n"
    "root = settings.STATIC_ROOT\n"
    "found = {'root': os.fspath(root) if root else None,\n"
    "         'whitenoise': any('whitenoise' in name for name in settings.MIDDLEWARE)}\n"
    "real, top = os.path.realpath(root or folder), os.path.realpath(folder)\n"
    "# Collected only into the program folder, never elsewhere on this machine.\n"
    "if real != top and real.startswith(top + os.sep):\n"
    "    from django.core.management import call_command\n"
    "    call_command('collectstatic', interactive=False, verbosity=0)\n"
    f"print({_MARK!r} + json.dumps(found))\n"
)


def settings_module(source: Path) -> Optional[str]:
    """The settings module that the file sets, as Django's wsgi.py and
    asgi.py do: os.environ.setdefault("DJANGO_SETTINGS_MODULE", "mysite.settings")
    or os.environ["DJANGO_SETTINGS_MODULE"] = "mysite.settings"."""
    try:
        tree = ast.parse(source.read_bytes())
    except (OSError, SyntaxError, ValueError):
        return None
    for node in ast.walk(tree):
        if (isinstance(node, ast.Call) and len(node.args) == 2 and _is_text(node.args[0], SETTINGS_VARIABLE)
                and _text(node.args[1])):
            return _text(node.args[1])
        if (isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Subscript)
                and _is_text(node.targets[0].slice, SETTINGS_VARIABLE) and _text(node.value)):
            return _text(node.value)
    return None


def _text(node: ast.AST) -> Optional[str]:
    return node.value if isinstance(node, ast.Constant) and isinstance(node.value, str) else None


def _is_text(node: ast.AST, text: str) -> bool:
    return _text(node) == text


def is_django(site_packages: Path, source: Optional[Path]) -> Optional[str]:
    """The project's settings module when the app is a Django project."""
    if source is None or not (site_packages / "django" / "__init__.py").is_file():
        return None
    return settings_module(source)


def collect(folder: Path, site_packages: Path, settings: str, scratch: Path, reporter: report.Reporter) -> None:
    """Runs collectstatic with the project's settings in the program folder;
    refuses a STATIC_ROOT outside it, and notes a project without whitenoise."""
    # Absolute: the program folder's parts, given relative to the current
    # folder (as OUT often is), are read from another one.
    folder, site_packages, work = (Path(os.path.abspath(path)) for path in (folder, site_packages, scratch / "django"))
    for name in ("data", "input", "output"):
        (work / name).mkdir(parents=True, exist_ok=True)
    environment = dict(os.environ)
    environment.update({SETTINGS_VARIABLE: settings, "VELMARO_DATA_DIR": str(work / "data"),
                        "VELMARO_INPUT_DIR": str(work / "input"), "VELMARO_OUTPUT_DIR": str(work / "output"),
                        "PYTHONDONTWRITEBYTECODE": "1"})
    result = subprocess.run([sys.executable, "-I", "-S", "-B", "-c", _COLLECT, str(folder), str(site_packages)],
                            cwd=work, env=environment, stdin=subprocess.DEVNULL, capture_output=True)
    said = result.stdout.decode("utf-8", "replace")
    if result.returncode != 0 or _MARK not in said:
        lines = [line.strip() for line in result.stderr.decode("utf-8", "replace").splitlines() if line.strip()]
        reason = lines[-1] if lines else f"exit status {result.returncode}"
        raise PackageError(messages.DJANGO_STATIC_FAILED.format(settings=settings, reason=reason))
    found = json.loads(said.rpartition(_MARK)[2])
    if found["root"] is None:
        raise PackageError(messages.DJANGO_NO_STATIC_ROOT.format(settings=settings))
    root = Path(found["root"])
    if not places.within(places.real(root), places.real(folder)) or places.real(root) == places.real(folder):
        raise PackageError(messages.DJANGO_STATIC_OUTSIDE.format(root=root, settings=settings))
    if not found["whitenoise"]:
        reporter.note(messages.DJANGO_NO_WHITENOISE.format(settings=settings))


MANAGE = "manage.cmd"
_MANAGE = (
    "@echo off\r\n"
    "rem Runs a command of Django's on this folder's own database, in data\\, as the launcher runs the app:\r\n"
    "rem   manage createsuperuser    manage changepassword NAME    manage dumpdata\r\n"
    "setlocal\r\n"
    "pushd \"%~dp0\"\r\n"
    "if not exist input mkdir input\r\n"
    "if not exist output mkdir output\r\n"
    "if not exist data mkdir data\r\n"
    "set \"VELMARO_INPUT_DIR=%~dp0input\"\r\n"
    "set \"VELMARO_OUTPUT_DIR=%~dp0output\"\r\n"
    "set \"VELMARO_DATA_DIR=%~dp0data\"\r\n"
    "set \"DJANGO_SETTINGS_MODULE={settings}\"\r\n"
    "set \"PYTHONUTF8=1\"\r\n"
    "set \"PYTHONIOENCODING=utf-8\"\r\n"
    "set \"PYTHONDONTWRITEBYTECODE=1\"\r\n"
    "\"%~dp0runtime\\python.exe\" -m django migrate --no-input --verbosity 0 || exit /b\r\n"
    "\"%~dp0runtime\\python.exe\" -m django %*\r\n"
)


def write_manage(folder: Path, settings: str) -> None:
    """Writes manage.cmd at the top of the program folder, for the settings
    module (a dotted name, which cmd.exe takes as it is). It goes to its
    folder with pushd, which takes a network share too (cd does not)."""
    (folder / MANAGE).write_bytes(_MANAGE.format(settings=settings).encode("ascii"))
