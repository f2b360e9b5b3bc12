#!/usr/bin/env python3
"""Tests of Gradio Blocks, Streamlit scripts and NiceGUI apps served by
the runtime library, as their authors wrote them.

Each framework is installed at a pinned version from the package index into
a virtual environment of its own under build/ (pip's cache beside it), for
this machine's Python: the same versions that the packaging command puts in
a Windows folder, which cannot load here. NiceGUI is tested at the lowest
and the newest version that the docs name. Each application runs as the
launcher runs it (python -m app with the six options, the library beside
it) on the launcher's port, in a network namespace with only loopback, and
with an audit hook that writes down every name looked up and every address
connected to outside loopback: a call home fails there, and is seen. Pages
are used as a person uses them, in Debian's headless Chromium driven
through its DevTools protocol; then the program folder is listed again:
only its data folder has changed, and the console holds no request lines.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
sys.path.insert(0, str(SOURCE / "velmaro_package" / "tests"))
sys.dont_write_bytecode = True
from service import (HOST, PIP_CACHE, PORT, REQUIREMENTS, STOPPED, STREAMLIT_CLIENT, TARGET_PLATFORM,  # noqa: E402
                     TARGET_VERSION, URL, VENVS, copy_library, end_group, environment, interrupt_at_terminal,
                     port_free, raw_exchange, request, wait_for, wait_until_served)
from cross_site import malformed_posts  # noqa: E402
import devtools  # noqa: E402

LAUNCHER = None  # the native launcher, from the command line
PR_SET_CHILD_SUBREAPER = 36

TIMEOUT = 120  # seconds: a guard against a run that hangs, never reached when it works
EVIL = {"Origin": "http://evil.example", "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors",
        "Sec-Fetch-Dest": "empty"}
# A line that a server writes for each request it answers, in any of the
# servers' formats: "GET /path HTTP/1.1" with its quotes.
REQUEST_LINE = re.compile(r'"(GET|HEAD|POST|PUT|PATCH|DELETE|OPTIONS) \S* HTTP/\d')

# Every name looked up, and every address connected to, outside loopback,
# written to FIXTURE_NETWORK_LOG: loaded by the application's interpreter
# before anything else through PYTHONPATH.
SITECUSTOMIZE = '''import ipaddress
import os
import sys

_LOG = os.environ.get("FIXTURE_NETWORK_LOG")


def _loopback(host):
    if host in (None, "", "localhost"):
        return True
    try:
        return ipaddress.ip_address(str(host).split("%")[0]).is_loopback
    except ValueError:
        return False


def _hook(event, args):
    if event in ("socket.getaddrinfo", "socket.gethostbyname", "socket.gethostbyname_ex"):
        host = args[0]
    elif event in ("socket.connect", "socket.sendto") and isinstance(args[1], tuple):
        host = args[1][0]
    else:
        return
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    if not _loopback(host):
        with open(_LOG, "a") as log:
            log.write(f"{event} {host}\\n")


if _LOG:
    sys.addaudithook(_hook)
'''

GRADIO_MAIN = '''import velmaro_serve

velmaro_serve.serve("demo.ui:demo", interface="gradio", name="demo")
'''
# A demo as its author wrote it: launch() unguarded at the top level, with
# arguments of its own.
GRADIO_DEMO = '''import time

import gradio as gr


def greet(name):
    return f"你好，{name}！"


def describe(path):
    with open(path, "rb") as upload:
        return f"{len(upload.read())} {path}"


def count(up_to):
    for number in range(int(up_to)):
        time.sleep(0.1)
        yield str(number)


with gr.Blocks(title="Demo") as demo:
    name = gr.Textbox(label="name")
    greeting = gr.Textbox(label="greeting")
    gr.Button("greet").click(greet, name, greeting, api_name="greet")
    upload = gr.File(label="file", type="filepath")
    described = gr.Textbox(label="described")
    upload.upload(describe, upload, described, api_name="describe")
    counted = gr.Textbox(label="counted")
    gr.Button("count").click(count, name, counted, api_name="count")

not_blocks = greet

demo.launch(share=True, server_port=7861, inbrowser=True, max_file_size="5mb")
'''
# A gr.Interface with its Flag button and cached examples, both of which
# Gradio writes in a folder .gradio of the current folder by default.
GRADIO_FLAGGER = '''import gradio as gr


def shout(text):
    return text.upper() + "!"


demo = gr.Interface(shout, gr.Textbox(label="text"), gr.Textbox(label="shouted"), examples=[["example"]],
                    cache_examples=True, title="Shouter")

demo.launch(server_port=7861)
'''
# An author who asks for analytics in every constructor: Gradio would check
# its latest version on the index while each is made, whatever the
# environment says.
GRADIO_ANALYTICS = '''import gradio as gr


def echo(text):
    return text


with gr.Blocks(analytics_enabled=True) as demo:
    gr.Textbox(label="text")
interface = gr.Interface(echo, "text", "text", analytics_enabled=True)
chat = gr.ChatInterface(lambda message, history: message, analytics_enabled=True)
interface_default = gr.Interface(echo, "text", "text")
'''
STREAMLIT_MAIN = '''import velmaro_serve

velmaro_serve.serve("dash/streamlit_app.py", interface="streamlit", name="dash")
'''
# A Streamlit that takes no options the way the library sets them.
STREAMLIT_IGNORES_OPTIONS = '''from streamlit.web import bootstrap

import velmaro_serve

bootstrap.load_config_options = lambda flag_options: None
velmaro_serve.serve("dash/streamlit_app.py", interface="streamlit", name="dash")
'''
STREAMLIT_SCRIPT = '''import json
import os

import streamlit as st

st.title("Dashboard")
name = st.text_input("name", key="name")
st.write(f"hello {name}")
options = ("server.headless", "browser.gatherUsageStats", "server.fileWatcherType", "global.developmentMode")
with open(os.path.join(os.environ["VELMARO_DATA_DIR"], "runs.jsonl"), "a", encoding="utf-8") as runs:
    runs.write(json.dumps({"name": name, "options": {option: st.get_option(option) for option in options}}) + "\\n")
'''
NICEGUI_MAIN = '''import velmaro_serve

velmaro_serve.serve("gui.main", interface="nicegui", name="gui")
'''
# NiceGUI's usual app: elements at the top of the module, ui.run() at the
# bottom, unguarded, asking for its own port, a reload and a browser; each
# press is kept in NiceGUI's general storage and in the data folder.
NICEGUI_SCRIPT = '''import os

from nicegui import app, ui

label = ui.label("not pressed")


def press():
    count = app.storage.general.get("presses", 0) + 1
    app.storage.general["presses"] = count
    label.set_text(f"pressed {count}")
    with open(os.path.join(os.environ["VELMARO_DATA_DIR"], "presses.txt"), "a") as presses:
        presses.write("pressed\\n")


ui.button("press", on_click=press)
ui.button("quit", on_click=app.shutdown)

ui.run(title="Presser", port=8080, reload=True, show=True)
'''
# A page function, and ui.run() guarded as NiceGUI's guide writes it, with a
# storage_secret, which NiceGUI's user storage needs: kept.
NICEGUI_PAGES = '''import os

from nicegui import app, ui


@ui.page("/")
def index():
    label = ui.label("not pressed")

    def press():
        count = app.storage.user.get("presses", 0) + 1
        app.storage.user["presses"] = count
        label.set_text(f"pressed {count}")
        with open(os.path.join(os.environ["VELMARO_DATA_DIR"], "presses.txt"), "a") as presses:
            presses.write("pressed\\n")

    ui.button("press", on_click=press)


if __name__ in {"__main__", "__mp_main__"}:
    ui.run(title="Presser", port=8080, storage_secret="the author's secret", on_air=True)
'''
# A root page function given to ui.run(), from NiceGUI 3.0 on.
NICEGUI_ROOT = '''import os

from nicegui import app, ui


def root():
    label = ui.label("not pressed")

    def press():
        count = app.storage.general.get("presses", 0) + 1
        app.storage.general["presses"] = count
        label.set_text(f"pressed {count}")
        with open(os.path.join(os.environ["VELMARO_DATA_DIR"], "presses.txt"), "a") as presses:
            presses.write("pressed\\n")

    ui.button("press", on_click=press)


ui.run(root, title="Presser", port=8080)
'''
GRADIO_CLIENT = '''import sys

from gradio_client import Client, handle_file

client = Client("http://127.0.0.1:48132/", verbose=False)
print(client.predict("世界", api_name="/greet"))
print(client.predict(handle_file(sys.argv[1]), api_name="/describe"))
# A generator, streamed through the queue: every value it gave.
job = client.submit("3", api_name="/count")
job.result()
print(" ".join(job.outputs()))
'''


# Made in main(), before the tests leave the network: each framework's
# Python, and the folder of its Windows wheels; or why there is none.
PYTHONS = {}
PACKAGED = {}  # each framework's program folder, or why it could not be packaged


def package_from_the_index(framework, scratch):
    """The app packaged for Windows by the packaging command, its
    dependencies from the package index, as a packager does: (the program
    folder, None), or (None, why not)."""
    import fixtures
    _, package, files, option, _ = next(case for case in ThroughTheLauncher.CASES if case[0] == framework)
    app = scratch / framework / package
    app.mkdir(parents=True)
    for name, text in files.items():
        (app / name).write_text(text, encoding="utf-8")
    launcher = scratch / "launcher.exe"
    launcher.write_bytes(b"MZ stand-in launcher")
    embed = fixtures.make_embed(scratch / framework / f"python-{TARGET_VERSION}.9-embed-amd64.zip")
    out = scratch / framework / "out"
    made = subprocess.run([sys.executable, str(SOURCE / "scripts" / "package"), "--python", str(embed), "--app",
                           str(app), "--out", str(out), "--name", f"{framework} 程序", "--launcher", str(launcher),
                           "--requirements", str(REQUIREMENTS[framework]), "--quiet", *option],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=dict(os.environ, PIP_CACHE_DIR=str(PIP_CACHE), **fixtures.uv_environment()))
    if made.returncode != 0:
        return None, made.stderr
    return out / f"{framework} 程序", None


# The folders that the launcher and the library make at the start.
WORKING_FOLDERS = ("input", "output", "data")


def outside_data(folder):
    """What the program folder holds outside its data folder: each path,
    with its kind, and for a file its size and time of change (links are
    not followed)."""
    found = {}
    for root, folders, files in os.walk(folder):
        here = Path(root)
        if here == folder and "data" in folders:
            folders.remove("data")
        for name in folders + files:
            status = (here / name).lstat()
            kind = "folder" if name in folders else "file"
            found[str((here / name).relative_to(folder))] = (
                (kind,) if kind == "folder" else (kind, status.st_size, status.st_mtime_ns))
    return found


def chromium(test):
    """Debian's headless Chromium for the test, ended with it."""
    executable = devtools.find()
    if executable is None:
        if os.environ.get("CI"):
            test.fail("no chromium: run scripts/install-deps")
        test.skipTest("no chromium: run scripts/install-deps")
    profile = Path(tempfile.mkdtemp(prefix="chromium-"))
    test.addCleanup(shutil.rmtree, profile, ignore_errors=True)
    found = devtools.Chromium(executable, profile)
    test.addCleanup(found.end)
    return found


class Checks(unittest.TestCase):
    def assertOnlyDataChanged(self, folder, before):
        """Nothing in the program folder changed but its data folder (and the
        working folders, made at the start)."""
        after = outside_data(folder)
        for name in WORKING_FOLDERS:
            if name not in before:
                after.pop(name, None)
        changed = {path: (before.get(path), after.get(path)) for path in set(before) | set(after)
                   if before.get(path) != after.get(path)}
        self.assertEqual(changed, {}, "written in the program folder outside its data folder")

    def assertQuiet(self, log):
        """The console holds no request lines, and no server's notes."""
        self.assertIsNone(REQUEST_LINE.search(log), log)
        self.assertNotIn("INFO:", log)


def press_twice(page):
    """Presses the NiceGUI app's button twice, each press answered through
    its websocket."""
    for count in (1, 2):
        page.click("button", "press")
        page.wait_for(f"document.body.innerText.includes('pressed {count}')", f"the answer to press {count}")


class Framework(Checks):
    """A program folder with the framework's application, started as the
    launcher starts it."""

    framework = ""
    package, files, main = "", {}, ""

    @classmethod
    def setUpClass(cls):
        found = PYTHONS[cls.framework]
        if isinstance(found, str):
            # Without the index: a skip, or in CI, where it is reached, a failure.
            if os.environ.get("CI"):
                raise AssertionError(found)
            raise unittest.SkipTest(found)
        cls.python = found

    def setUp(self):
        self.assertTrue(port_free(), "something holds 127.0.0.1:48132")
        self.scratch = Path(tempfile.mkdtemp(prefix=f"serve-{self.framework}-"))
        self.addCleanup(shutil.rmtree, self.scratch)
        (self.scratch / "hook").mkdir()
        (self.scratch / "hook" / "sitecustomize.py").write_text(SITECUSTOMIZE)
        self.network_log = self.scratch / "network.log"
        self.folder = self.program_folder("程序")

    def program_folder(self, name):
        folder = self.scratch / name
        (folder / "app").mkdir(parents=True)
        (folder / "app" / "__init__.py").write_text("")
        (folder / "app" / "__main__.py").write_text(self.main)
        (folder / self.package).mkdir()
        for file_name, text in self.files.items():
            (folder / self.package / file_name).write_text(text, encoding="utf-8")
        copy_library(folder)
        return folder

    def start(self, folder, *extra):
        environment_ = dict(os.environ, PYTHONPATH=str(self.scratch / "hook"),
                            FIXTURE_NETWORK_LOG=str(self.network_log), PYTHONIOENCODING="utf-8",
                            PYTHONDONTWRITEBYTECODE="1", BROWSER="true")
        out = open(self.scratch / f"{folder.name}-{len(list(self.scratch.glob('*.out')))}.out", "wb")
        self.addCleanup(out.close)
        process = subprocess.Popen(
            [str(self.python), "-m", "app", "--host", HOST, "--port", str(PORT), "--input", "input",
             "--output", "output", "--data", "data", *extra],
            cwd=folder, env=environment_, stdin=subprocess.DEVNULL, stdout=out, stderr=out, start_new_session=True)
        process.log = Path(out.name)
        self.addCleanup(end_group, process)
        return process

    def serving(self, process):
        wait_until_served(process, f"{self.framework} to serve", TIMEOUT)
        self.assertIsNone(process.returncode, process.log.read_text(errors="replace"))

    def stop(self, process):
        """Ctrl+C: the status, and what the run printed."""
        os.kill(process.pid, signal.SIGINT)
        process.wait(timeout=TIMEOUT)
        return process.returncode, process.log.read_text(encoding="utf-8", errors="replace")

    def run_client(self, script, *arguments):
        path = self.scratch / "client.py"
        path.write_text(script, encoding="utf-8")
        done = subprocess.run([str(self.python), str(path), *arguments], capture_output=True, text=True,
                              timeout=TIMEOUT, stdin=subprocess.DEVNULL, env=dict(os.environ, PYTHONIOENCODING="utf-8"))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout.splitlines()

    def assertUnderContract(self, process):
        """The door, the identity and the second starts, then a clean stop;
        and nothing reached for outside loopback."""
        self.assertEqual(request("GET", "/", host="evil.example:48132")[0], 403)
        self.assertEqual(request("GET", "/", headers=EVIL)[0], 403)
        self.assertEqual(request("POST", "/", headers=EVIL, body=b"x")[0], 403)
        # The current uvicorn reads a request's head as every server does.
        for what, data in malformed_posts():
            self.assertEqual(raw_exchange(data).split(b" ")[1:2], [b"400"], what)
        status, body = request("GET", "/.well-known/velmaro-identity")
        self.assertEqual((status, json.loads(body)), (200, {"app": self.package, "folder": str(self.folder)}))
        second = self.start(self.folder)
        second.wait(timeout=TIMEOUT)
        self.assertEqual((second.returncode, second.log.read_text(encoding="utf-8")),
                         (0, f"app：本程序已在运行，请在浏览器中打开 {URL}\n"))
        copy = self.program_folder("副本")
        third = self.start(copy)
        third.wait(timeout=TIMEOUT)
        self.assertEqual((third.returncode, third.log.read_text(encoding="utf-8")),
                         (1, f"app：端口 {PORT} 已被另一个文件夹中的本程序占用（{self.folder}），"
                             "请先关闭它，再重新启动。\n"))
        status, log = self.stop(process)
        self.assertEqual(status, 0, log)
        self.assertTrue(log.endswith(STOPPED), log)
        self.assertNotIn("Traceback", log)
        self.assertTrue(port_free())
        self.assertFalse(self.network_log.exists() and self.network_log.read_text(),
                         "the application reached beyond loopback")


class Gradio(Framework):
    framework = "gradio"
    package, files, main = "demo", {"__init__.py": "", "ui.py": GRADIO_DEMO}, GRADIO_MAIN

    def test_a_demo_as_its_author_wrote_it(self):
        process = self.start(self.folder, "--open-browser")
        self.serving(process)
        status, page = request("GET", "/")
        self.assertEqual(status, 200)
        # The author's title, in the page's configuration.
        self.assertTrue(b'"title":"Demo"' in page and b"<gradio-app" in page, page[:300])
        upload = self.scratch / "上传.txt"
        upload.write_bytes(b"x" * 1000)
        greeting, described, streamed = self.run_client(GRADIO_CLIENT, str(upload))
        self.assertEqual(streamed, "0 1 2")
        self.assertEqual(greeting, "你好，世界！")
        size, path = described.split(" ", 1)
        self.assertEqual(size, "1000")
        # The upload lies under the program folder's data folder.
        self.assertTrue(Path(path).is_relative_to(self.folder / "data" / "gradio"), path)
        # A file over the author's max_file_size is refused: that argument
        # of launch() was kept.
        big = self.scratch / "big.bin"
        big.write_bytes(b"x" * (6 * 1024 * 1024))
        status, _ = request("POST", "/gradio_api/upload", headers={"Content-Type": "multipart/form-data; boundary=b"},
                            body=b"--b\r\nContent-Disposition: form-data; name=\"files\"; filename=\"big.bin\"\r\n\r\n"
                                 + big.read_bytes() + b"\r\n--b--\r\n")
        self.assertEqual(status, 413)
        self.assertUnderContract(process)
        log = process.log.read_text(encoding="utf-8")
        # The ignored launch() arguments are the packager's to read, at packaging.
        self.assertNotIn("launch()", log)
        self.assertEqual(log.count("app：服务已启动"), 1)

    def test_nothing_calls_home_whatever_the_author_wrote(self):
        (self.folder / self.package / "ui.py").write_text(GRADIO_ANALYTICS, encoding="utf-8")
        process = self.start(self.folder)
        self.serving(process)
        self.assertEqual(request("GET", "/")[0], 200)
        self.assertUnderContract(process)

    def test_an_object_that_is_no_blocks(self):
        (self.folder / "app" / "__main__.py").write_text(GRADIO_MAIN.replace("demo.ui:demo", "demo.ui:not_blocks"))
        process = self.start(self.folder)
        process.wait(timeout=TIMEOUT)
        log = process.log.read_text(encoding="utf-8")
        self.assertEqual(process.returncode, 1, log)
        self.assertTrue(log.endswith("app：要运行的对象是 function，不是 Gradio 的 Blocks"
                                     "（gr.Blocks、gr.Interface 或 gr.ChatInterface）。\n"), log)
        self.assertTrue(port_free())

    def test_flagged_and_cached_in_the_data_folder(self):
        (self.folder / "app" / "__main__.py").write_text(GRADIO_MAIN.replace("demo.ui:demo", "demo.flagger:demo"))
        (self.folder / self.package / "flagger.py").write_text(GRADIO_FLAGGER, encoding="utf-8")
        before = outside_data(self.folder)
        process = self.start(self.folder, "--open-browser")
        self.serving(process)
        page = chromium(self).open(URL)
        # The first example's answer, from the cache, is shown at the load
        # (Gradio's preload_example): then the user types.
        page.wait_for("[...document.querySelectorAll('textarea')].some(e => e.value === 'EXAMPLE!')",
                      "the cached example")
        page.type_into("textarea", "hello")
        page.click("button", "Submit")
        page.wait_for("[...document.querySelectorAll('textarea')].some(e => e.value === 'HELLO!')", "the answer")
        page.click("button", "Flag")
        flagged = self.folder / "data" / "gradio" / "flagged" / "dataset1.csv"
        wait_for(lambda: flagged.exists() and "HELLO!" in flagged.read_text(encoding="utf-8"), "the flagged sample")
        cached = self.folder / "data" / "gradio" / "cached_examples"
        self.assertTrue(any("EXAMPLE!" in path.read_text(encoding="utf-8") for path in cached.rglob("*.csv")),
                        "the example's answer is not cached in the data folder")
        # Ctrl+C with the page still open.
        status, log = self.stop(process)
        self.assertEqual(status, 0, log)
        self.assertTrue(log.endswith(STOPPED), log)
        self.assertNotIn("Traceback", log)
        self.assertQuiet(log)
        self.assertOnlyDataChanged(self.folder, before)


class Streamlit(Framework):
    framework = "streamlit"
    package, files, main = "dash", {"streamlit_app.py": STREAMLIT_SCRIPT}, STREAMLIT_MAIN

    def test_a_script_as_its_author_wrote_it(self):
        process = self.start(self.folder, "--open-browser")
        self.serving(process)
        status, page = request("GET", "/")
        self.assertEqual(status, 200)
        self.assertTrue(b"<title>Streamlit</title>" in page and b'<div id="root"></div>' in page, page[:300])
        self.assertEqual(request("GET", "/_stcore/health"), (200, b"ok"))
        # The page's own stream: the script runs, then a widget's change
        # reaches it.
        self.assertEqual(self.run_client(STREAMLIT_CLIENT, "世界"), ["hello", "hello 世界"])
        runs = [json.loads(line) for line in (self.folder / "data" / "runs.jsonl").read_text().splitlines()]
        self.assertEqual([run["name"] for run in runs], ["", "世界"])
        self.assertEqual(runs[0]["options"], {"server.headless": True, "browser.gatherUsageStats": False,
                                              "server.fileWatcherType": "none", "global.developmentMode": False})
        self.assertUnderContract(process)

    def test_the_authors_config_cannot_undo_the_contract(self):
        # The author's own config.toml beside the script asks for what a
        # portable folder must not do.
        settings = self.folder / self.package / ".streamlit"
        settings.mkdir()
        (settings / "config.toml").write_text('[browser]\ngatherUsageStats = true\n[global]\ndevelopmentMode = true\n'
                                              '[server]\nfileWatcherType = "auto"\nheadless = false\n')
        process = self.start(self.folder)
        self.serving(process)
        self.run_client(STREAMLIT_CLIENT, "x")
        runs = [json.loads(line) for line in (self.folder / "data" / "runs.jsonl").read_text().splitlines()]
        self.assertEqual(runs[0]["options"], {"server.headless": True, "browser.gatherUsageStats": False,
                                              "server.fileWatcherType": "none", "global.developmentMode": False})
        self.assertEqual(self.stop(process)[0], 0)

    def test_used_in_a_browser_with_the_toolbar_of_a_user(self):
        before = outside_data(self.folder)
        process = self.start(self.folder, "--open-browser")
        self.serving(process)
        page = chromium(self).open(URL)
        page.wait_for("document.body.innerText.includes('Dashboard')", "the script's title")
        page.type_into("input", "世界")
        page.call("Input.dispatchKeyEvent", {"type": "keyDown", "key": "Enter", "code": "Enter",
                                             "windowsVirtualKeyCode": 13})
        page.wait_for("document.body.innerText.includes('hello 世界')", "the script's answer")
        # The toolbar is there, as the user's: no Deploy button (which
        # Streamlit shows a developer on 127.0.0.1).
        self.assertTrue(page.evaluate("!!document.querySelector('[data-testid=stToolbar]')"))
        self.assertEqual(page.evaluate("[...document.querySelectorAll('[data-testid=stAppDeployButton], button')]"
                                       ".filter(e => e.dataset.testid === 'stAppDeployButton'"
                                       " || e.textContent.includes('Deploy')).length"), 0)
        # Ctrl+C with the page still open.
        status, log = self.stop(process)
        self.assertEqual(status, 0, log)
        self.assertTrue(log.endswith(STOPPED), log)
        self.assertNotIn("Traceback", log)
        self.assertQuiet(log)
        self.assertOnlyDataChanged(self.folder, before)

    def test_a_streamlit_that_takes_no_options_is_refused(self):
        (self.folder / "app" / "__main__.py").write_text(STREAMLIT_IGNORES_OPTIONS)
        process = self.start(self.folder)
        wait_until_served(process, "streamlit to end", TIMEOUT)
        self.assertIsNotNone(process.poll(), "a Streamlit that took no options is served")
        log = process.log.read_text(encoding="utf-8")
        self.assertEqual(process.returncode, 1, log)
        # Headless is Streamlit's own default where there is no display.
        self.assertRegex(log, r"app：Streamlit 1\.68\.0 没有接受这些设置：browser\.gatherUsageStats, "
                              r"client\.toolbarMode, server\.fileWatcherType(, server\.headless)?\n\Z")
        self.assertFalse((self.folder / "data" / "runs.jsonl").exists())
        self.assertTrue(port_free())


class NiceGUI(Framework):
    """NiceGUI's lowest version tested; NiceGUINewest its newest."""

    framework = "nicegui"
    package, files, main = "gui", {"__init__.py": "", "main.py": NICEGUI_SCRIPT}, NICEGUI_MAIN

    def use(self, source, storage):
        """The app of the source, served and used in the browser; then
        stopped. `storage` is the name of NiceGUI's storage file of the
        presses, in the data folder."""
        (self.folder / self.package / "main.py").write_text(source, encoding="utf-8")
        before = outside_data(self.folder)
        process = self.start(self.folder, "--open-browser")
        self.serving(process)
        status, body = request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(b"<title>Presser</title>", body)
        press_twice(chromium(self).open(URL))
        self.assertEqual((self.folder / "data" / "presses.txt").read_text(), "pressed\n" * 2)
        stored = [json.loads(path.read_text(encoding="utf-8"))
                  for path in (self.folder / "data" / "nicegui").glob(storage)]
        self.assertEqual(stored, [{"presses": 2}])
        # The author's ui.run(port=8080) started nothing.
        with socket.socket() as probe:
            self.assertNotEqual(probe.connect_ex((HOST, 8080)), 0, "something serves on port 8080")
        self.assertUnderContract(process)
        self.assertQuiet(process.log.read_text(encoding="utf-8"))
        self.assertOnlyDataChanged(self.folder, before)

    def test_ui_run_at_the_bottom(self):
        self.use(NICEGUI_SCRIPT, "storage-general.json")

    def test_the_apps_own_quit_button(self):
        # app.shutdown(), as NiceGUI's guide shows it: the service ends as
        # on Ctrl+C, with code 0.
        process = self.start(self.folder, "--open-browser")
        self.serving(process)
        chromium(self).open(URL).click("button", "quit")
        process.wait(timeout=TIMEOUT)
        log = process.log.read_text(encoding="utf-8")
        self.assertEqual(process.returncode, 0, log)
        self.assertTrue(log.endswith(STOPPED), log)
        self.assertNotIn("Traceback", log)
        self.assertTrue(port_free())

    def test_a_page_and_a_guarded_ui_run_with_its_storage_secret(self):
        self.use(NICEGUI_PAGES, "storage-user-*.json")


class NiceGUINewest(NiceGUI):
    framework = "nicegui-newest"

    def test_a_root_function_given_to_ui_run(self):
        self.use(NICEGUI_ROOT, "storage-general.json")


class ThroughTheLauncher(Checks):
    """Each app packaged for Windows with its one option, from the Windows
    wheels of its pins, its folder's installed set judged by the packaging
    tests' oracle; then started by double-click as it were: the native
    launcher, this machine's Python in place of runtime/python.exe, and the
    same pinned versions for this machine in place of the Windows ones,
    which cannot load here."""

    CASES = [
        # framework, --app's name and files, the option, what the page holds
        ("gradio", "demo", {"__init__.py": "", "ui.py": GRADIO_DEMO}, ["--gradio", "demo.ui:demo"], b"<gradio-app"),
        ("streamlit", "dash", {"streamlit_app.py": STREAMLIT_SCRIPT}, ["--streamlit", "streamlit_app.py"],
         b'<div id="root"></div>'),
        ("nicegui", "gui", {"__init__.py": "", "main.py": NICEGUI_SCRIPT}, ["--nicegui", "gui.main"],
         b"<title>Presser</title>"),
        ("nicegui-newest", "gui", {"__init__.py": "", "main.py": NICEGUI_SCRIPT}, ["--nicegui", "gui.main"],
         b"<title>Presser</title>"),
    ]

    def setUp(self):
        if LAUNCHER is None:
            self.skipTest("needs --launcher, the native launcher (build/native/launcher)")
        self.scratch = Path(tempfile.mkdtemp(prefix="serve-launcher-"))
        self.addCleanup(shutil.rmtree, self.scratch)

    def test_packaged_and_started(self):
        import oracle
        import fixtures
        for framework, _, _, _, page in self.CASES:
            with self.subTest(framework):
                if isinstance(PYTHONS[framework], str):
                    # Without the index: a skip, or in CI, where it is reached, a failure.
                    if os.environ.get("CI"):
                        self.fail(PYTHONS[framework])
                    self.skipTest(PYTHONS[framework])
                made = PACKAGED[framework]
                self.assertIsInstance(made, Path, made)
                folder = self.scratch / made.name
                shutil.copytree(made, folder, symlinks=True)
                site_packages = folder / "runtime" / "Lib" / "site-packages"
                target = oracle.Target(TARGET_PLATFORM, f"{TARGET_VERSION}.9")
                self.assertEqual(oracle.problems(site_packages, REQUIREMENTS[framework], target), [])
                # The same pins for this machine in place of the Windows wheels.
                shutil.rmtree(site_packages)
                site_packages.symlink_to(next((VENVS / framework / "lib").glob("python3.*/site-packages")))
                launcher = fixtures.make_runnable(folder, LAUNCHER)
                self.run_folder(launcher, folder, page, framework.startswith("nicegui"))

    def run_folder(self, launcher, folder, page, buttons=False):
        before = outside_data(folder)
        record = self.scratch / f"{folder.name} browser.txt"
        browser = self.scratch / f"{folder.name} browser.sh"
        browser.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
        browser.chmod(0o755)
        log = self.scratch / f"{folder.name}.out"
        with open(log, "wb") as out:
            process = subprocess.Popen([str(launcher)], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                       env=dict(os.environ, BROWSER=str(browser)), start_new_session=True)
        self.addCleanup(end_group, process)
        wait_until_served(process, "the packaged app", TIMEOUT)
        self.assertIsNone(process.poll(), log.read_text(errors="replace"))
        status, body = request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn(page, body)
        if buttons:
            press_twice(chromium(self).open(URL))
        self.assertEqual(request("POST", "/", headers=EVIL, body=b"x")[0], 403)
        wait_for(lambda: record.exists() and record.read_text(), "the browser")
        self.assertEqual(record.read_text(), URL + "\n")
        status, output = interrupt_at_terminal(process, log)
        self.assertEqual(status, 0)
        self.assertTrue(output.endswith(STOPPED), output[-2000:])
        self.assertNotIn("Traceback", output)
        self.assertQuiet(output)
        self.assertOnlyDataChanged(folder, before)
        self.assertTrue(port_free())


def main():
    global LAUNCHER
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", help="the native launcher, to start packaged folders with")
    arguments, rest = parser.parse_known_args()
    LAUNCHER = arguments.launcher and os.path.abspath(arguments.launcher)
    # The app outlives the launcher that Ctrl+C ends: it is handed to this
    # process, which waits for it and reads its status.
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    packaged = Path(tempfile.mkdtemp(prefix="serve-packaged-"))
    for framework in REQUIREMENTS:
        PYTHONS[framework] = environment(framework)
        if not isinstance(PYTHONS[framework], str):
            folder, why = package_from_the_index(framework, packaged)
            PACKAGED[framework] = folder or why
    import private_network
    if not private_network.enter():
        print(private_network.NOTE, file=sys.stderr)
    try:
        unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
    finally:
        shutil.rmtree(packaged)


if __name__ == "__main__":
    main()
