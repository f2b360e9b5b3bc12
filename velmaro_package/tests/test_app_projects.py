#!/usr/bin/env python3
"""Tests of projects as they lie on disk: a project folder of several
packages and modules, a src/ layout, a pyproject.toml project, and a Django
project made by django-admin startproject and startapp.

The refusals, the source check and the layouts run on a stand-in
distribution. The rest is packaged and run as test_app_web.py runs a
folder: this machine's CPython in place of runtime/python.exe, started by
the native launcher, in a network namespace of its own. Django, whitenoise,
waitress and tabulate come from the package index at pinned versions (pure
Python, so the wheels installed for Windows run here too); the tests that
need the index skip when it cannot be reached, unless CI is set.
"""
import ctypes
import http.client
import json
import os
import re
import shlex
import socket
import sqlite3
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fixtures as base  # noqa: E402
from fixtures import (HOST, MYSERVICE, PORT, PR_SET_CHILD_SUBREAPER, TIMEOUT, PackageTest, make_runnable,  # noqa: E402
                      make_wheel, request, ServedTest, snapshot, write_app)

sys.path.insert(0, str(base.SOURCE))
from velmaro_package.app import definitions  # noqa: E402

# Where the index's packages for this machine, and pip's cache, are kept.
DEPENDENCIES = base.SOURCE / "build" / "test-projects"
PIP_CACHE = base.SOURCE / "build" / "pip-cache"
DJANGO = "django==4.2.16"
# What a Django project with whitenoise needs on Windows, every version pinned.
DJANGO_REQUIREMENTS = [DJANGO, "asgiref==3.8.1", "sqlparse==0.5.1", "tzdata==2024.2", "whitenoise==6.6.0",
                       "waitress==3.0.2"]
SETUPTOOLS = "setuptools==75.3.0"
TABULATE = "tabulate==0.9.0"

# A src/ layout: the package under src/, with absolute imports.
SRC_PROJECT = {f"src/myservice/{name}": text for name, text in MYSERVICE.items()}
SRC_PROJECT.update({"README.md": "# myservice\n", "requirements.txt": "\n"})
# What Django's startproject and startapp lay out, as far as the stand-in
# runs need it (the served test makes its project with django-admin).
DJANGO_SHAPED = {
    "manage.py": "import os\nos.environ.setdefault('DJANGO_SETTINGS_MODULE', 'mysite.settings')\n",
    "mysite/__init__.py": "",
    "mysite/settings.py": "INSTALLED_APPS = ['polls']\n",
    "mysite/wsgi.py": ("import os\n\nfrom django.core.wsgi import get_wsgi_application\n\n"
                       "os.environ.setdefault('DJANGO_SETTINGS_MODULE', 'mysite.settings')\n\n"
                       "application = get_wsgi_application()\n"),
    "polls/__init__.py": "",
    "polls/views.py": "from mysite.settings import INSTALLED_APPS\n",
    "polls/templates/polls/index.html": "<p>polls</p>\n",
    # Lying about in the project folder.
    "db.sqlite3": "SQLite format 3\0",
    "node_modules/left-pad/index.js": "module.exports = 1;\n",
    ".env": "SECRET_KEY=do-not-ship\n",
    "media/upload.png": "png",
    "requirements.txt": "django\n",
}


def toml_project(name, table="", dependencies=(), extras=None, requires=("setuptools>=61",)):
    """A pyproject.toml with a [project] table and, when given, the tool's table."""
    lines = ["[build-system]", f"requires = {list(requires)!r}".replace("'", '"'),
             'build-backend = "setuptools.build_meta"', "", "[project]", f'name = "{name}"', 'version = "1.2"',
             f"dependencies = {list(dependencies)!r}".replace("'", '"')]
    if extras:
        lines += ["", "[project.optional-dependencies]"]
        lines += [f"{extra} = {list(needs)!r}".replace("'", '"') for extra, needs in extras.items()]
    if table:
        lines += ["", "[tool.velmaro-package]", table.strip()]
    return "\n".join(lines) + "\n"


GREETER_WEB = '''import os


def application(environ, start_response):
    return answer("greeter", start_response)


def other(environ, start_response):
    return answer("other", start_response)


def answer(text, start_response):
    body = text.encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
'''


def index_url():
    """The index pip is set to use."""
    configured = subprocess.run([sys.executable, "-m", "pip", "config", "get", "global.index-url"],
                                capture_output=True, text=True).stdout.strip()
    return os.environ.get("PIP_INDEX_URL") or configured or "https://pypi.org/simple/"


def index_reachable():
    parsed = urllib.parse.urlsplit(index_url())
    try:
        socket.create_connection((parsed.hostname, parsed.port or 443), timeout=10).close()
    except OSError:
        return False
    return True


def pip_environment():
    return dict(os.environ, PIP_CACHE_DIR=str(PIP_CACHE), PIP_DISABLE_PIP_VERSION_CHECK="1",
                PIP_REQUIRE_VIRTUALENV="0")


class Fetched:
    """What the tests take from the index, fetched before the tests enter
    their network namespace: Django for this machine (for django-admin), and
    the Windows wheels of every pinned package, which the packaging command
    then installs offline with --wheels. `missing` says why they are not
    there, if so."""
    host_django = DEPENDENCIES / f"host-{DJANGO.replace('==', '-')}"
    windows_wheels = DEPENDENCIES / f"win_amd64-cp3{base.HOST_MINOR}"
    missing = None

    @classmethod
    def fetch(cls):
        pins = [*DJANGO_REQUIREMENTS, SETUPTOOLS, TABULATE]
        steps = [
            (cls.host_django, ["install", "--target", str(cls.host_django), "--upgrade", DJANGO]),
            (cls.windows_wheels, ["download", "--only-binary=:all:", "--no-deps", "--platform", "win_amd64",
                                  "--python-version", f"3.{base.HOST_MINOR}", "--implementation", "cp",
                                  "--dest", str(cls.windows_wheels), *pins]),
        ]
        for folder, arguments in steps:
            done = folder / ".complete"
            if done.is_file() and done.read_text() == " ".join(arguments):
                continue
            result = subprocess.run([sys.executable, "-m", "pip", *arguments, "--no-input"],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    env=pip_environment(), timeout=TIMEOUT)
            if result.returncode != 0:
                if os.environ.get("CI") or index_reachable():
                    cls.missing = f"pip {arguments[0]} failed: {result.stdout}{result.stderr}"
                else:
                    cls.missing = f"needs the package index ({index_url()}), which cannot be reached"
                return
            done.write_text(" ".join(arguments))

    @classmethod
    def need(cls):
        """Skips outside CI when the index could not be reached; fails otherwise."""
        if cls.missing is None:
            return
        if cls.missing.startswith("needs") and not os.environ.get("CI"):
            raise unittest.SkipTest(cls.missing)
        raise AssertionError(cls.missing)


class SourceCheck(unittest.TestCase):
    """Which names a module's source binds at its top level."""

    CASES = [
        # what, source, name, defined
        ("assignment", "app = make()\n", "app", True),
        ("tuple unpacking", "first, (app, third) = things\n", "app", True),
        ("starred unpacking", "*app, last = things\n", "app", True),
        ("annotated with a value", "app: object = make()\n", "app", True),
        ("annotated without a value", "app: object\n", "app", False),
        ("augmented", "app = 1\napp += 1\n", "app", True),
        ("def", "def app(environ, start_response):\n    pass\n", "app", True),
        ("async def", "async def app(scope, receive, send):\n    pass\n", "app", True),
        ("class", "class app:\n    pass\n", "app", True),
        ("import as", "import myservice.web as app\n", "app", True),
        ("dotted import binds its first name", "import app.web\n", "app", True),
        ("from import", "from myservice.web import app\n", "app", True),
        ("from import as", "from myservice.web import make as app\n", "app", True),
        ("star import may bring it", "from myservice.web import *\n", "app", True),
        ("under if", "if True:\n    app = 1\nelse:\n    other = 2\n", "app", True),
        ("under else", "if False:\n    other = 1\nelse:\n    app = 2\n", "app", True),
        ("under try", "try:\n    import fast as app\nexcept ImportError:\n    import slow as app\n", "app", True),
        ("in an except clause", "try:\n    pass\nexcept ImportError:\n    app = None\n", "app", True),
        ("with as", "with open('x') as app:\n    pass\n", "app", True),
        ("for target", "for app in things:\n    pass\n", "app", True),
        ("walrus", "if (app := make()):\n    pass\n", "app", True),
        ("dotted NAME by its first part", "app = make()\n", "app.wsgi_app", True),
        ("only inside a function", "def create():\n    app = make()\n    return app\n", "app", False),
        ("declared global in a function", "def setup():\n    global app\n    app = make()\n", "app", True),
        ("only inside a class", "class Holder:\n    app = make()\n", "app", False),
        ("only in a nested def", "def outer():\n    def app():\n        pass\n", "app", False),
        ("only a walrus inside a lambda", "make = lambda: (app := 1)\n", "app", False),
        ("only used", "print(app)\n", "app", False),
        ("another name", "application = make()\n", "app", False),
        ("only in a comprehension", "names = [app for app in things]\n", "app", False),
        ("only in a string", "text = 'app = 1'\n", "app", False),
    ]

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="source-check-")
        self.addCleanup(scratch.cleanup)
        self.scratch = Path(scratch.name)

    def test_cases(self):
        scratch = self.scratch
        for index, (what, source, name, defined) in enumerate(self.CASES):
            with self.subTest(what):
                path = scratch / f"case{index}.py"
                path.write_text(source)
                self.assertEqual(definitions.defines(path, name), defined)

    def test_the_function_that_binds_it_is_named(self):
        path = self.scratch / "factory.py"
        path.write_text("import x\n\n\ndef create_app():\n    if x:\n        app = x.App()\n    return app\n")
        self.assertEqual(definitions.defined_inside(path, "app"), "create_app")
        self.assertIsNone(definitions.defined_inside(path, "other"))


class Refusals(PackageTest):
    """Each new refusal and hint is one line, with OUT as it was."""

    def test_refusals(self):
        s = self.scratch
        proj = write_app(s / "proj", DJANGO_SHAPED)
        src = write_app(s / "layout", SRC_PROJECT) / "src"
        src_init = write_app(s / "with-init", dict(SRC_PROJECT, **{"src/__init__.py": ""})) / "src"
        myservice = src / "myservice"
        (myservice / "factory.py").write_text(
            "def create():\n    application = object()\n    return application\n")
        (myservice / "broken.py").write_text("application = (\n")
        plain = write_app(s / "plain" / "tool", {"__init__.py": "", "web.py": "app = 1\n"})
        taken = write_app(s / "taken", {"runtime.py": "", "site_app/__init__.py": "app = 1\n"})
        own_main = write_app(s / "own-main", {"app/__init__.py": "", "app/__main__.py": "",
                                                   "site_app/__init__.py": "app = 1\n"})
        standard = write_app(s / "standard", {"email/__init__.py": "", "site_app/__init__.py": "app = 1\n"})
        table = write_app(s / "table", {"pyproject.toml": toml_project("tabled", "port = 8080"),
                                             "src/tabled/__init__.py": "app = 1\n"})
        not_table = write_app(s / "not-table", {
            "pyproject.toml": toml_project("not-table") + '\n[tool]\nvelmaro-package = "serve it"\n',
            "not_table/__init__.py": "app = 1\n"})
        extras = write_app(s / "extras", {
            "pyproject.toml": toml_project("extras", 'wsgi = "extras:app"\nextras = ["fast"]',
                                           extras={"slow": ["tinydep"]}),
            "extras/__init__.py": "app = 1\n"})
        wrong_module = write_app(s / "wrong", {"pyproject.toml": toml_project("wrong"),
                                                    "src/wrong/__init__.py": "app = 1\n"})
        cases = [
            # what, --app, arguments, the line
            ("a package without __main__.py", plain, [],
             f"--app {plain}: no __main__.py, so 'python -m app' cannot run it; to serve a web app in it, give "
             "--wsgi MODULE:NAME or --asgi MODULE:NAME"),
            ("a Django project's module named after its folder", proj, ["--wsgi", "proj.mysite.wsgi:application"],
             f"--wsgi proj.mysite.wsgi:application: --app {proj} has no __init__.py, so it is a project folder "
             "whose packages and modules ship at the top of the program folder, imported by their own names; "
             "give --wsgi mysite.wsgi:application"),
            ("src/ named as a package", src, ["--wsgi", "src.myservice.web:application"],
             f"--wsgi src.myservice.web:application: --app {src} has no __init__.py, so it is a project folder "
             "whose packages and modules ship at the top of the program folder, imported by their own names; "
             f"give --wsgi myservice.web:application, or --app {myservice} for the package myservice alone"),
            ("src/ named as a package, --nicegui", src, ["--nicegui", "src.myservice.web"],
             f"--nicegui src.myservice.web: --app {src} has no __init__.py, so it is a project folder "
             "whose packages and modules ship at the top of the program folder, imported by their own names; "
             f"give --nicegui myservice.web, or --app {myservice} for the package myservice alone"),
            ("src/ with an __init__.py of its own", src_init, ["--asgi", "myservice.web:application"],
             f"--asgi myservice.web:application: myservice.web is not a module of the package src in --app "
             f"{src_init}, but myservice is a package of its own in it, imported by that name; pass --app "
             f"{src_init / 'myservice'}"),
            ("a module not in the project", proj, ["--wsgi", "mysite.nothere:application"],
             f"--wsgi mysite.nothere:application: mysite.nothere is not a module of the project folder --app "
             f"{proj} (it has no __init__.py), whose packages and modules ship at the top of the program folder; "
             "name it as the project imports it, beginning with one of manage, mysite, polls"),
            ("a NAME the module does not define", src, ["--wsgi", "myservice.web:app"],
             f"--wsgi myservice.web:app: myservice.web ({myservice / 'web.py'}) does not define app at its top "
             "level, where the runtime library looks for it"),
            ("a NAME defined only inside a function", src, ["--wsgi", "myservice.factory:application"],
             f"--wsgi myservice.factory:application: myservice.factory ({myservice / 'factory.py'}) defines "
             "application only inside create, not at its top level, where the runtime library looks for it"),
            ("a NAME in a package that does not define it", myservice, ["--wsgi", "myservice:application"],
             f"--wsgi myservice:application: myservice ({myservice / '__init__.py'}) does not define application "
             "at its top level, where the runtime library looks for it"),
            ("a module that does not parse", src, ["--asgi", "myservice.broken:application"],
             f"--asgi myservice.broken:application: cannot read {myservice / 'broken.py'}: line 1: '(' was never "
             "closed"),
            ("a project module of a name the program folder holds", taken, ["--wsgi", "site_app:app"],
             f"--app {taken}: the project's runtime.py would be imported as 'runtime', which the program folder "
             "holds already; rename it"),
            ("a project package app with its own __main__.py", own_main, ["--wsgi", "site_app:app"],
             f"--app {own_main}: the project's app would be imported as 'app', which the program folder holds "
             "already; rename it"),
            ("a project package of the standard library's name", standard, ["--wsgi", "site_app:app"],
             f"--app {standard}: the project's email would be imported as 'email', a module of Python's standard "
             "library, which would be imported instead; rename it"),
            ("an include that is not there", proj, ["--wsgi", "mysite.wsgi:application", "--include", "static"],
             f"--include static: no such file or folder in --app {proj}"),
            ("an include below the top", proj, ["--wsgi", "mysite.wsgi:application", "--include", "media/upload.png"],
             f"--include media/upload.png: not the name of a file or folder at the top of --app {proj}"),
            ("an include out of the project", proj, ["--wsgi", "mysite.wsgi:application", "--include", ".."],
             f"--include ..: not the name of a file or folder at the top of --app {proj}"),
            ("an include for a package", myservice, ["--wsgi", "myservice.web:application", "--include", "x"],
             "--include x: only a project folder (--app without __init__.py) takes it"),
            ("a key the table does not have", table, ["--wsgi", "tabled:app"],
             f"--app {table}: pyproject.toml: [tool.velmaro-package] port: not a key of the table (name, wsgi, "
             "asgi, gradio, streamlit, nicegui, requirements, extras, include)"),
            ("a table that is not one", not_table, ["--wsgi", "not_table:app"],
             f"--app {not_table}: pyproject.toml: tool.velmaro-package is not a table"),
            ("an extra the project does not have", extras, [],
             f"--app {extras}: pyproject.toml: extras fast are not among the project's slow"),
            ("an include for a pyproject.toml project", wrong_module, ["--wsgi", "wrong:app", "--include", "src"],
             f"--include src: --app {wrong_module} is a pyproject.toml project, which ships what its own wheel "
             "holds; make the file part of the wheel (package data) instead"),
            ("a pyproject.toml project's module not in it", wrong_module, ["--wsgi", "right:app"],
             f"--wsgi right:app: right is not a module of the project in --app {wrong_module} (looked in "
             f"{wrong_module / 'src'}, {wrong_module}); name it as the project's package imports it"),
        ]
        self.assertEachRefused(cases, s / "out")


class Layouts(PackageTest):
    """What of a project folder ships, and the one note line for the rest."""

    def test_project_folder(self):
        proj = write_app(self.scratch / "proj", DJANGO_SHAPED)
        # No [project] table: a project folder with its options in the file.
        tabled = write_app(self.scratch / "tabled", dict(DJANGO_SHAPED, **{
            "pyproject.toml": '[tool.velmaro-package]\nwsgi = "mysite.wsgi:application"\ninclude = ["media"]\n'}))
        wsgi = ["--wsgi", "mysite.wsgi:application"]
        cases = [
            # what, --app, arguments, what ships besides, what the note names
            ("Python only", proj, wsgi, [], ".env, db.sqlite3, media/, node_modules/, requirements.txt"),
            ("a folder included", proj, [*wsgi, "--include", "media"], ["media"],
             ".env, db.sqlite3, node_modules/, requirements.txt"),
            ("the table's options", tabled, [], ["media"],
             ".env, db.sqlite3, node_modules/, pyproject.toml, requirements.txt"),
        ]
        for index, (what, app, args, extra, left_out) in enumerate(cases):
            with self.subTest(what):
                out = self.scratch / f"out{index}"
                result = self.package(*args, app=app, out=out)
                self.assertPackaged(result)
                notes = [line for line in result.stderr.splitlines() if line.startswith("note:")]
                self.assertEqual(notes[-2:], [
                    f"note: --app {app}: left out {left_out}, which are neither Python packages nor modules; "
                    "pass --include PATH for any that the app reads",
                    "note: --wsgi: waitress is not among the installed dependencies; the standard library's "
                    "threaded server serves the app (add waitress for a server made for production)"])
                folder = out / app.name  # no --name: the folder's
                self.assertEqual(sorted(path.name for path in folder.iterdir()), sorted(
                    ["app", "launcher.exe", "runtime", "velmaro_serve", "__pycache__", "manage.py", "mysite",
                     "polls", *extra]))
                for name, text in DJANGO_SHAPED.items():
                    if name.split("/")[0] in ("manage.py", "mysite", "polls", *extra):
                        self.assertEqual((folder / name).read_text(), text, name)
                tag = f"cpython-3{base.HOST_MINOR}"
                for compiled in (f"__pycache__/manage.{tag}.pyc", f"mysite/__pycache__/wsgi.{tag}.pyc",
                                 f"polls/__pycache__/views.{tag}.pyc"):
                    self.assertTrue((folder / compiled).is_file(), compiled)
                self.assertIn("velmaro_serve.serve('mysite.wsgi:application', interface='wsgi', name='mysite')",
                              (folder / "app" / "__main__.py").read_text())


    def test_a_package_named_app_among_others(self):
        project = write_app(self.scratch / "fastapi-like", {
            "app/__init__.py": "",
            "app/main.py": "from app.routes import application\n",
            "app/routes.py": "from helpers import TEXT\n\n\ndef application(environ, start_response):\n"
                             "    start_response('200 OK', [])\n    return [TEXT.encode()]\n",
            "helpers.py": "TEXT = 'hello'\n",
        })
        result = self.package("--wsgi", "app.main:application", app=project)
        self.assertPackaged(result)
        folder = self.scratch / "out" / "fastapi-like"
        self.assertEqual(sorted(path.name for path in (folder / "app").iterdir() if path.is_file()),
                         ["__init__.py", "__main__.py", "main.py", "routes.py"])
        self.assertEqual((folder / "helpers.py").read_text(), "TEXT = 'hello'\n")
        self.assertIn("velmaro_serve.serve('app.main:application', interface='wsgi', name='app')",
                      (folder / "app" / "__main__.py").read_text())


class PyprojectTable(PackageTest):
    """A pyproject.toml project built offline with the index's setuptools: its
    own wheel with its dependencies and extras, the table's options, and
    the command line's over them."""

    def build_wheels(self):
        """A folder of wheels for an offline build: the index's setuptools."""
        Fetched.need()
        wheels = self.scratch / "build wheels"
        wheels.mkdir()
        setuptools = next(Fetched.windows_wheels.glob("setuptools-*.whl"))
        (wheels / setuptools.name).write_bytes(setuptools.read_bytes())
        return wheels

    def test_table_and_command_line(self):
        wheels = self.build_wheels()
        make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
        make_wheel(wheels, "fancydep", {"fancydep/__init__.py": "FANCY = 1\n"})
        make_wheel(wheels, "plaindep", {"plaindep/__init__.py": "PLAIN = 1\n"})
        (self.scratch / "more.txt").write_text("plaindep\n")
        greeter = write_app(self.scratch / "greeter", {
            "pyproject.toml": toml_project(
                "greeter", 'name = "Greeter Table"\nwsgi = "greeter.web:application"\nextras = ["fancy"]\n'
                           'requirements = "extra-requirements.txt"',
                dependencies=["tinydep"], extras={"fancy": ["fancydep"], "unused": ["plaindep"]},
                requires=[SETUPTOOLS]),
            "extra-requirements.txt": "",
            "src/greeter/__init__.py": "",
            "src/greeter/web.py": GREETER_WEB,
            # A package of its own named build, and an earlier build's folder at the top.
            "src/greeter/build/__init__.py": "STEPS = 3\n",
            "build/lib/greeter/stale.py": "",
        })
        before = snapshot(greeter)
        cases = [
            # what, arguments, folder, the served target, the projects installed
            ("the table's options", [], "Greeter Table", "greeter.web:application",
             ["fancydep", "greeter", "tinydep"]),
            ("the command line's over them", ["--name", "Given", "--asgi", "greeter.web:other",
                                              "--requirements", str(self.scratch / "more.txt"), "--extra", "unused"],
             "Given", "greeter.web:other", ["greeter", "plaindep", "tinydep"]),
        ]
        for index, (what, args, name, target, projects) in enumerate(cases):
            with self.subTest(what):
                out = self.scratch / f"out{index}"
                result = self.package("--wheels", str(wheels), *args, app=greeter, out=out)
                if "--asgi" in args:
                    # The command line's --asgi wins over the table's --wsgi: uvicorn is then needed.
                    self.assertEqual(result.stderr, "package: --asgi: uvicorn is not among the installed "
                                                    "dependencies; add it to --requirements or --wheels, since it "
                                                    "serves the app\n")
                    make_wheel(wheels, "uvicorn", {"uvicorn/__init__.py": ""})
                    (self.scratch / "more.txt").write_text("plaindep\nuvicorn\n")
                    projects = sorted(projects + ["uvicorn"])
                    result = self.package("--wheels", str(wheels), *args, app=greeter, out=out)
                self.assertPackaged(result)
                self.assertEqual(sorted(os.listdir(out)), [name, f"{name}.zip"])
                folder = out / name
                interface = "asgi" if "--asgi" in args else "wsgi"
                self.assertIn(f"velmaro_serve.serve({target!r}, interface={interface!r}, name='greeter')",
                              (folder / "app" / "__main__.py").read_text())
                site_packages = folder / "runtime" / "Lib" / "site-packages"
                self.assertEqual(sorted(path.name.split("-")[0] for path in site_packages.glob("*.dist-info")),
                                 projects)
                self.assertEqual((site_packages / "greeter" / "web.py").read_text(), GREETER_WEB)
                self.assertEqual((site_packages / "greeter" / "build" / "__init__.py").read_text(), "STEPS = 3\n")
                self.assertFalse((site_packages / "greeter" / "stale.py").exists())
                self.assertFalse((folder / "greeter").exists())
                self.assertEqual(snapshot(greeter), before)


    def test_folders_named_as_packagers_name_them(self):
        """A relative OUT, and OUT, the project and --wheels in folders whose
        names hold a space or a "#" (C#): the project's wheel and its
        dependencies are found all the same, though uv reads a folder of
        --find-links as a URL and a requirements file's line as words."""
        greeter_files = {
            "pyproject.toml": toml_project("greeter", 'wsgi = "greeter.web:application"\n'
                                                      'requirements = "extra-requirements.txt"',
                                           dependencies=["tinydep"], requires=[SETUPTOOLS]),
            "extra-requirements.txt": "plaindep\n",
            "src/greeter/__init__.py": "",
            "src/greeter/web.py": GREETER_WEB,
        }
        # (what, the project's folder, the wheels' folder, OUT, the working folder)
        cases = [
            ("a relative OUT", "projects", "offline", Path("dist"), self.scratch),
            ("OUT with a space", "projects", "offline", self.scratch / "My Builds", None),
            ("OUT with a #", "projects", "offline", self.scratch / "C#", None),
            ("the project and the wheels in folders with a # and a space", "My C# Projects", "C# wheels",
             self.scratch / "dist", None),
        ]
        for what, projects, wheels_name, out, cwd in cases:
            with self.subTest(what):
                wheels = self.scratch / wheels_name
                if not wheels.is_dir():
                    self.build_wheels().rename(wheels)
                    make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
                    make_wheel(wheels, "plaindep", {"plaindep/__init__.py": "PLAIN = 1\n"})
                greeter = self.scratch / projects / "greeter"
                if not greeter.is_dir():
                    write_app(greeter, greeter_files)
                result = self.package("--wheels", str(wheels), "--force", app=greeter, out=out, cwd=cwd)
                self.assertPackaged(result)
                site_packages = (cwd or Path()) / out / "greeter" / "runtime" / "Lib" / "site-packages"
                self.assertEqual(sorted(path.name.split("-")[0] for path in site_packages.glob("*.dist-info")),
                                 ["greeter", "plaindep", "tinydep"])
                self.assertEqual((site_packages / "greeter" / "web.py").read_text(), GREETER_WEB)

    def test_out_inside_the_project(self):
        """OUT in the project (not dist/, which a build leaves out anyway):
        the wheel is built from a copy without it, twice."""
        wheels = self.build_wheels()
        greeter = write_app(self.scratch / "greeter", {
            "pyproject.toml": toml_project("greeter", 'wsgi = "greeter.web:application"', requires=[SETUPTOOLS]),
            "src/greeter/__init__.py": "",
            "src/greeter/web.py": GREETER_WEB,
        })
        out = greeter / "results"
        for args in ([], ["--force"]):
            with self.subTest(args=args):
                result = self.package("--wheels", str(wheels), *args, app=greeter, out=out)
                self.assertPackaged(result)
                site_packages = out / "greeter" / "runtime" / "Lib" / "site-packages"
                self.assertEqual(sorted(path.relative_to(site_packages).as_posix()
                                        for path in (site_packages / "greeter").rglob("*.py")),
                                 ["greeter/__init__.py", "greeter/web.py"])

    def test_a_wheel_for_this_machine_is_refused(self):
        wheels = self.build_wheels()
        # A project with extension modules: setuptools tags its wheel for this machine.
        native = write_app(self.scratch / "native", {
            "pyproject.toml": toml_project("native", 'wsgi = "native:app"', requires=[SETUPTOOLS]),
            "setup.py": "from setuptools import Distribution, setup\n\n\nclass Binary(Distribution):\n"
                        "    def has_ext_modules(self):\n        return True\n\n\nsetup(distclass=Binary)\n",
            "native/__init__.py": "app = None\n",
        })
        out = self.scratch / "out"
        out.mkdir()
        before = snapshot(out)
        # A build that fails is one line too: the backend's own reason.
        broken = write_app(self.scratch / "broken", {
            "pyproject.toml": toml_project("broken", 'wsgi = "broken:app"', requires=[SETUPTOOLS]).replace(
                'version = "1.2"', 'version = "not a version"'),
            "broken/__init__.py": "app = None\n",
        })
        result = self.package("--wheels", str(wheels), app=broken, out=out)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (
            1, "", f"package: --app {broken}: pip could not build the project's wheel: configuration error: "
                   "`project.version` must be pep440\n"))
        self.assertEqual(snapshot(out), before)
        result = self.package("--wheels", str(wheels), app=native, out=out)
        tag = f"cp3{base.HOST_MINOR}-cp3{base.HOST_MINOR}-{sysconfig.get_platform().replace('-', '_')}"
        self.assertEqual((result.returncode, result.stdout, result.stderr), (
            1, "", f"package: --app {native}: the project's wheel native-1.2-{tag}.whl is built for this machine, "
                   "not pure Python; build it on Windows (pip wheel) and give its folder with --wheels, with the "
                   "project as a requirement\n"))
        self.assertEqual(snapshot(out), before)


class Served(ServedTest):
    """Projects packaged with one command and run through the native launcher."""

    def run_and_stop(self, folder):
        launcher = make_runnable(folder, base.OPTIONS.launcher)
        process, out_path = self.start(launcher, self.browser()[0])
        return process, out_path

    def assertStopped(self, process, out_path):
        status = self.ctrl_c(process)
        output = out_path.read_text()
        self.assertEqual(status, 0, output)
        self.assertNotIn("Traceback", output)
        self.assertPortFree()

    def test_src_layout(self):
        project = write_app(self.scratch / "myproject", SRC_PROJECT)
        result, folder = self.package_app(project / "src", "--wsgi", "myservice.web:application")
        self.assertTrue((folder / "myservice" / "helper.py").is_file())
        process, out_path = self.run_and_stop(folder)
        self.assertEqual(request(), (200, "WSGIServer/0.2 CPython/" + sys.version.split()[0],
                                         "hello from myservice.helper"))
        self.assertStopped(process, out_path)

    def test_pyproject_project(self):
        project = write_app(self.scratch / "tables", {
            "pyproject.toml": toml_project(
                "tables-app", 'name = "Tables"\nwsgi = "tables_app.web:application"\nextras = ["tables"]',
                dependencies=["waitress==3.0.2"], extras={"tables": [TABULATE]},
                requires=[SETUPTOOLS]),
            "src/tables_app/__init__.py": "",
            "src/tables_app/web.py": '''import tabulate


def application(environ, start_response):
    body = tabulate.tabulate([["tabulate", tabulate.__version__]]).encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
''',
        })
        Fetched.need()
        out = self.scratch / "out"
        # No --name and no serving option: the table's count.
        result = subprocess.run([sys.executable, str(base.SCRIPT), "--python", str(self.embed), "--app",
                                 str(project), "--out", str(out), "--launcher", str(self.launcher()), "--quiet",
                                 "--wheels", str(Fetched.windows_wheels)],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
                                env=dict(os.environ, **base.uv_environment()))
        self.assertPackaged(result)
        folder = out / "Tables"
        process, out_path = self.run_and_stop(folder)
        self.assertEqual(request(), (200, "waitress", "--------  -----\ntabulate  0.9.0\n--------  -----"))
        self.assertStopped(process, out_path)

    def make_project(self):
        """A Django project as startproject and startapp make it, run with
        DEBUG off (make_django_project), with its migrations made."""
        django = Fetched.host_django
        project = self.scratch / "proj"
        project.mkdir()
        environment = dict(os.environ, PYTHONPATH=str(django))
        for command in (["-m", "django", "startproject", "mysite", str(project)],
                        [str(project / "manage.py"), "startapp", "polls"],
                        [str(project / "manage.py"), "startapp", "notes"]):
            subprocess.run([sys.executable, *command], cwd=project, env=environment, check=True,
                           stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        make_django_project(project)
        subprocess.run([sys.executable, str(project / "manage.py"), "makemigrations", "polls"], cwd=project,
                       env=environment, check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        # Lying about, as in a project folder in use.
        (project / "db.sqlite3").write_bytes(b"SQLite format 3\0")
        write_app(project / "node_modules" / "left-pad", {"index.js": "module.exports = 1;\n"})
        (project / "requirements.txt").write_text("\n".join(DJANGO_REQUIREMENTS) + "\n")
        return project

    def package_relative(self, project, out, name):
        """Packages the project with every path relative, from a current
        folder that is neither the project's nor OUT's parent."""
        here = self.scratch / "elsewhere" / "deeper"
        here.mkdir(parents=True, exist_ok=True)

        def relative(path):
            return os.path.relpath(path, here)

        command = [sys.executable, str(base.SCRIPT), "--python", relative(self.embed), "--app", relative(project),
                   "--out", relative(out), "--launcher", relative(self.launcher()), "--name", name,
                   "--wsgi", "mysite.wsgi:application", "--requirements", relative(project / "requirements.txt"),
                   "--wheels", relative(Fetched.windows_wheels)]
        result = subprocess.run(command, cwd=here, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=TIMEOUT, env=dict(os.environ, **base.uv_environment()))
        self.assertPackaged(result)
        return base.without_progress(result), out / name

    def test_django_project(self):
        Fetched.need()
        project = self.make_project()
        result, folder = self.package_relative(project, self.scratch / "dist", "Polls")
        self.assertEqual(result.stderr,
                         f"note: --app {os.path.relpath(project, self.scratch / 'elsewhere' / 'deeper')}: left out "
                         "db.sqlite3, node_modules/, requirements.txt, which are neither Python packages nor modules; "
                         "pass --include PATH for any that the app reads\n")
        collected = folder / "staticfiles" / "admin" / "css" / "base.css"
        self.assertTrue(collected.is_file())
        self.assertFalse((folder / "db.sqlite3").exists())
        self.assertEqual((folder / "manage.cmd").read_bytes(), MANAGE_CMD)

        # The first start makes the database in data\, saying so in one line.
        launcher = make_runnable(folder, base.OPTIONS.launcher)
        process, out_path = self.start(launcher, self.browser()[0])
        status, server, page = request("/admin/login/")
        self.assertEqual((status, server), (200, "waitress"))
        self.assertIn('href="/static/admin/css/base.css"', page)
        status, _, stylesheet = request("/static/admin/css/base.css")
        self.assertEqual((status, stylesheet), (200, collected.read_text()))
        status, _, style = request("/static/notes/style.css")
        self.assertEqual((status, style), (200, NOTES_STYLE))
        self.assertEqual(request("/polls/save/kept%20row"), (200, "waitress", "saved 1"))
        self.assertStopped(process, out_path)
        self.assertEqual(out_path.read_text().count(MIGRATING), 1, out_path.read_text())
        applied = self.applied(folder)
        self.assertTrue({"admin", "auth", "polls", "sessions"} <= {app for app, _ in applied}, applied)

        # A superuser, made by the folder's own way, from another folder.
        elsewhere = self.scratch / "elsewhere"
        made = run_manage_cmd(folder, ["createsuperuser", "--no-input", "--username", "admin", "--email",
                                       "admin@example.com"], elsewhere, {"DJANGO_SUPERUSER_PASSWORD": ADMIN_PASSWORD})
        self.assertEqual(made.returncode, 0, made.stderr)
        dumped = run_manage_cmd(folder, ["dumpdata", "auth.user"], elsewhere)
        self.assertEqual([user["fields"]["username"] for user in json.loads(dumped.stdout)], ["admin"])
        for stray in (folder / "db.sqlite3", elsewhere / "db.sqlite3", project / "data"):
            self.assertFalse(stray.exists(), stray)

        # The second start: the migrations find nothing to do; the admin
        # logs in through the launcher, as a browser would.
        process, out_path = self.start(launcher, self.browser()[0])
        self.assertEqual(admin_login("admin", ADMIN_PASSWORD), (302, "/admin/"))
        self.assertEqual(admin_login("admin", "wrong"), (200, None))
        self.assertStopped(process, out_path)
        self.assertNotIn(MIGRATING, out_path.read_text())
        self.assertEqual(self.applied(folder), applied)
        with sqlite3.connect(folder / "data" / "db.sqlite3") as database:
            self.assertEqual(database.execute("SELECT text FROM polls_row").fetchall(), [("kept row",)])

        # The author's own migrate in wsgi.py, as the docs once asked, still works.
        wsgi = project / "mysite" / "wsgi.py"
        wsgi.write_text(wsgi.read_text() + OWN_MIGRATE)
        _, own = self.package_relative(project, self.scratch / "dist", "Own Migrate")
        process, out_path = self.run_and_stop(own)
        self.assertEqual(request("/polls/save/first"), (200, "waitress", "saved 1"))
        self.assertStopped(process, out_path)
        self.assertNotIn(MIGRATING, out_path.read_text())

    def applied(self, folder):
        with sqlite3.connect(folder / "data" / "db.sqlite3") as database:
            return sorted(database.execute("SELECT app, name FROM django_migrations").fetchall())

    def test_django_settings_checked(self):
        Fetched.need()
        project = self.make_project()
        # The same project with its settings changed: whitenoise left out is
        # a note; STATIC_ROOT unset or outside the program folder is refused.
        settings = project / "mysite" / "settings.py"
        written = settings.read_text()
        whitenoise = "    'whitenoise.middleware.WhiteNoiseMiddleware',\n"
        static_root = '\nSTATIC_ROOT = BASE_DIR / "staticfiles"\n'
        elsewhere = self.scratch / "elsewhere"
        cases = [
            # what, settings.py, status, the line
            ("without whitenoise", written.replace(whitenoise, ""), 0,
             "note: Django serves no static files with DEBUG off, and mysite.settings has no whitenoise in "
             "MIDDLEWARE: add \"whitenoise.middleware.WhiteNoiseMiddleware\" right after SecurityMiddleware, and "
             "whitenoise to the requirements"),
            ("without STATIC_ROOT", written.replace(static_root, "\n"), 1,
             "package: Django's settings mysite.settings set no STATIC_ROOT, so collectstatic has nowhere to put "
             "the static files; set STATIC_ROOT = BASE_DIR / \"staticfiles\""),
            ("STATIC_ROOT elsewhere", written.replace(static_root, f"\nSTATIC_ROOT = {str(elsewhere)!r}\n"), 1,
             f"package: Django's STATIC_ROOT {elsewhere} lies outside the program folder, so the collected static "
             "files would not ship; set STATIC_ROOT = BASE_DIR / \"staticfiles\" in mysite.settings"),
        ]
        for index, (what, text, status, line) in enumerate(cases):
            with self.subTest(what):
                self.assertNotEqual(text, written)
                settings.write_text(text)
                out = self.scratch / f"out{index}"
                out.mkdir()
                result = self.package("--wsgi", "mysite.wsgi:application", "--requirements",
                                      str(project / "requirements.txt"), "--wheels", str(Fetched.windows_wheels),
                                      app=project, out=out)
                lines = [line for line in result.stderr.splitlines() if "db.sqlite3" not in line]
                self.assertEqual((result.returncode, lines), (status, [line]))
                self.assertEqual(sorted(os.listdir(out)), ["proj", "proj.zip"] if status == 0 else [])
                if status == 0:
                    self.assertTrue((out / "proj" / "staticfiles" / "notes" / "style.css").is_file())
                self.assertFalse(elsewhere.exists())


MIGRATING = "app：正在更新数据库（Django 迁移），请稍候…\n"
ADMIN_PASSWORD = "correct horse 电池 staple"
OWN_MIGRATE = textwrap.dedent('''
    # The database lies in the program folder's data\\; bring it up to date at start.
    from django.core.management import call_command

    call_command("migrate", interactive=False, verbosity=0)
    ''')
# What the folder's manage.cmd holds, byte for byte: cmd.exe reads it in the
# console's code page, so it is ASCII, with CRLF line ends.
MANAGE_CMD = (
    b"@echo off\r\n"
    b"rem Runs a command of Django's on this folder's own database, in data\\, as the launcher runs the app:\r\n"
    b"rem   manage createsuperuser    manage changepassword NAME    manage dumpdata\r\n"
    b"setlocal\r\n"
    b'pushd "%~dp0"\r\n'
    b"if not exist input mkdir input\r\n"
    b"if not exist output mkdir output\r\n"
    b"if not exist data mkdir data\r\n"
    b'set "VELMARO_INPUT_DIR=%~dp0input"\r\n'
    b'set "VELMARO_OUTPUT_DIR=%~dp0output"\r\n'
    b'set "VELMARO_DATA_DIR=%~dp0data"\r\n'
    b'set "DJANGO_SETTINGS_MODULE=mysite.settings"\r\n'
    b'set "PYTHONUTF8=1"\r\n'
    b'set "PYTHONIOENCODING=utf-8"\r\n'
    b'set "PYTHONDONTWRITEBYTECODE=1"\r\n'
    b'"%~dp0runtime\\python.exe" -m django migrate --no-input --verbosity 0 || exit /b\r\n'
    b'"%~dp0runtime\\python.exe" -m django %*\r\n'
)


def run_manage_cmd(folder, arguments, cwd, environment=None):
    """Runs the folder's manage.cmd as cmd.exe would, line by line, on this
    machine: %~dp0 is the folder (with its separator), %* the arguments,
    runtime\\python.exe this machine's CPython in its place; any line of
    another form fails the test. Returns the last command's result."""
    env = dict(os.environ, **(environment or {}))
    env.pop("DJANGO_SETTINGS_MODULE", None)
    here = Path(cwd)
    result = None
    for line in (folder / "manage.cmd").read_bytes().decode("ascii").split("\r\n"):
        line = line.replace("%~dp0", str(folder) + os.sep)
        words = shlex.split(line.replace("\\", "/"))
        if not words or words[0] in ("@echo", "rem", "setlocal"):
            continue
        if words[0] == "pushd" and len(words) == 2:
            here = Path(words[1])
        elif words[:3] == ["if", "not", "exist"] and words[4:5] == ["mkdir"] and words[3] == words[5]:
            (here / words[3]).mkdir(exist_ok=True)
        elif words[0] == "set" and len(words) == 2 and "=" in words[1]:
            name, _, value = words[1].partition("=")
            env[name] = value
        elif words[0] == str(folder / "runtime" / "python.exe"):
            stop_on_failure = words[-3:] == ["||", "exit", "/b"]
            command = words[:-3] if stop_on_failure else words
            command = [part for word in command for part in (arguments if word == "%*" else [word])]
            result = subprocess.run(command, cwd=here, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=TIMEOUT)
            if stop_on_failure and result.returncode != 0:
                return result
        else:
            raise AssertionError(f"manage.cmd: a line of no known form: {line!r}")
    return result


def http_request(method, path, body=None, headers=None):
    """The status, headers and text of the answer to a request, sent as a
    client that is no browser sends it."""
    connection = http.client.HTTPConnection(HOST, PORT, timeout=TIMEOUT)
    try:
        connection.request(method, path, body=body, headers=dict(headers or {}, Host=f"{HOST}:{PORT}"))
        response = connection.getresponse()
        headers = dict(response.getheaders())
        # Every cookie set, as a browser keeps them all (the door sets one of its own).
        headers["Set-Cookie"] = "; ".join(value.split(";")[0] for value in response.headers.get_all("Set-Cookie", []))
        return response.status, headers, response.read().decode("utf-8")
    finally:
        connection.close()


def admin_login(username, password):
    """Logs in to Django's admin as a browser does: the login page, its
    CSRF cookie and token, then the form posted with them; the status of
    the post and where it leads."""
    status, headers, page = http_request("GET", "/admin/login/?next=/admin/")
    cookie = headers["Set-Cookie"]
    token = re.search(r'name="csrfmiddlewaretoken" value="([^"]+)"', page).group(1)
    form = urllib.parse.urlencode({"csrfmiddlewaretoken": token, "username": username, "password": password,
                                   "next": "/admin/"})
    status, headers, _ = http_request("POST", "/admin/login/?next=/admin/", form.encode(), {
        "Cookie": cookie, "Content-Type": "application/x-www-form-urlencoded"})
    return status, headers.get("Location")


NOTES_STYLE = "body { color: teal; }\n"


def make_django_project(project):
    """Turns what startproject and startapp made into a project that runs
    with DEBUG off, as the README shows: whitenoise, STATIC_ROOT, the
    database in VELMARO_DATA_DIR; polls saves
    a row, notes has a static file of its own. Its wsgi.py is as
    startproject wrote it: the runtime library runs its migrations."""
    settings = project / "mysite" / "settings.py"
    text = settings.read_text()
    text = text.replace("DEBUG = True", "DEBUG = False")
    text = text.replace("ALLOWED_HOSTS = []", 'ALLOWED_HOSTS = ["127.0.0.1", "localhost"]')
    text = text.replace("    'django.contrib.staticfiles',\n", "    'django.contrib.staticfiles',\n    'polls',\n"
                                                               "    'notes',\n")
    text = text.replace("    'django.middleware.security.SecurityMiddleware',\n",
                        "    'django.middleware.security.SecurityMiddleware',\n"
                        "    'whitenoise.middleware.WhiteNoiseMiddleware',\n")
    text = text.replace("'NAME': BASE_DIR / 'db.sqlite3'",
                        "'NAME': Path(os.environ.get('VELMARO_DATA_DIR', BASE_DIR)) / 'db.sqlite3'")
    text = "import os\n" + text + '\nSTATIC_ROOT = BASE_DIR / "staticfiles"\n'
    for needed in ("'polls'", "WhiteNoiseMiddleware", "VELMARO_DATA_DIR", "127.0.0.1", "DEBUG = False"):
        assert needed in text, f"startproject's settings.py changed: {needed} not placed"
    settings.write_text(text)
    urls = project / "mysite" / "urls.py"
    urls.write_text(urls.read_text().replace("from django.urls import path", "from django.urls import path\n"
                                             "from polls.views import index, save")
                    .replace("    path('admin/', admin.site.urls),",
                             "    path('admin/', admin.site.urls),\n    path('polls/save/<str:text>', save),\n"
                             "    path('', index),"))
    (project / "polls" / "models.py").write_text(
        "from django.db import models\n\n\nclass Row(models.Model):\n    text = models.CharField(max_length=100)\n")
    (project / "polls" / "views.py").write_text(
        "from django.http import HttpResponse\n\nfrom polls.models import Row\n\n\n"
        "def index(request):\n    return HttpResponse(\"polls\")\n\n\n"
        "def save(request, text):\n    Row.objects.create(text=text)\n"
        "    return HttpResponse(f\"saved {Row.objects.count()}\")\n")
    write_app(project / "notes" / "static" / "notes", {"style.css": NOTES_STYLE})


def main():
    # --launcher: the native launcher; the runs through it are skipped without it.
    argv = base.options(native_launcher=True)
    Fetched.fetch()
    base.enter_private_network()
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
