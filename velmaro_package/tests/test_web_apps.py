#!/usr/bin/env python3
"""Tests of --wsgi, --asgi and packages of their own name.

The refusals run on a stand-in distribution. The rest is packaged and run as
test_real_wheels.py runs a folder: this machine's CPython in place of
runtime/python.exe, started by the native launcher, on the launcher's port
in a network namespace of its own where the system allows one. Real
frameworks from Debian's packages (Flask 2.2 with waitress; Starlette 0.26
with uvicorn 0.17 and wsproto), made into wheels from their installed files
and metadata, are served by the runtime library velmaro_serve.
"""
import ctypes
import email.parser
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
from pathlib import Path

import fixtures
from fixtures import (HOST_MINOR, SCRIPT, STARTING, STOP_HINT, TIMEOUT, fetch_page, make_runnable, make_wheel,
                      PackageTest, stop, write_app, write_wheel)



HOST = "127.0.0.1"
PORT = 48132
URL = f"http://{HOST}:{PORT}/"
IDENTITY_PATH = "/.well-known/velmaro-identity"
DIST_PACKAGES = Path("/usr/lib/python3/dist-packages")
DEBIAN_PACKAGES = "python3-flask, python3-waitress, python3-starlette, python3-uvicorn, python3-wsproto"
ALREADY_OPENED = f"app：本程序已在运行，已在浏览器中打开 {URL}\n"
OTHER_FOLDER = "app：端口 48132 已被另一个文件夹中的本程序占用（{}），请先关闭它，再重新启动。\n"
_PR_SET_CHILD_SUBREAPER = 36

# Each project: its top-level modules and packages in dist-packages.
FLASK_PROJECTS = {
    "Flask": ["flask"], "Werkzeug": ["werkzeug"], "Jinja2": ["jinja2"], "MarkupSafe": ["markupsafe"],
    "itsdangerous": ["itsdangerous"], "click": ["click"], "colorama": ["colorama"], "waitress": ["waitress"],
}
STARLETTE_PROJECTS = {
    "starlette": ["starlette"], "anyio": ["anyio"], "sniffio": ["sniffio"], "idna": ["idna"],
    "uvicorn": ["uvicorn"], "h11": ["h11"], "asgiref": ["asgiref"], "click": ["click"], "colorama": ["colorama"],
    "wsproto": ["wsproto"],
}

# A package of its own name, with absolute imports everywhere.
MYSERVICE = {
    "__init__.py": "",
    "helper.py": 'GREETING = "hello from myservice.helper"\n',
    "web.py": '''from myservice.helper import GREETING


def application(environ, start_response):
    body = GREETING.encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
''',
}
# Its own __main__.py: served by the library all the same.
MYSERVICE_MAIN = '''import velmaro_serve

from myservice.helper import GREETING

assert __name__ == "__main__", __name__
velmaro_serve.serve("myservice.web:application", name="myservice")
'''
FLASK_APP = {
    "__init__.py": "",
    "store.py": '''import os


def save(text):
    path = os.path.join(os.environ["VELMARO_DATA_DIR"], "saved.txt")
    with open(path, "w") as saved:
        saved.write(text)
    return path
''',
    "web.py": '''import flask

from flaskapp.store import save

app = flask.Flask(__name__)


@app.get("/")
def index():
    return "flask " + flask.__version__


@app.get("/save")
def save_route():
    return save("saved by flask")
''',
}
STARLETTE_APP = {
    "__init__.py": "",
    "web.py": '''import contextlib
import os
import socket

import starlette
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route, WebSocketRoute


def data(name):
    return os.path.join(os.environ["VELMARO_DATA_DIR"], name)


async def index(request):
    return PlainTextResponse("starlette " + starlette.__version__)


async def save(request):
    with open(data("saved.txt"), "w") as saved:
        saved.write("saved by starlette")
    return PlainTextResponse(data("saved.txt"))


async def echo(websocket):
    await websocket.accept()
    await websocket.send_text("echo " + await websocket.receive_text())
    await websocket.close()


def port_state():
    """Whether a server could bind the service's port now."""
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("127.0.0.1", 48132))
    except OSError:
        return "held"
    finally:
        probe.close()
    return "free"


@contextlib.asynccontextmanager
async def lifespan(app):
    yield
    with open(data("shutdown.txt"), "w") as done:
        done.write("port " + port_state())


app = Starlette(routes=[Route("/", index), Route("/save", save), WebSocketRoute("/ws", echo)], lifespan=lifespan)
''',
}


def metadata_folder(project):
    found = [path for path in DIST_PACKAGES.iterdir() if path.suffix in (".egg-info", ".dist-info")
             and path.name.split("-")[0].lower() == project.lower()]
    return found[0] if len(found) == 1 else None


def requires_dist(requires):
    """The Requires-Dist lines of an egg-info requires.txt: its sections are
    [extra], [:marker] and [extra:marker]."""
    lines, extras = [], []
    extra, marker = "", ""
    for line in requires.splitlines():
        line = line.strip()
        if not line:
            continue
        if line.startswith("["):
            extra, _, marker = line[1:-1].partition(":")
            if extra and extra not in extras:
                extras.append(extra)
            continue
        conditions = [f"({marker})"] if marker else []
        if extra:
            conditions.append(f'extra == "{extra}"')
        lines.append(f"Requires-Dist: {line}" + (f"; {' and '.join(conditions)}" if conditions else ""))
    return [f"Provides-Extra: {name}" for name in extras] + lines


def debian_wheel(folder, project, top_level):
    """A wheel of the installed project: its files (no byte code, no native
    extensions, which the pure-Python fallbacks replace) and its metadata,
    with the requirements of requires.txt where the metadata is egg-info."""
    meta = metadata_folder(project)
    if meta.suffix == ".dist-info":
        metadata = (meta / "METADATA").read_text(encoding="utf-8")
    else:
        head, _, body = (meta / "PKG-INFO").read_text(encoding="utf-8").partition("\n\n")
        requires = meta / "requires.txt"
        extra = requires_dist(requires.read_text(encoding="utf-8")) if requires.is_file() else []
        metadata = "\n".join([head, *extra]) + "\n\n" + body
    fields = email.parser.Parser().parsestr(metadata)
    name, version = fields["Name"], fields["Version"]
    dist_info = f"{re.sub(r'[-_.]+', '_', name)}-{version}.dist-info"
    contents = {}
    for top in top_level:
        root = DIST_PACKAGES / top
        paths = [root] if root.is_file() else sorted(root.rglob("*"))
        for path in paths:
            if path.is_file() and "__pycache__" not in path.parts and path.suffix not in (".so", ".pyc"):
                contents[path.relative_to(DIST_PACKAGES).as_posix()] = path.read_bytes()
    contents[f"{dist_info}/METADATA"] = metadata.encode("utf-8")
    contents[f"{dist_info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    return write_wheel(Path(folder) / f"{re.sub(r'[-_.]+', '_', name)}-{version}-py3-none-any.whl", contents)


def debian_wheels(folder, projects):
    missing = [project for project in projects if metadata_folder(project) is None]
    if missing:
        raise unittest.SkipTest(f"needs {', '.join(missing)} from Debian ({DEBIAN_PACKAGES}; scripts/install-deps)")
    Path(folder).mkdir(parents=True)
    for project, top_level in projects.items():
        debian_wheel(folder, project, top_level)
    return Path(folder)


class RequiresTxt(unittest.TestCase):
    def test_sections_become_markers(self):
        text = 'base>=1\n\n[:python_version < "3.8"]\nold\n\n[fast]\nspeed\n\n[fast:sys_platform == "win32"]\nwin\n'
        self.assertEqual(requires_dist(text), [
            "Provides-Extra: fast", "Requires-Dist: base>=1", 'Requires-Dist: old; (python_version < "3.8")',
            'Requires-Dist: speed; extra == "fast"',
            'Requires-Dist: win; (sys_platform == "win32") and extra == "fast"'])


class Refusals(PackageTest):
    """Each refusal is one line, with OUT as it was."""

    def test_refusals(self):
        s = self.scratch
        myservice = write_app(s / "src" / "myservice", MYSERVICE)
        own_app = write_app(s / "named" / "app", {"__init__.py": "", "__main__.py": "", "web.py": ""})
        outside = s / "src" / "outside.py"
        outside.write_text("import streamlit\n")
        packages = {name: write_app(s / "odd" / name, {"__init__.py": "", "__main__.py": "", "web.py": ""})
                    for name in ("my-service", "runtime", "Velmaro_Serve", "email")}
        cases = [
            # what, --app, arguments, the line
            ("both options", myservice, ["--wsgi", "myservice.web:application", "--asgi", "myservice.web:app"],
             "--wsgi and --asgi: give one of them; an app is served either as WSGI or as ASGI"),
            ("a module not in the package", myservice, ["--wsgi", "myservice.nothere:application"],
             f"--wsgi myservice.nothere:application: myservice.nothere is not a module of the package myservice in "
             f"--app {myservice}; name it as it is imported, beginning with myservice"),
            ("a module named without its package", myservice, ["--asgi", "web:app"],
             f"--asgi web:app: web is not a module of the package myservice in --app {myservice}; name it as it is "
             "imported, beginning with myservice"),
            ("--gradio and --streamlit", myservice, ["--gradio", "myservice.web:demo", "--streamlit", "web.py"],
             "--gradio and --streamlit: give one of them; an app is served one way: --wsgi, --asgi, --gradio, "
             "--streamlit or --nicegui"),
            ("--wsgi and --gradio", myservice, ["--wsgi", "myservice.web:application", "--gradio", "myservice.web:d"],
             "--wsgi and --gradio: give one of them; an app is served one way: --wsgi, --asgi, --gradio, "
             "--streamlit or --nicegui"),
            ("--gradio, a module not in the package", myservice, ["--gradio", "other.ui:demo"],
             f"--gradio other.ui:demo: other.ui is not a module of the package myservice in --app {myservice}; name "
             "it as it is imported, beginning with myservice"),
            # Judged from the source, without importing the app.
            ("--gradio, a NAME the module does not define", myservice, ["--gradio", "myservice.web:demo"],
             f"--gradio myservice.web:demo: myservice.web ({myservice / 'web.py'}) does not define demo at its top "
             "level, where the runtime library looks for it"),
            ("--gradio, a NAME bound only inside a function", myservice, ["--gradio", "myservice.web:body"],
             f"--gradio myservice.web:body: myservice.web ({myservice / 'web.py'}) defines body only inside "
             "application, not at its top level, where the runtime library looks for it"),
            ("--gradio without gradio among the dependencies", myservice,
             ["--gradio", "myservice.web:application", "--wheels", str(self.wheels)],
             "--gradio: gradio is not among the installed dependencies; add it to --requirements or --wheels"),
            ("--streamlit without streamlit among the dependencies", myservice,
             ["--streamlit", "web.py", "--wheels", str(self.wheels)],
             "--streamlit: streamlit is not among the installed dependencies; add it to --requirements or --wheels"),
            ("--nicegui as MODULE:NAME", myservice, ["--nicegui", "myservice.web:app"],
             "--nicegui myservice.web:app: not MODULE (as in --nicegui myservice.main), the module that makes the "
             "app"),
            ("--nicegui, a module not in the package", myservice, ["--nicegui", "other.main"],
             f"--nicegui other.main: other.main is not a module of the package myservice in --app {myservice}; name "
             "it as it is imported, beginning with myservice"),
            ("--nicegui without nicegui among the dependencies", myservice,
             ["--nicegui", "myservice.web", "--wheels", str(self.wheels)],
             "--nicegui: nicegui is not among the installed dependencies; add it to --requirements or --wheels"),
            ("--nicegui and --gradio", myservice, ["--gradio", "myservice.web:d", "--nicegui", "myservice.web"],
             "--gradio and --nicegui: give one of them; an app is served one way: --wsgi, --asgi, --gradio, "
             "--streamlit or --nicegui"),
            ("--streamlit, a script outside the package", myservice, ["--streamlit", str(outside)],
             f"--streamlit {outside}: not a .py file of --app {myservice}; name the script as a path in the app's "
             "folder, as in --streamlit streamlit_app.py"),
            ("--streamlit, a script that is not there", myservice, ["--streamlit", "nothere.py"],
             f"--streamlit nothere.py: not a .py file of --app {myservice}; name the script as a path in the app's "
             "folder, as in --streamlit streamlit_app.py"),
            ("--streamlit, out of the package by ..", myservice, ["--streamlit", "../outside.py"],
             f"--streamlit ../outside.py: not a .py file of --app {myservice}; name the script as a path in the "
             "app's folder, as in --streamlit streamlit_app.py"),
            ("an origin that is every origin", myservice,
             ["--wsgi", "myservice.web:application", "--allow-origin", "http://ok.example", "--allow-origin", "*"],
             "--allow-origin *: not one exact origin; give SCHEME://HOST[:PORT] as the browser sends it, such as "
             "http://example.com:8080 or chrome-extension://ID (no *, no null, no path)"),
            ("an origin with a path", myservice, ["--asgi", "myservice.web:app", "--allow-origin", "http://a.example/"],
             "--allow-origin http://a.example/: not one exact origin; give SCHEME://HOST[:PORT] as the browser sends "
             "it, such as http://example.com:8080 or chrome-extension://ID (no *, no null, no path)"),
            ("an origin for an app that serves itself", own_app, ["--allow-origin", "http://a.example"],
             "--allow-origin: only an app served by the runtime library (--wsgi or --asgi) takes it; an app with its "
             "own __main__.py decides itself whom it answers"),
            ("service workers for an app that serves itself", own_app, ["--allow-service-worker"],
             "--allow-service-worker: only an app served by the runtime library (--wsgi, --asgi, --gradio or "
             "--streamlit) takes it; an app with its own __main__.py decides itself what it answers"),
            ("no NAME", myservice, ["--wsgi", "myservice.web"],
             "--wsgi myservice.web: not MODULE:NAME (as in --wsgi myservice.web:app)"),
            ("--asgi without uvicorn among the dependencies", myservice,
             ["--asgi", "myservice.web:application", "--wheels", str(self.wheels)],
             "--asgi: uvicorn is not among the installed dependencies; add it to --requirements or --wheels, "
             "since it serves the app"),
            ("a package named app with its own __main__.py", own_app, ["--wsgi", "app.web:application"],
             f"--wsgi: --app {own_app} is a package named app with its own __main__.py, which the launcher runs "
             "as it is; leave out --wsgi, or rename the package"),
            ("a name no import takes", packages["my-service"], ["--wsgi", "my-service.web:app"],
             f"--app {packages['my-service']}: 'my-service' cannot be imported by its name; name the package's "
             "folder as it is imported"),
            ("a name the program folder holds", packages["runtime"], [],
             f"--app {packages['runtime']}: the package's name 'runtime' is taken in the program folder; rename "
             "the package"),
            ("the library's name in another case", packages["Velmaro_Serve"], ["--wsgi", "Velmaro_Serve.web:app"],
             f"--app {packages['Velmaro_Serve']}: the package's name 'Velmaro_Serve' is taken in the program "
             "folder; rename the package"),
        ]
        if hasattr(sys, "stdlib_module_names"):
            cases.append(("a module of the standard library", packages["email"], [],
                          f"--app {packages['email']}: the package's name 'email' is a module of Python's standard "
                          "library, which would be imported instead; rename the package"))
        self.assertEachRefused(cases, s / "out")


class ShippedAs(PackageTest):
    """Where each kind of --app lands in the program folder, and what runs it."""

    def frameworks(self):
        return framework_stand_ins(self.scratch / "frameworks")

    def test_layouts(self):
        main = "print('own main')\n"
        cases = [
            # what, the folder, options, the top-level folders, what app/__main__.py holds
            ("app with its own __main__.py", "app", [], ["app"], main),
            ("another name with its own __main__.py", "myservice", [], ["app", "myservice"],
             "runpy.run_module('myservice', run_name=\"__main__\", alter_sys=True)"),
            ("a folder name no import takes", "my app", [], ["app"], main),
            ("app without __main__.py, --wsgi", "app", ["--wsgi", "app.web:application"], ["app"],
             "velmaro_serve.serve('app.web:application', interface='wsgi', name='app')"),
            ("another name, --wsgi", "myservice", ["--wsgi", "myservice.web:application"], ["app", "myservice"],
             "velmaro_serve.serve('myservice.web:application', interface='wsgi', name='myservice')"),
            ("the package itself as MODULE", "myservice", ["--wsgi", "myservice:application"], ["app", "myservice"],
             "velmaro_serve.serve('myservice:application', interface='wsgi', name='myservice')"),
            ("--gradio", "myservice", ["--gradio", "myservice.web:application", "--wheels", "frameworks"],
             ["app", "myservice"], "velmaro_serve.serve('myservice.web:application', interface='gradio', "
                                    "name='myservice')"),
            ("--streamlit, a path in the app", "myservice", ["--streamlit", "web.py", "--wheels", "frameworks"],
             ["app", "myservice"], "velmaro_serve.serve('myservice/web.py', interface='streamlit', name='myservice')"),
            ("--streamlit, a path from here into the app", "myservice",
             ["--streamlit", "SOURCE/helper.py", "--wheels", "frameworks"], ["app", "myservice"],
             "velmaro_serve.serve('myservice/helper.py', interface='streamlit', name='myservice')"),
            ("--nicegui, the module alone", "myservice", ["--nicegui", "myservice.web", "--wheels", "frameworks"],
             ["app", "myservice"], "velmaro_serve.serve('myservice.web', interface='nicegui', name='myservice')"),
            ("origins allowed, as the browser sends them", "myservice",
             ["--wsgi", "myservice.web:application", "--allow-origin", "HTTP://Companion.example:8080",
              "--allow-origin", "chrome-extension://abcdefghijklmnop"], ["app", "myservice"],
             "velmaro_serve.serve('myservice.web:application', interface='wsgi', name='myservice', "
             "allowed_origins=['http://companion.example:8080', 'chrome-extension://abcdefghijklmnop'])"),
            ("service workers allowed, with an origin", "myservice",
             ["--asgi", "myservice.web:application", "--allow-service-worker", "--allow-origin", "http://a.example",
              "--wheels", "frameworks"], ["app", "myservice"],
             "velmaro_serve.serve('myservice.web:application', interface='asgi', name='myservice', "
             "allowed_origins=['http://a.example'], allow_service_worker=True)"),
        ]
        for index, (what, name, args, tops, expected) in enumerate(cases):
            with self.subTest(what):
                files = dict(MYSERVICE, **({} if args else {"__main__.py": main}))
                if "myservice:application" in args:
                    # The package itself serves: its __init__.py binds the name.
                    files["__init__.py"] = "from myservice.web import application\n"
                app = write_app(self.scratch / f"src{index}" / name, files)
                # Stand-ins of the frameworks, as wheels, where the app needs them.
                args = [self.frameworks() if arg == "frameworks" else arg.replace("SOURCE", str(app))
                        for arg in args]
                out = self.scratch / f"out{index}"
                result = self.package(*args, app=app, out=out)
                self.assertPackaged(result)
                # Named after the --app folder, when no --name is given.
                folder = out / name
                self.assertEqual(sorted(path.name for path in folder.iterdir()),
                                 sorted(tops + ["launcher.exe", "runtime", "velmaro_serve"]))
                self.assertIn(expected, (folder / "app" / "__main__.py").read_text())
                if tops != ["app"]:
                    shipped = folder / name
                    self.assertEqual((shipped / "helper.py").read_text(), MYSERVICE["helper.py"])
                    self.assertFalse((folder / "app" / "helper.py").exists())


    def test_nicegui_from_the_table(self):
        """A project folder whose pyproject.toml names its NiceGUI module;
        --wsgi on the command line serves it that way instead."""
        app = write_app(self.scratch / "gui", {"main.py": "from nicegui import ui\n\nui.run()\n",
                                               "web.py": MYSERVICE["web.py"],
                                               "pyproject.toml": '[tool.velmaro-package]\nnicegui = "main"\n'})
        for index, (args, expected) in enumerate([
                ([], "velmaro_serve.serve('main', interface='nicegui', name='main')"),
                (["--wsgi", "web:application"],
                 "velmaro_serve.serve('web:application', interface='wsgi', name='web')")]):
            with self.subTest(args):
                out = self.scratch / f"table{index}"
                result = self.package(*args, "--wheels", self.frameworks(), app=app, out=out)
                self.assertPackaged(result)
                # Named after the folder, as no --name is given.
                self.assertIn(expected, (out / "gui" / "app" / "__main__.py").read_text())


def framework_stand_ins(folder):
    """Wheels named gradio, streamlit, nicegui and uvicorn that hold only a
    package of that name: enough for the packaging command to find them
    installed (Streamlit at the lowest version the library serves)."""
    folder.mkdir(exist_ok=True)
    for name, version in (("gradio", "1.0"), ("streamlit", "1.68.0"), ("nicegui", "1.0"), ("uvicorn", "1.0")):
        make_wheel(folder, name, {f"{name}/__init__.py": ""}, version=version)
    return str(folder)


def launcher_children(launcher):
    with open(f"/proc/{launcher.pid}/task/{launcher.pid}/children") as children:
        return [int(pid) for pid in children.read().split()]


def request(path="/", host=f"{HOST}:{PORT}"):
    connection = http.client.HTTPConnection(HOST, PORT, timeout=TIMEOUT)
    try:
        connection.request("GET", path, headers={"Host": host})
        response = connection.getresponse()
        return response.status, response.getheader("Server") or "", response.read().decode("utf-8")
    finally:
        connection.close()


def websocket(host, text):
    """Opens a WebSocket at /ws with the Host header HOST; returns the
    answer's status and, when it was accepted, the reply to TEXT."""
    with socket.create_connection((HOST, PORT), timeout=TIMEOUT) as connection:
        connection.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
                           .encode())
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = connection.recv(4096)
            if not chunk:
                break
            received += chunk
        head, _, rest = received.partition(b"\r\n\r\n")
        status = int(head.split(b"\r\n")[0].split()[1])
        if status != 101:
            return status, None
        payload = text.encode()
        mask = b"\x01\x02\x03\x04"
        connection.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                           bytes(byte ^ mask[index % 4] for index, byte in enumerate(payload)))
        while len(rest) < 2 or len(rest) < 2 + rest[1]:
            rest += connection.recv(4096)
        return status, rest[2:2 + rest[1]].decode()


class Served(PackageTest):
    """Apps packaged with one option, or none, and run through the native
    launcher on this machine's CPython."""

    @classmethod
    def setUpClass(cls):
        if not fixtures.OPTIONS.launcher:
            raise unittest.SkipTest("needs --launcher, the native launcher (build/release/launcher)")

    def package_app(self, app, *args, wheels=None, name="Web App", quiet=True):
        out = self.scratch / "out"
        command = [sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(app),
                   "--out", str(out), "--launcher", str(self.launcher()), "--name", name, *args]
        if quiet:
            command.append("--quiet")
        if wheels is not None:
            command += ["--wheels", str(wheels)]
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=TIMEOUT, env=dict(os.environ, **fixtures.uv_environment()))
        self.assertPackaged(result)
        return result, out / name

    def browser(self):
        record = self.scratch / "browser.txt"
        script = self.scratch / "browser.sh"
        script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
        script.chmod(0o755)
        return dict(os.environ, BROWSER=str(script)), record

    def start(self, launcher, env):
        out_path = self.scratch / f"{launcher.parent.name}.out"
        with open(out_path, "wb") as out:
            process = subprocess.Popen([str(launcher)], stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, env=env, cwd=self.scratch, start_new_session=True)
        self.addCleanup(stop, process)
        self.assertIsNotNone(fetch_page(time.monotonic() + 120), out_path.read_text(errors="replace"))
        return process, out_path

    def ctrl_c(self, launcher):
        """Ctrl+C at the terminal: the launcher and the app both get SIGINT.
        The launcher dies of it; the app, handed to this process, is waited
        for. Returns the app's exit status."""
        (application,) = launcher_children(launcher)
        os.killpg(launcher.pid, signal.SIGINT)
        launcher.wait(timeout=TIMEOUT)
        _, status = os.waitpid(application, 0)
        return os.waitstatus_to_exitcode(status)

    def assertPortFree(self):
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((HOST, PORT))
        finally:
            probe.close()

    def assertHostChecked(self, paths):
        for path in paths:
            for host in ("evil.example:48132", "127.0.0.1.nip.io:48132", "127.0.0.1"):
                with self.subTest(path=path, host=host):
                    self.assertEqual(request(path, host)[0], 403)

    def assertSecondStarts(self, folder, launcher, env):
        """The same folder opens the running page and closes; a copy names
        the first and fails."""
        env, record = env
        second = subprocess.run([str(launcher)], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                cwd=self.scratch, timeout=TIMEOUT)
        self.assertEqual((second.returncode, second.stdout.decode()), (0, STARTING + STOP_HINT
                                                                       + ALREADY_OPENED))
        copy = self.scratch / "copy" / folder.name
        shutil.copytree(folder, copy, symlinks=True, ignore=shutil.ignore_patterns("data", "input", "output"))
        third = subprocess.run([str(copy / "launcher")], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                               cwd=self.scratch, timeout=TIMEOUT)
        self.assertEqual(third.stderr.decode(), OTHER_FOLDER.format(folder))
        self.assertIn("exit status 1", third.stdout.decode())
        return record

    def packaged_and_started(self, package, source, projects, option, served):
        """The app made into a package of its own, packaged from Debian's
        wheels with `option` (--wsgi or --asgi) and started through the
        launcher; `served` is the Server header and page it must answer
        with. Returns its folder, launcher, browser, process and output."""
        wheels = debian_wheels(self.scratch / f"wheels {package}", projects)
        app = write_app(self.scratch / "src" / package, source)
        result, folder = self.package_app(app, option, f"{package}.web:app", wheels=wheels)
        self.assertEqual(result.stderr, "")
        self.assertShipsOwnName(folder, package)
        launcher = make_runnable(folder, fixtures.OPTIONS.launcher)
        env = self.browser()
        process, out_path = self.start(launcher, env[0])

        self.assertEqual(request(), (200, *served))
        self.assertEqual(json.loads(request(IDENTITY_PATH)[2]), {"app": package, "folder": str(folder)})
        self.assertHostChecked(["/", IDENTITY_PATH, "/save"])
        return folder, launcher, env, process, out_path

    def test_flask_with_waitress(self):
        folder, launcher, env, process, out_path = self.packaged_and_started(
            "flaskapp", FLASK_APP, FLASK_PROJECTS, "--wsgi", ("waitress", "flask 2.2.2"))
        self.assertEqual(request("/save")[2], str(folder / "data" / "saved.txt"))
        self.assertEqual((folder / "data" / "saved.txt").read_text(), "saved by flask")
        record = self.assertSecondStarts(folder, launcher, env)
        # The first start opened the browser too, in a thread of its own.
        deadline = time.monotonic() + TIMEOUT
        while record.read_text().count("\n") < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(record.read_text(), URL + "\n" + URL + "\n")

        self.assertEqual(self.ctrl_c(process), 0)
        self.assertPortFree()
        output = out_path.read_text()
        self.assertNotIn("Traceback", output)
        self.assertTrue(output.endswith("app：服务已停止。\n"), output)

    def test_starlette_with_uvicorn(self):
        folder, launcher, env, process, out_path = self.packaged_and_started(
            "starapp", STARLETTE_APP, STARLETTE_PROJECTS, "--asgi", ("uvicorn", "starlette 0.26.1"))
        self.assertEqual(websocket(f"{HOST}:{PORT}", "hi"), (101, "echo hi"))
        self.assertEqual(websocket("LOCALHOST:48132", "ho"), (101, "echo ho"))
        for host in ("evil.example:48132", "127.0.0.1"):
            with self.subTest(websocket=host):
                self.assertEqual(websocket(host, "hi"), (403, None))
        self.assertEqual(request("/save")[2], str(folder / "data" / "saved.txt"))
        self.assertEqual((folder / "data" / "saved.txt").read_text(), "saved by starlette")
        self.assertSecondStarts(folder, launcher, env)

        self.assertEqual(self.ctrl_c(process), 0)
        self.assertEqual((folder / "data" / "shutdown.txt").read_text(), "port held")
        self.assertPortFree()
        output = out_path.read_text()
        self.assertNotIn("Traceback", output)
        self.assertTrue(output.endswith("app：服务已停止。\n"), output)

    def assertShipsOwnName(self, folder, package):
        tag = f"cpython-3{HOST_MINOR}"
        for path in (f"{package}/web.py", f"{package}/__pycache__/web.{tag}.pyc", "app/__main__.py",
                     f"app/__pycache__/__main__.{tag}.pyc", f"velmaro_serve/__pycache__/run.{tag}.pyc"):
            self.assertTrue((folder / path).is_file(), path)
        self.assertEqual(sorted(path.name for path in (folder / "app").iterdir() if path.is_file()),
                         ["__init__.py", "__main__.py"])

    def test_myservice_with_and_without_wsgi(self):
        source = write_app(self.scratch / "src" / "myservice", MYSERVICE)
        cases = [
            ("--wsgi", ["--wsgi", "myservice.web:application"],
             ["note: --wsgi: waitress is not among the installed dependencies; the standard library's threaded "
              "server serves the app (add waitress for a server made for production)"]),
            ("its own __main__.py", [], []),
        ]
        for what, args, notes in cases:
            with self.subTest(what):
                if not args:
                    (source / "__main__.py").write_text(MYSERVICE_MAIN)
                shutil.rmtree(self.scratch / "out", ignore_errors=True)
                result, folder = self.package_app(source, *args, quiet=False)
                self.assertEqual([line for line in result.stderr.splitlines() if line.startswith("note:")], notes)
                self.assertShipsOwnName(folder, "myservice")
                launcher = make_runnable(folder, fixtures.OPTIONS.launcher)
                process, out_path = self.start(launcher, self.browser()[0])
                self.assertEqual(request()[2], "hello from myservice.helper")
                self.assertEqual(self.ctrl_c(process), 0)
                self.assertNotIn("Traceback", out_path.read_text())
                self.assertPortFree()


def main():
    # --launcher: the native launcher; the runs through it are skipped without it.
    argv = fixtures.options(native_launcher=True)
    fixtures.enter_private_network()
    # The app outlives the launcher that Ctrl+C ends: it is handed to this
    # process, which can then read its exit status.
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
