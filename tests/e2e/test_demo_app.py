#!/usr/bin/env python3
"""Tests of the demo application when its port is taken: a second start of
the same program folder opens the running page and ends with 0, a copy in
another folder names the first one, anything else on the port gives the
port message; and scripts/demo started again while it runs.

The application runs on the real python3, through the native launcher or
directly, in program folders laid out as the launcher's end-to-end tests lay
them out, with the runtime library velmaro_serve beside it (whose own tests
hold the bind options and the folder comparison). It serves on the fixed
port 127.0.0.1:48132, so the tests run in a network namespace of their own
where the system allows one.
"""
import argparse
import hashlib
import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

import private_network
from holders import FakeHolder
import launching
from launching import NOTICES, TIMEOUT, DemoRun, Native, group_alive

OPTIONS = None  # set in main()
# The demo package and the runtime library's modules, imported in main().
demo = identity = port = None

HOST = "127.0.0.1"
PORT = 48132
URL = f"http://{HOST}:{PORT}/"
# What the application prints, as the user must see it.
PORT_MESSAGE = f"app：{HOST} 的端口 {PORT} 已被占用，请关闭占用它的程序后重新启动。\n"
ALREADY_OPENED = f"app：本程序已在运行，已在浏览器中打开 {URL}\n"
ALREADY_RUNNING = f"app：本程序已在运行，请在浏览器中打开 {URL}\n"
OTHER_FOLDER = "app：端口 48132 已被另一个文件夹中的本程序占用（{}），请先关闭它，再重新启动。\n"
# Longer than any wait the probe makes: only a probe that waits without end
# runs into it.
PROBE_GUARD = 30  # seconds
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# What scripts/demo says before the launcher's own lines.
DEMO_STEPS = "== building the native launcher (build/release/launcher)\n"
# Longer than a build of the launcher on a busy machine: only a hang runs into it.
BUILD_GUARD = 900  # seconds


class DemoTest(DemoRun):
    """A program folder with the real python3 and the demo application."""
    URL = URL

    @staticmethod
    def kill_group(process):
        """Ends the process's group and waits until none of it runs, so that
        the next test finds the port free."""
        DemoRun.kill_group(process)
        deadline = time.monotonic() + 30
        while group_alive(process.pid) and time.monotonic() < deadline:
            time.sleep(0.05)

    def recording_browser(self, name):
        """An environment whose BROWSER appends each address it is asked to
        open, one a line, to NAME.txt; and the path of that file."""
        record = os.path.join(self.scratch, name + ".txt")
        script = os.path.join(self.scratch, name + ".sh")
        with open(script, "w") as out:
            out.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
        os.chmod(script, 0o755)
        env = launching.PLATFORM.environment()
        env["BROWSER"] = script
        return env, record

    @staticmethod
    def opened(record):
        try:
            with open(record) as lines:
                return lines.read()
        except FileNotFoundError:
            return ""

    def wait_opened(self, record):
        deadline = time.monotonic() + 30
        while not self.opened(record) and time.monotonic() < deadline:
            time.sleep(0.1)
        return self.opened(record)

    def start_first(self, folder):
        """Starts the launcher on FOLDER and waits until it serves and has
        opened its browser."""
        env, record = self.recording_browser("first-browser")
        self.start_demo(folder, env)
        self.assertEqual(self.wait_opened(record), URL + "\n")

    def run_app(self, folder, env, open_browser=True):
        """Runs python -m app in FOLDER as the launcher would."""
        command = [OPTIONS.python, "-m", "app", "--host", HOST, "--port", str(PORT),
                   "--input", folder.inside("input"), "--output", folder.inside("output"),
                   "--data", folder.inside("data")]
        if open_browser:
            command.append("--open-browser")
        env = dict(env, PYTHONIOENCODING="utf-8", PYTHONDONTWRITEBYTECODE="1")
        return subprocess.run(command, cwd=folder.path, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=PROBE_GUARD, encoding="utf-8")


class SecondStart(DemoTest):
    """This application holds the port: from the same folder the second
    start opens its page and ends with 0; a copy in another folder names it
    and ends with 1."""

    def test_same_folder_opens_the_running_page(self):
        folder = self.demo_folder()
        self.start_first(folder)
        cases = [(True, ALREADY_OPENED, URL + "\n"), (False, ALREADY_RUNNING, "")]
        for index, (open_browser, line, opened) in enumerate(cases):
            with self.subTest(open_browser=open_browser):
                env, record = self.recording_browser(f"second-browser-{index}")
                result = self.run_app(folder, env, open_browser=open_browser)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, line, ""))
                self.assertEqual(self.opened(record), opened)
        self.assertIsNotNone(self.fetch(time.monotonic() + 10), "the first instance stopped serving")

    def test_second_start_through_the_launcher_closes_its_window(self):
        folder = self.demo_folder()
        self.start_first(folder)
        env, record = self.recording_browser("second-browser")
        second = subprocess.run(launching.PLATFORM.command(folder.launcher), stdin=subprocess.DEVNULL,
                                capture_output=True, env=env, cwd=self.scratch, timeout=TIMEOUT)
        # The whole window: the notices and the application's one line, no
        # failure line and no prompt.
        self.assertEqual(second.returncode, 0)
        self.assertEqual(second.stdout.decode("utf-8"), NOTICES + ALREADY_OPENED)
        self.assertEqual(second.stderr, b"")
        self.assertEqual(self.opened(record), URL + "\n")

    def test_copy_in_another_folder_names_the_first(self):
        first = self.demo_folder(name="甲 First")
        copy = self.demo_folder(name="乙 Copy")
        self.start_first(first)
        env, record = self.recording_browser("copy-browser")
        result = self.run_app(copy, env)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr, OTHER_FOLDER.format(os.path.realpath(first.path)))
        self.assertEqual(self.opened(record), "")
        self.assertIsNotNone(self.fetch(time.monotonic() + 10), "the first instance stopped serving")

    def test_program_folder_is_where_the_package_lies(self):
        # Started by hand, in another current directory and with its folders
        # elsewhere, the application still names the folder that holds it,
        # so a start from that folder as the launcher makes it finds it
        # running.
        folder = self.demo_folder()
        elsewhere = os.path.join(self.scratch, "elsewhere")
        env = dict(launching.PLATFORM.environment(), PYTHONPATH=folder.path)
        first = subprocess.Popen([OPTIONS.python, "-m", "app", "--host", HOST, "--port", str(PORT),
                                  "--input", os.path.join(elsewhere, "in"), "--output", elsewhere,
                                  "--data", os.path.join(elsewhere, "data")],
                                 cwd=self.scratch, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 start_new_session=True)
        self.addCleanup(self.kill_group, first)
        self.assertIsNotNone(self.fetch(time.monotonic() + 60), "the page did not answer")
        status, _, answer = get_identity(f"{HOST}:{PORT}")
        self.assertEqual((status, json.loads(answer)), (200, {"app": demo.APP_NAME, "folder": folder.path}))
        second, _ = self.recording_browser("second-browser")
        result = self.run_app(folder, second)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, ALREADY_OPENED, ""))


class DemoScript(DemoTest):
    """scripts/demo started again while it runs, as a user who closed the
    page does: the second start opens the running page and ends with 0.
    What did not change in the running folder is left alone; what did is
    replaced by renaming a new copy over it, the running launcher too. The
    checkout lies in a folder whose path has a space and Chinese letters."""

    def checkout(self):
        """A copy of this checkout's source, without its builds."""
        copy = os.path.join(self.scratch, "下载 的", "velmaro launcher")
        shutil.copytree(SOURCE, copy, symlinks=True,
                        ignore=lambda folder, names: [name for name in names if name == "__pycache__" or (
                            folder == SOURCE and name in (".git", "build", "dist"))])
        return copy

    @staticmethod
    def digest(path):
        with open(path, "rb") as data:
            return hashlib.sha256(data.read()).hexdigest()

    @classmethod
    def snapshot(cls, folder):
        """Each path in the folder, with what is there: its inode and, for
        a file, the digest of its bytes; for a link, where it points."""
        found = {}
        for current, dirs, files in os.walk(folder):
            for name in dirs + files:
                path = os.path.join(current, name)
                if os.path.islink(path):
                    what = os.readlink(path)
                else:
                    what = None if os.path.isdir(path) else cls.digest(path)
                found[os.path.relpath(path, folder)] = (os.lstat(path).st_ino, what)
        return found

    def start_again(self, demo, name):
        """Runs scripts/demo while the first one serves: it ends with 0 after
        the notices and the second-start line, having opened the page."""
        env, record = self.recording_browser(name)
        result = subprocess.run([demo], stdin=subprocess.DEVNULL, capture_output=True, env=env, cwd=self.scratch,
                                timeout=BUILD_GUARD)
        self.assertEqual((result.returncode, result.stderr.decode("utf-8")), (0, ""))
        self.assertEqual(result.stdout.decode("utf-8"), DEMO_STEPS + NOTICES + ALREADY_OPENED)
        self.assertEqual(self.opened(record), URL + "\n")

    def test_second_start_opens_the_running_page(self):
        checkout = self.checkout()
        demo = os.path.join(checkout, "scripts", "demo")
        app = os.path.join(checkout, "examples", "app")
        with open(os.path.join(app, "old.py"), "w") as old:
            old.write("OLD = True\n")
        env, record = self.recording_browser("first-browser")
        out_path = os.path.join(self.scratch, "first.txt")
        with open(out_path, "wb") as out:
            first = subprocess.Popen([demo], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                     env=env, cwd=self.scratch, start_new_session=True)
        self.addCleanup(self.kill_group, first)
        deadline = time.monotonic() + BUILD_GUARD
        page = None
        while page is None and first.poll() is None and time.monotonic() < deadline:
            page = self.fetch(time.monotonic() + 1)
        with open(out_path, encoding="utf-8") as out:
            shown = out.read()
        self.assertIsNotNone(page, f"the first start's page did not answer:\n{shown}")
        self.assertTrue(shown.startswith(DEMO_STEPS + NOTICES), f"the build was not announced:\n{shown}")
        self.assertEqual(self.wait_opened(record), URL + "\n")
        folder = os.path.join(checkout, "build", "demo")
        before = self.snapshot(folder)

        with self.subTest("nothing changed"):
            self.start_again(demo, "second-browser")
            self.assertEqual(self.snapshot(folder), before, "the running folder was touched")

        with self.subTest("the launcher and the application changed"):
            built = os.path.join(checkout, "build", "release", "launcher")
            with open(built, "ab") as launcher:
                launcher.write(b"\0")  # trailing bytes, which the system does not load
            os.remove(os.path.join(app, "old.py"))
            with open(os.path.join(app, "new.py"), "w") as new:
                new.write("NEW = True\n")
            with open(os.path.join(app, "__init__.py"), "a") as init:
                init.write("# edited\n")
            self.start_again(demo, "third-browser")
            after = self.snapshot(folder)
            self.assertEqual(after["launcher"][1], self.digest(built))
            shipped = {path[len("app/"):]: what for path, (_, what) in after.items() if path.startswith("app/")}
            self.assertEqual(shipped, {path: what for path, (_, what) in self.snapshot(app).items()})
            # Everything else, the interpreter's link and the other files of
            # the application included, is as it was.
            changed = {"launcher", "app/__init__.py", "app/old.py"}
            self.assertEqual({path: what for path, what in after.items() if path in before and path not in changed},
                             {path: what for path, what in before.items() if path not in changed})
        self.assertIsNotNone(self.fetch(time.monotonic() + 10), "the first start stopped serving")


def get_identity(host):
    """GET of the identity with the Host header HOST (None: none); the
    status, the headers and the body."""
    connection = http.client.HTTPConnection(HOST, PORT, timeout=10)
    try:
        connection.putrequest("GET", identity.PATH, skip_host=True)
        if host is not None:
            connection.putheader("Host", host)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, response.getheaders(), response.read().decode("utf-8")
    finally:
        connection.close()


class Identity(DemoTest):
    def test_identity_only_for_the_service_and_without_cors(self):
        folder = self.demo_folder()
        self.start_first(folder)
        expected = {"app": demo.APP_NAME, "folder": os.path.realpath(folder.path)}
        cases = [
            ("127.0.0.1:48132", 200),
            ("localhost:48132", 200),
            ("evil.example:48132", 403),
            ("rebound.127.0.0.1.nip.io:48132", 403),
            ("127.0.0.1", 403),
            (None, 403),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                got_status, headers, body = get_identity(host)
                self.assertEqual(got_status, status)
                if status == 200:
                    self.assertEqual(json.loads(body), expected)
                    self.assertIn(("Content-Type", "application/json; charset=utf-8"), headers)
                else:
                    self.assertNotIn(folder.path, body)
                self.assertEqual([name for name, _ in headers if name.lower().startswith("access-control-")], [])


class NotThisApplication(DemoTest):
    """Something else holds the port: the port message and 1."""

    def test_silent_socket(self):
        folder = self.demo_folder()
        env, record = self.recording_browser("browser")
        with socket.socket() as taken:
            # As a server would, to bind while earlier connections linger.
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind((HOST, PORT))
            taken.listen()
            # Connections wait in the backlog, never accepted nor answered.
            result = self.run_app(folder, env)
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", PORT_MESSAGE))
        self.assertEqual(self.opened(record), "")

    def test_servers_that_answer_otherwise(self):
        folder = self.demo_folder()
        mine = json.dumps({"app": demo.APP_NAME, "folder": folder.path}).encode("utf-8")
        limit = port.PROBE_LIMIT
        json_type = [("Content-Type", "application/json")]
        with FakeHolder(0, body=mine, headers=json_type) as target:
            cases = [
                # The first two answer as this application would: the fake
                # holders are believed when they should be.
                ("this application's identity", dict(body=mine, headers=json_type), 0),
                ("the identity padded to the read limit", dict(body=mine.ljust(limit)), 0),
                ("the identity beyond the read limit", dict(body=mine.ljust(limit + 1)), 1),
                ("the identity, then spaces without end", dict(body=mine, endless=True), 1),
                ("another program's page", dict(body=b"<!doctype html><p>hello</p>"), 1),
                ("another application's name",
                 dict(body=json.dumps({"app": "Other", "folder": folder.path}).encode("utf-8")), 1),
                ("the identity with another status", dict(status=404, body=mine), 1),
                ("a redirect to the identity",
                 dict(status=302, headers=[("Location", f"http://{HOST}:{target.port}{identity.PATH}")]),
                 1),
                ("a folder that is not text",
                 dict(body=json.dumps({"app": demo.APP_NAME, "folder": [folder.path]}).encode("utf-8")), 1),
                ("an empty folder", dict(body=json.dumps({"app": demo.APP_NAME, "folder": ""}).encode()), 1),
                ("a list", dict(body=json.dumps([demo.APP_NAME, folder.path]).encode("utf-8")), 1),
                ("nesting deeper than the parser goes", dict(body=b"[" * limit), 1),
                ("bytes that are not UTF-8", dict(body=b"\xff\xfe" + mine), 1),
                ("no answer, the connection closed", dict(close_at_once=True), 1),
                ("an answer a byte at a time, without end", dict(trickle=True), 1),
                ("a folder that no file system can name",
                 dict(body=json.dumps({"app": demo.APP_NAME, "folder": "C:\\a\ud800b"}).encode()), 1),
            ]
            for index, (name, answer, status) in enumerate(cases):
                with self.subTest(name):
                    env, record = self.recording_browser(f"browser-{index}")
                    with FakeHolder(PORT, **answer) as holder:
                        result = self.run_app(folder, env)
                    expected = (0, ALREADY_OPENED, "", URL + "\n") if status == 0 else (1, "", PORT_MESSAGE, "")
                    self.assertEqual((result.returncode, result.stdout, result.stderr, self.opened(record)),
                                     expected)
                    # One request, to the loopback address by its name, and
                    # no redirect followed.
                    self.assertEqual(holder.requests, [(identity.PATH, f"{HOST}:{PORT}")])
            self.assertEqual(target.requests, [])


class Console(DemoTest):
    """What others send cannot steer the console of either window."""

    def test_the_other_folder_is_shown_inert(self):
        folder = self.demo_folder()
        env, record = self.recording_browser("browser")
        crafted = "C:\\x\x1b[2J\x1b]0;title\x07\napp：假的一行\u202ecba"
        body = json.dumps({"app": demo.APP_NAME, "folder": crafted}).encode("utf-8")
        with FakeHolder(PORT, body=body):
            result = self.run_app(folder, env)
        shown = "C:\\x\\u001b[2J\\u001b]0;title\\u0007\\u000aapp：假的一行\\u202ecba"
        self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", OTHER_FOLDER.format(shown)))

    def test_requests_are_logged_inert(self):
        """By default no request is logged; asked for (VELMARO_LOG_REQUESTS=1,
        as a packager does), a request's line is, its control characters
        escaped."""
        for asked in (False, True):
            with self.subTest(log_requests=asked):
                folder = self.demo_folder(f"演示 Demo {int(asked)}")
                env, _ = self.recording_browser("browser")
                if asked:
                    env["VELMARO_LOG_REQUESTS"] = "1"
                launcher, out_path, _ = self.start_demo(folder, env)
                with socket.create_connection((HOST, PORT), timeout=PROBE_GUARD) as connection:
                    connection.sendall(b"GET /\x1b]0;OWNED\x07\x1b[2J HTTP/1.0\r\nHost: 127.0.0.1:48132\r\n\r\n")
                    answer = b""
                    while True:
                        chunk = connection.recv(4096)
                        if not chunk:
                            break
                        answer += chunk
                self.assertTrue(answer.startswith(b"HTTP/1.0 404"), answer)
                self.kill_group(launcher)
                with open(out_path, "rb") as output:
                    text = output.read()
                if asked:
                    self.assertIn(b"\\u001b]0;OWNED\\u0007\\u001b[2J", text)
                else:
                    self.assertNotIn(b"OWNED", text)
                self.assertNotIn(b"\x1b", text)


def main():
    global OPTIONS, demo, identity, port
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True, help="the native launcher")
    parser.add_argument("--demo", required=True, help="the demo application package")
    parser.add_argument("--python", default=shutil.which("python3"), help="the interpreter for the demo")
    parser.add_argument("--source", default=SOURCE,
                        help="the source tree, which holds the runtime library velmaro_serve")
    OPTIONS, rest = parser.parse_known_args()
    for name in ("launcher", "demo", "source"):
        setattr(OPTIONS, name, os.path.abspath(getattr(OPTIONS, name)))
    launching.OPTIONS = OPTIONS
    launching.PLATFORM = Native()
    if not private_network.enter():
        print(private_network.NOTE, file=sys.stderr)
    # The packages as the launcher's interpreter imports them, without
    # leaving compiled files in the source.
    sys.dont_write_bytecode = True
    sys.path[:0] = [os.path.dirname(OPTIONS.demo), OPTIONS.source]
    import app
    from velmaro_serve import identity as identity_module, port as port_module
    demo, identity, port = app, identity_module, port_module
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
