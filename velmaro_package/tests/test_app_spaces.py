#!/usr/bin/env python3
"""Tests of apps packaged as their authors lay them out: a Space's or a
demo's folder with app.py and requirements.txt at its top, OUT inside a
project folder, the table's ways of serving, the default name, --help,
a Streamlit too old for the library, and the notes on the packager's code.

The layouts and refusals run on a stand-in distribution with stand-in
framework wheels. Gradio and Streamlit come from the package index at the
pins of the corpus (velmaro_package/tests/corpus), and Streamlit 1.50.0,
installed for Windows by the packaging command as a packager's would be,
before the tests leave the network. The Space is then started through the
native launcher on its fixed port in a network namespace of its own, with
the same Gradio pins for this machine (the runtime library's framework
tests' environment under build/frameworks) in place of the Windows wheels,
which cannot load here; so is a Flask demo's folder, from Debian's Flask
and waitress made into wheels, as test_app_web.py makes them.
"""
import ctypes
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent.parent / "velmaro_serve" / "tests"))
sys.path.insert(0, str(HERE.parent.parent / "tests" / "e2e"))
sys.dont_write_bytecode = True

import fixtures  # noqa: E402
sys.path.insert(0, str(fixtures.SOURCE))
from fixtures import SCRIPT, TIMEOUT, PackageTest, make_runnable, make_wheel, snapshot, write_app  # noqa: E402
from fixtures import PR_SET_CHILD_SUBREAPER, ServedTest  # noqa: E402
import service  # noqa: E402
from service import STOPPED, end_group, interrupt_at_terminal, port_free, request, wait_until_served  # noqa: E402
STREAMLIT_OLD = "streamlit==1.50.0"
LAUNCHER = None  # the native launcher, from the command line


def png(width=2, height=2):
    """A small real PNG image, grey."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x80\x80\x80" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# A Space as its author wrote it: a helper module imported by its name, an
# example image read beside app.py and from the current folder, and
# launch() unguarded, with arguments the launcher decides.
SPACE_APP = '''from pathlib import Path

import gradio as gr

import helper

EXAMPLE = Path(__file__).parent / "example.png"


def beside():
    return f"{EXAMPLE.stat().st_size} {__name__} {helper.space_module()}"


with gr.Blocks(title="Space") as demo:
    name = gr.Textbox(label="name")
    greeting = gr.Textbox(label="greeting")
    gr.Button("greet").click(helper.greet, name, greeting, api_name="greet")
    image = gr.Image(type="filepath", label="image")
    size = gr.Textbox(label="size")
    gr.Button("describe").click(helper.describe, image, size, api_name="describe")
    gr.Examples([["example.png"]], inputs=image)
    gr.Button("beside").click(beside, None, size, api_name="beside")

demo.launch(share=True, server_port=7861, max_file_size="5mb")
'''
SPACE_HELPER = '''import os


def greet(name):
    return f"你好，{name}！"


def describe(path):
    return f"{os.path.getsize(path)} bytes"


def space_module():
    """What `import app` gives the Space's own modules: its app.py."""
    import app
    return os.path.basename(app.__file__)
'''
SPACE_CLIENT = '''import sys

from gradio_client import Client, handle_file

client = Client("http://127.0.0.1:48132/", verbose=False)
print(client.predict("世界", api_name="/greet"))
print(client.predict(handle_file(sys.argv[1]), api_name="/describe"))
print(client.predict(api_name="/beside"))
'''


def space(folder, app_py, requirements="gradio\n"):
    """A Space's folder as its author keeps it: app.py, a helper, an
    example image, requirements.txt, a README, and what only the author
    uses (a secret, a virtual environment, an earlier dist/)."""
    write_app(folder, {"app.py": app_py, "helper.py": SPACE_HELPER, "requirements.txt": requirements,
                       "README.md": "---\ntitle: Space\nsdk: gradio\n---\n", ".env": "HF_TOKEN=do-not-ship\n",
                       ".venv/pyvenv.cfg": "home = /usr/bin\n", "examples/more.txt": "more\n"})
    (folder / "example.png").write_bytes(png())
    return folder


def stand_ins(folder, streamlit="1.68.0"):
    """Wheels named as the frameworks, holding only a package of their name."""
    folder.mkdir(exist_ok=True)
    for name, version in (("gradio", "6.33.1"), ("streamlit", streamlit), ("uvicorn", "0.30.0")):
        make_wheel(folder, name, {f"{name}/__init__.py": ""}, version=version)
    return folder


class Layouts(PackageTest):
    """What ships, where, and what the folder's app/__main__.py serves."""

    def package_in(self, cwd, *args, name=None):
        """The command run in `cwd`, with --app . and a relative --out."""
        command = [sys.executable, str(SCRIPT), "--python", str(self.embed), "--launcher", str(self.launcher()),
                   "--app", ".", "--out", "dist", *args]
        if name is not None:
            command += ["--name", name]
        environment = dict(os.environ, XDG_CACHE_HOME=str(self.cache_home()), **fixtures.uv_environment())
        return fixtures.without_progress(subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                                        capture_output=True, text=True, timeout=TIMEOUT,
                                                        env=environment))

    def test_a_space_each_way(self):
        wheels = stand_ins(self.scratch / "wheels-stand-in")
        wsgi_app = "def app(environ, start_response):\n    return []\n"
        cases = [
            # what, app.py, options, what app/__main__.py serves
            ("--gradio", SPACE_APP, ["--gradio", "app:demo"],
             "velmaro_serve.serve('app.py:demo', interface='gradio', name='myspace')"),
            ("--streamlit", "import streamlit\n", ["--streamlit", "app.py"],
             "velmaro_serve.serve('app.py', interface='streamlit', name='myspace')"),
            ("--wsgi", wsgi_app, ["--wsgi", "app:app"],
             "velmaro_serve.serve('app.py:app', interface='wsgi', name='myspace')"),
            ("--asgi", "async def app(scope, receive, send):\n    pass\n", ["--asgi", "app:app"],
             "velmaro_serve.serve('app.py:app', interface='asgi', name='myspace')"),
        ]
        for index, (what, app_py, args, served) in enumerate(cases):
            with self.subTest(what):
                folder = space(self.scratch / str(index) / "myspace", app_py, "gradio\nstreamlit\nuvicorn\n")
                # An earlier result in dist/, as the author's own runs leave it.
                write_app(folder / "dist" / "old", {"stale.txt": "old"})
                before = snapshot(folder)
                result = self.package_in(folder, *args, "--wheels", str(wheels))
                self.assertPackaged(result)
                notes = [line for line in result.stderr.splitlines() if line.startswith("note:")]
                self.assertEqual(notes[:2], [
                    f"note: --app .: installing the dependencies that {Path('requirements.txt')} names, as no "
                    "--requirements is given",
                    "note: --app .: left out .env, .venv/ (hidden, a virtual environment, node_modules or an "
                    "earlier result of this command); pass --include PATH for any that the app reads"])
                if what == "--gradio":
                    # Told to the packager here, and never to the end user.
                    self.assertEqual(notes[2], "note: --gradio app:demo: launch() in app.py is given server_port, "
                                               "share, which the launcher decides or Gradio's mounting does not "
                                               "take; they are ignored, and the end user is not told")
                made = folder / "dist" / "myspace"  # named after the folder
                self.assertEqual(sorted(path.name for path in made.iterdir()), [
                    "README.md", "__pycache__", "app", "app.py", "example.png", "examples", "helper.py",
                    "launcher.exe", "requirements.txt", "runtime", "velmaro_serve"])
                self.assertEqual((made / "example.png").read_bytes(), png())
                self.assertEqual((made / "app.py").read_text(), app_py)
                self.assertIn(served, (made / "app" / "__main__.py").read_text())
                self.assertEqual(sorted(path.name for path in (made / "app").iterdir() if path.is_file()),
                                 ["__init__.py", "__main__.py"])
                site_packages = made / "runtime" / "Lib" / "site-packages"
                self.assertEqual(sorted(path.name.split("-")[0] for path in site_packages.glob("*.dist-info")),
                                 ["gradio", "streamlit", "uvicorn"])
                # The folder itself is as it was, but for dist/, where the results are.
                after = snapshot(folder)
                self.assertEqual({path: kind for path, kind in after.items() if not path.startswith("dist")},
                                 {path: kind for path, kind in before.items() if not path.startswith("dist")})

    def test_refusals(self):
        wheels = stand_ins(self.scratch / "wheels-stand-in")
        taken = space(self.scratch / "taken" / "myspace", SPACE_APP)
        write_app(taken / "data", {"rows.csv": "a\n"})
        runtime = space(self.scratch / "runtime" / "myspace", SPACE_APP)
        write_app(runtime, {"runtime.py": ""})
        nothing = space(self.scratch / "nothing" / "myspace", SPACE_APP)
        self.assertEachRefused([
            ("a folder of the name of the program folder's data", taken, ["--gradio", "app:demo", "--quiet"],
             f"--app {taken}: data would ship at the top of the program folder, which holds one of that name "
             "already; rename it"),
            ("a module of the name of the program folder's runtime", runtime, ["--gradio", "app:demo", "--quiet"],
             f"--app {runtime}: the project's runtime.py would be imported as 'runtime', which the program folder "
             "holds already; rename it"),
            ("a NAME that app.py does not define", nothing,
             ["--gradio", "app:blocks", "--wheels", str(wheels), "--quiet"],
             f"--gradio app:blocks: app ({nothing / 'app.py'}) does not define blocks at its top level, where the "
             "runtime library looks for it"),
        ], self.scratch / "out")

    def test_a_served_space_imports_its_app_py(self):
        """The runtime library's side: app.py:NAME is the Space's own file,
        imported as the module app in place of the package app that
        started it, with its own __file__ and its helper's imports."""
        folder = self.scratch / "program"
        write_app(folder, {"app/__init__.py": "", "helper.py": SPACE_HELPER,
                           "app.py": "import helper\n\nseen = (__name__, __file__, helper.space_module())\n"})
        shutil.copytree(fixtures.SOURCE / "velmaro_serve", folder / "velmaro_serve",
                        ignore=shutil.ignore_patterns("tests", "__pycache__"))
        probe = ("import sys\nimport app\nfrom velmaro_serve import run\n"
                 "print(run.load('app.py:seen', sys.argv[1]))\nprint(sys.modules['app'].__file__)\n")
        done = subprocess.run([sys.executable, "-c", probe, str(folder)], cwd=folder, capture_output=True,
                              text=True, timeout=TIMEOUT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            str(("app", str(folder / "app.py"), "app.py")), str(folder / "app.py")])

    def test_an_earlier_result_elsewhere_is_left_out(self):
        """A Space packaged into dist/, then into an OUT outside it: the
        first run's dist/ (a program folder and its zip) does not ship."""
        wheels = stand_ins(self.scratch / "wheels-stand-in")
        folder = space(self.scratch / "earlier" / "myspace", SPACE_APP, "gradio\nuvicorn\n")
        self.assertPackaged(self.package_in(folder, "--gradio", "app:demo", "--wheels", str(wheels)))
        self.assertTrue((folder / "dist" / "myspace" / "launcher.exe").is_file())
        out = self.scratch / "elsewhere"
        result = fixtures.without_progress(subprocess.run(
            [sys.executable, str(SCRIPT), "--python", str(self.embed), "--launcher", str(self.launcher()), "--app", ".",
             "--out", str(out), "--gradio", "app:demo", "--wheels", str(wheels)], cwd=folder,
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
            env=dict(os.environ, XDG_CACHE_HOME=str(self.cache_home()), **fixtures.uv_environment())))
        self.assertPackaged(result)
        self.assertIn("note: --app .: left out .env, .venv/, dist/ (hidden, a virtual environment, node_modules or "
                      "an earlier result of this command)", result.stderr)
        self.assertFalse((out / "myspace" / "dist").exists())
        with zipfile.ZipFile(out / "myspace.zip") as archive:
            self.assertEqual([name for name in archive.namelist() if name.startswith("myspace/dist")], [])

    def test_out_inside(self):
        project = write_app(self.scratch / "proj", {"web.py": "app = 1\n", "pkg/__init__.py": "app = 1\n",
                                                    "notes/readme.txt": "notes\n"})
        package = write_app(self.scratch / "mypkg", {"__init__.py": "", "web.py": "app = 1\n"})
        cases = [
            # what, --app, --out, the line (None: packaged, OUT left out)
            ("OUT at a project's top", project, project / "dist", None),
            ("OUT below a folder of the project", project, project / "notes" / "dist", None),
            ("OUT inside a package of the project", project, project / "pkg" / "dist",
             f"--out {project / 'pkg' / 'dist'} is inside {project / 'pkg'}, a package of --app {project} that "
             "ships: it would be copied into itself; choose an OUT outside it"),
            ("OUT inside the package", package, package / "dist",
             f"--out {package / 'dist'} is inside --app {package}: the app would be copied into itself; choose an "
             "OUT outside it"),
            ("OUT is the project", project, project,
             f"--out {project} is inside --app {project}: the app would be copied into itself; choose an OUT "
             "outside it"),
        ]
        for what, app, out, line in cases:
            with self.subTest(what):
                before = snapshot(app)
                result = self.package("--wsgi", "web:app" if app == project else "mypkg.web:app", app=app, out=out)
                if line is not None:
                    self.assertEqual((result.returncode, result.stderr), (1, f"package: {line}\n"))
                    self.assertEqual(snapshot(app), before)
                    continue
                self.assertPackaged(result)
                # Again, where OUT holds the first run's results.
                again = self.package("--wsgi", "web:app", "--force", app=app, out=out)
                self.assertPackaged(again)
                for run in (result, again):
                    # OUT is neither copied nor named among what is left out.
                    self.assertIn(f"note: --app {app}: left out notes/, which are neither", run.stderr)
                made = out / app.name
                self.assertEqual(sorted(path.name for path in made.iterdir()), [
                    "__pycache__", "app", "launcher.exe", "pkg", "runtime", "velmaro_serve", "web.py"])
                shutil.rmtree(out)
                self.assertEqual(snapshot(app), before)

    def test_a_streamlit_folder_with_out_inside(self):
        """A Streamlit script's folder ships whole, as its package, but for OUT."""
        dash = write_app(self.scratch / "dash", {"streamlit_app.py": "import streamlit\n", "data/rows.csv": "a\n"})
        result = self.package("--streamlit", "streamlit_app.py", "--wheels", str(stand_ins(self.scratch / "w")),
                              app=dash, out=dash / "data" / "dist")
        self.assertPackaged(result)
        made = dash / "data" / "dist" / "dash"
        self.assertEqual(sorted(path.relative_to(made / "dash").as_posix() for path in (made / "dash").rglob("*")
                                if "__pycache__" not in path.parts),
                         ["data", "data/rows.csv", "streamlit_app.py"])

    def test_the_table_and_the_default_name(self):
        wheels = stand_ins(self.scratch / "wheels-stand-in")
        cases = [
            # what, pyproject.toml, --name, the folder made, what app/__main__.py serves
            ("the table's gradio", '[tool.velmaro-package]\ngradio = "app:demo"\n', None, "tabled",
             "velmaro_serve.serve('app.py:demo', interface='gradio', name='tabled')"),
            ("the table's streamlit", '[tool.velmaro-package]\nstreamlit = "app.py"\nname = "Board"\n', None,
             "Board", "velmaro_serve.serve('app.py', interface='streamlit', name='tabled')"),
            ("--name over the table's", '[tool.velmaro-package]\nstreamlit = "app.py"\nname = "Board"\n', "Given",
             "Given", "velmaro_serve.serve('app.py', interface='streamlit', name='tabled')"),
        ]
        for index, (what, toml, name, made, served) in enumerate(cases):
            with self.subTest(what):
                folder = space(self.scratch / str(index) / "tabled", SPACE_APP.replace("demo.launch(", "print("),
                               "gradio\nstreamlit\nuvicorn\n")
                (folder / "pyproject.toml").write_text(toml)
                result = self.package_in(folder, "--wheels", str(wheels), "--quiet", name=name)
                self.assertPackaged(result)
                self.assertEqual(sorted(os.listdir(folder / "dist")), [made, f"{made}.zip"])
                self.assertIn(served, (folder / "dist" / made / "app" / "__main__.py").read_text())

    def test_help_names_every_way(self):
        done = subprocess.run([sys.executable, str(SCRIPT), "--help"], capture_output=True, text=True,
                              timeout=TIMEOUT, env=dict(os.environ, COLUMNS="500"))
        app_help = next(line for line in done.stdout.splitlines() if line.strip().startswith("--app APP"))
        self.assertIn("--wsgi, --asgi, --gradio, --streamlit or --nicegui", app_help)
        self.assertIn("app.py at its top", app_help)

    def test_streamlit_too_old(self):
        """Refused in one line naming both versions, before uvicorn's absence is told."""
        wheels = self.scratch / "old"
        wheels.mkdir()
        make_wheel(wheels, "streamlit", {"streamlit/__init__.py": ""}, version="1.67.1")
        dash = write_app(self.scratch / "dash", {"streamlit_app.py": "import streamlit\n"})
        self.assertEachRefused([
            ("streamlit 1.67.1", dash, ["--streamlit", "streamlit_app.py", "--wheels", str(wheels)],
             "--streamlit: the installed streamlit is 1.67.1, and the runtime library serves Streamlit 1.68.0 or "
             "later; require streamlit>=1.68.0 in --requirements"),
        ], self.scratch / "out")


# A Flask demo as its author runs it with `python app.py`: its helper, and
# the image read both beside app.py and from the current folder.
FLASK_SPACE = '''from pathlib import Path

import flask

import helper

app = flask.Flask(__name__)
HERE = Path(__file__).parent


@app.get("/")
def index():
    with open("example.png", "rb") as here:
        start = here.read(4)
    return f"{helper.greet('世界')} {(HERE / 'example.png').stat().st_size} {start!r} {helper.space_module()}"


if __name__ == "__main__":
    app.run(port=5000)
'''


class FlaskSpace(ServedTest):
    """A Flask demo's folder, packaged with --app . --wsgi app:app and
    started through the native launcher (Debian's Flask and waitress, made
    into wheels)."""

    def test_a_flask_space(self):
        wheels = fixtures.debian_wheels(self.scratch / "flask wheels", fixtures.FLASK_PROJECTS)
        # Debian's metadata does not name every dependency: all are listed.
        folder = space(self.scratch / "flaskspace", FLASK_SPACE, "\n".join(fixtures.FLASK_PROJECTS) + "\n")
        result = subprocess.run([sys.executable, str(SCRIPT), "--python", str(self.embed), "--launcher",
                                 str(self.launcher()), "--app", ".", "--out", "dist", "--wsgi", "app:app",
                                 "--wheels", str(wheels), "--quiet"], cwd=folder, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=TIMEOUT,
                                env=dict(os.environ, **fixtures.uv_environment()))
        self.assertPackaged(result)
        made = folder / "dist" / "flaskspace"
        process, out_path = self.start(make_runnable(made, fixtures.OPTIONS.launcher), self.browser()[0])
        size = len(png())
        self.assertEqual(fixtures.request(), (200, "waitress", f"你好，世界！ {size} {png()[:4]!r} app.py"))
        self.assertEqual(self.ctrl_c(process), 0)
        self.assertNotIn("Traceback", out_path.read_text())


class DefaultName(unittest.TestCase):
    """The program folder's name when --name is not given."""

    def test_cases(self):
        from velmaro_package.app import project
        scratch = Path(tempfile.mkdtemp(prefix="default-name-"))
        self.addCleanup(shutil.rmtree, scratch)
        folder = scratch / "my tool"
        folder.mkdir()
        (scratch / "linked").symlink_to(folder)
        cases = [
            # what, --app, pyproject.toml as read, the name
            ("no pyproject.toml", folder, None, "my tool"),
            ("given through a link", scratch / "linked", None, "my tool"),
            ("given relative to here", Path(os.path.relpath(folder)), None, "my tool"),
            ("a table without [project]", folder, project.Pyproject(False, "", (), {"wsgi": "web:app"}), "my tool"),
            ("[project]'s name", folder, project.Pyproject(True, "tool-x", (), {}), "tool-x"),
            ("the table's name first", folder, project.Pyproject(True, "tool-x", (), {"name": "Tool X"}), "Tool X"),
        ]
        for what, app, pyproject, name in cases:
            with self.subTest(what):
                self.assertEqual(project.default_name(app, pyproject), name)


# Made in main(), before the tests leave the network: the Gradio and
# Streamlit Spaces packaged with their dependencies for Windows from the
# index, the Streamlit 1.50 app's packaging, and the Python of each
# framework's pins for this machine; or why not.
MADE = {}


STREAMLIT_SPACE = '''import os
from pathlib import Path

import streamlit as st

import helper

st.title("Space")
name = st.text_input("name", key="name")
beside = (Path(__file__).parent / "example.png").stat().st_size
st.write(f"{helper.greet(name)} {beside} {os.path.getsize('example.png')}")
'''


def package_from_the_index(scratch):
    """The Spaces and the old Streamlit app packaged, as a packager does,
    from the package index; what each run of the command gave."""
    embed = fixtures.make_embed(scratch / f"python-{service.TARGET_VERSION}.9-embed-amd64.zip")
    launcher = scratch / "launcher.exe"
    launcher.write_bytes(b"MZ stand-in launcher")
    environment = dict(os.environ, PIP_CACHE_DIR=str(service.PIP_CACHE), **fixtures.uv_environment())
    base = [sys.executable, str(SCRIPT), "--python", str(embed), "--launcher", str(launcher)]
    # Each Space's requirements.txt holds the corpus's pins; the command finds it.
    for framework, app_py, option in (("gradio", SPACE_APP, ["--gradio", "app:demo"]),
                                      ("streamlit", STREAMLIT_SPACE, ["--streamlit", "app.py"])):
        folder = space(scratch / framework / "myspace", app_py, service.REQUIREMENTS[framework].read_text())
        MADE[f"{framework} space"] = folder, subprocess.run(
            [*base, "--app", ".", "--out", "dist", *option], cwd=folder, stdin=subprocess.DEVNULL,
            capture_output=True, text=True, env=environment)
    dash = write_app(scratch / "dash", {"streamlit_app.py": "import streamlit as st\n\nst.title('old')\n",
                                        "requirements.txt": STREAMLIT_OLD + "\n"})
    (scratch / "dash-out").mkdir()
    MADE["old streamlit"] = subprocess.run([*base, "--app", str(dash), "--out", str(scratch / "dash-out"),
                                            "--streamlit", "streamlit_app.py", "--requirements",
                                            str(dash / "requirements.txt")],
                                           stdin=subprocess.DEVNULL, capture_output=True, text=True, env=environment)


class FromTheIndex(unittest.TestCase):
    """Real frameworks, as a packager installs them."""

    def need(self, what):
        found = MADE.get(what)
        if isinstance(found, str):
            # Without the index: a skip, or in CI, where it is reached, a failure.
            if os.environ.get("CI"):
                self.fail(found)
            self.skipTest(found)
        return found

    def test_streamlit_150_refused(self):
        result = self.need("old streamlit")
        self.assertEqual((result.returncode, result.stdout, fixtures.without_progress(result).stderr), (
            1, "", "package: --streamlit: the installed streamlit is 1.50.0, and the runtime library serves "
                   "Streamlit 1.68.0 or later; require streamlit>=1.68.0 in --requirements\n"))

    def started(self, framework):
        """The framework's Space, packaged, with the same pins for this
        machine in place of the Windows wheels, started by the native
        launcher once it serves; its folder, the launcher's process and
        its output's file."""
        if LAUNCHER is None:
            self.skipTest("needs --launcher, the native launcher (build/native/launcher)")
        source, result = self.need(f"{framework} space")
        self.assertEqual(result.returncode, 0, result.stderr)
        scratch = Path(tempfile.mkdtemp(prefix="space-"))
        self.addCleanup(shutil.rmtree, scratch)
        folder = scratch / "myspace"
        shutil.copytree(source / "dist" / "myspace", folder, symlinks=True)
        site_packages = folder / "runtime" / "Lib" / "site-packages"
        shutil.rmtree(site_packages)
        site_packages.symlink_to(next((service.VENVS / framework / "lib").glob("python3.*/site-packages")))
        launcher = make_runnable(folder, LAUNCHER)
        log = scratch / "launcher.out"
        with open(log, "wb") as out:
            process = subprocess.Popen([str(launcher)], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                       cwd=scratch, env=dict(os.environ, BROWSER="true"), start_new_session=True)
        self.addCleanup(end_group, process)
        wait_until_served(process, "the Space", TIMEOUT)
        self.assertIsNone(process.poll(), log.read_text(errors="replace"))
        return result, process, log

    def client(self, framework, script, *arguments):
        """What the client script, run on the framework's Python, prints."""
        path = Path(tempfile.mkdtemp(prefix="space-client-")) / "client.py"
        self.addCleanup(shutil.rmtree, path.parent)
        path.write_text(script, encoding="utf-8")
        done = subprocess.run([str(self.need(f"{framework} python")), str(path), *arguments], capture_output=True,
                              text=True, timeout=TIMEOUT, stdin=subprocess.DEVNULL,
                              env=dict(os.environ, PYTHONIOENCODING="utf-8"))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.splitlines()

    def assertStopped(self, process, log):
        """Ctrl+C at the terminal: the launcher and the app both get
        SIGINT; the app ends with 0, and the output it left."""
        status, output = interrupt_at_terminal(process, log)
        self.assertEqual(status, 0)
        self.assertTrue(output.endswith(STOPPED), output[-2000:])
        self.assertNotIn("Traceback", output)
        self.assertTrue(port_free())
        return output

    def test_a_gradio_space(self):
        result, process, log = self.started("gradio")
        self.assertIn("note: --gradio app:demo: launch() in app.py is given server_port, share", result.stderr)
        status, page = request("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(b'"title":"Space"' in page and b"<gradio-app" in page, page[:300])
        example = Path(MADE["gradio space"][0]) / "example.png"
        size = len(png())
        self.assertEqual(self.client("gradio", SPACE_CLIENT, str(example)),
                         ["你好，世界！", f"{size} bytes", f"{size} app app.py"])
        output = self.assertStopped(process, log)
        # The end user reads nothing of the packager's launch() arguments.
        self.assertNotIn("launch()", output)

    def test_a_streamlit_space(self):
        _, process, log = self.started("streamlit")
        status, page = request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b'<div id="root"></div>', page)
        # The page's own stream: the script runs, then a widget's change reaches it.
        size = len(png())
        self.assertEqual(self.client("streamlit", service.STREAMLIT_CLIENT, "世界"),
                         [f"你好，！ {size} {size}", f"你好，世界！ {size} {size}"])
        self.assertStopped(process, log)


def main():
    global LAUNCHER
    # --launcher: the native launcher, to start packaged folders with.
    rest = fixtures.options(native_launcher=True)[1:]
    LAUNCHER = fixtures.OPTIONS.launcher
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    scratch = Path(tempfile.mkdtemp(prefix="spaces-"))
    try:
        for framework in ("gradio", "streamlit"):
            MADE[f"{framework} python"] = service.environment(framework)
        missing = [found for found in MADE.values() if isinstance(found, str)]
        if missing:
            for what in ("gradio space", "streamlit space", "old streamlit"):
                MADE[what] = missing[0]
        else:
            package_from_the_index(scratch)
        fixtures.enter_private_network()
        run = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(0 if run.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
