#!/usr/bin/env python3
"""Tests of the runtime library velmaro_serve.

In-process: the options, the bind options, the folder comparison, and the
door in front of WSGI and ASGI applications. Then fixture applications run
as the launcher runs them (python -m app with the six options, on this
machine's Python, the library beside the package) on the launcher's port
127.0.0.1:48132, in a network namespace of their own where the system
allows one: the folders and their variables before the import, the second
start, the browser, and the stop signals at each stage.
"""
import argparse
import asyncio
import contextlib
import errno
import http.client
import importlib.util
import http.server
import io
import json
import ntpath
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import types
import unittest
from pathlib import Path
from unittest import mock

SOURCE = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(SOURCE))
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
sys.dont_write_bytecode = True

from velmaro_serve import contract, guard, identity, port, request_head, run, servers  # noqa: E402
from holders import FakeHolder  # noqa: E402
from service import HOST, PORT, STOPPED, TIMEOUT, URL, copy_library, end_group, port_free, request, wait_for  # noqa: E402
from cross_site import EVIL, OWN, SERVICE_WORKER_CASES, WEBSOCKET_CASES, origin_cases, site  # noqa: E402



class Options(unittest.TestCase):
    def test_the_launchers_options(self):
        parsed = contract.parse(["--host", HOST, "--port", "48132", "--input", "in", "--output", "/abs/out",
                                 "--data", "d/x", "--open-browser"])
        self.assertEqual(parsed, contract.Options(HOST, 48132, os.path.abspath("in"), "/abs/out",
                                                  os.path.abspath("d/x"), True))
        self.assertFalse(contract.parse(["--host", HOST, "--port", "1", "--input", "i", "--output", "o",
                                         "--data", "d"]).open_browser)

    def test_other_command_lines_are_one_line(self):
        six = ["--host", HOST, "--port", "48132", "--input", "i", "--output", "o", "--data", "d"]
        cases = [
            ("an unknown option", six + ["--debug"], "unrecognized arguments: --debug"),
            ("an abbreviation", ["--host", HOST, "--port", "48132", "--in", "i", "--output", "o", "--data", "d"],
             "the following arguments are required: --input"),
            ("a missing folder", six[:-2], "the following arguments are required: --data"),
            ("a port that is no number", six[:2] + ["--port", "x"] + six[4:], "argument --port: invalid int value"),
            ("a port out of range", six[:2] + ["--port", "70000"] + six[4:], "--port 70000"),
            ("port 0, which the system would choose", six[:2] + ["--port", "0"] + six[4:], "--port 0"),
            ("-h", six + ["-h"], "unrecognized arguments: -h"),
            ("--help", six + ["--help"], "unrecognized arguments: --help"),
            # Only an IPv4 loopback address: what the Host check, the probe
            # and the printed address know, and nothing beyond this machine.
            ("IPv6 loopback", ["--host", "::1"] + six[2:], "--host ::1（只能是本机回环地址"),
            ("every interface", ["--host", "0.0.0.0"] + six[2:], "--host 0.0.0.0（只能是本机回环地址"),
            ("a name", ["--host", "localhost"] + six[2:], "--host localhost（只能是本机回环地址"),
            ("a host with a control character", ["--host", "\x1b[2J"] + six[2:], "--host \\u001b[2J（"),
        ]
        for what, argv, reason in cases:
            with self.subTest(what):
                errors = io.StringIO()
                with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()) as out:
                    status = run.main("nothing:here", argv=argv)
                self.assertEqual((status, out.getvalue()), (2, ""))
                self.assertEqual(errors.getvalue().count("\n"), 1, errors.getvalue())
                self.assertTrue(errors.getvalue().startswith("app：启动参数有误："), errors.getvalue())
                self.assertIn(reason, errors.getvalue())
        self.assertEqual(contract.parse(["--host", "127.0.0.2"] + six[2:]).host, "127.0.0.2")


class Bind(unittest.TestCase):
    class Recorder:
        """Stands in for the socket: records what is done to it."""

        def __init__(self, *args):
            self.calls = []

        def setsockopt(self, level, name, value):
            self.calls.append(("setsockopt", level, name, value))

        def bind(self, address):
            self.calls.append(("bind", address))

        def listen(self, backlog):
            self.calls.append(("listen",))

        def close(self):
            pass

    def test_posix_reuses_the_address_and_a_listening_port_stays_taken(self):
        with port.bind(HOST, 0) as first:
            self.assertNotEqual(first.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR), 0)
            with self.assertRaises(OSError) as taken:
                port.bind(HOST, first.getsockname()[1])
            self.assertEqual(taken.exception.errno, errno.EADDRINUSE)
            self.assertTrue(port.is_taken(taken.exception))
        self.assertFalse(port.is_taken(OSError(errno.EACCES, "Permission denied")))

    def test_windows_binds_exclusively(self):
        # No Windows Python runs here: the Windows path runs with
        # sys.platform and the socket module's SO_EXCLUSIVEADDRUSE
        # (~SO_REUSEADDR in the Windows headers) stubbed in, on a recording
        # socket, since this system's sockets do not know the option.
        exclusive = ~socket.SO_REUSEADDR
        cases = [
            ("with SO_EXCLUSIVEADDRUSE", True, [("setsockopt", socket.SOL_SOCKET, exclusive, 1)]),
            ("a socket module without it", False, []),
        ]
        for name, has_option, options in cases:
            recorders = []

            def make(*args):
                recorders.append(self.Recorder())
                return recorders[-1]

            with self.subTest(name), mock.patch.object(sys, "platform", "win32"), \
                    mock.patch.object(socket, "socket", make):
                if has_option:
                    with mock.patch.object(socket, "SO_EXCLUSIVEADDRUSE", exclusive, create=True):
                        port.bind(HOST, PORT)
                else:
                    self.assertFalse(hasattr(socket, "SO_EXCLUSIVEADDRUSE"))
                    port.bind(HOST, PORT)
                # Set before the bind, and no SO_REUSEADDR nor SO_REUSEPORT.
                self.assertEqual(recorders[0].calls, options + [("bind", (HOST, PORT)), ("listen",)])

    def test_a_denied_bind_on_windows_is_a_taken_port(self):
        # Windows' socket errors as its Python raises them, with the
        # numbers of the Windows headers; the library's own table is used
        # as it is.
        cases = [
            ("WSAEACCES: beside a socket with SO_EXCLUSIVEADDRUSE", errno.EACCES, 10013, True),
            ("WSAEADDRINUSE", 10048, 10048, True),
            ("another error", errno.EACCES, 10013 + 1, False),
            ("a POSIX denial", errno.EACCES, None, False),
        ]
        for what, number, windows_error, taken in cases:
            with self.subTest(what):
                error = OSError(number, "denied")
                if windows_error is not None:
                    error.winerror = windows_error
                self.assertEqual(port.is_taken(error), taken)


class FolderComparison(unittest.TestCase):
    def test_posix_through_links_and_with_letter_case(self):
        scratch = tempfile.mkdtemp(prefix="serve-test-")
        self.addCleanup(shutil.rmtree, scratch)
        for name in ("Svc", "svc", "Svc 2"):
            os.makedirs(os.path.join(scratch, name))
        os.symlink(os.path.join(scratch, "Svc"), os.path.join(scratch, "link"))
        svc = os.path.join(scratch, "Svc")
        cases = [
            (svc, True),
            (svc + "/", True),
            (os.path.join(scratch, "svc", "..", "Svc", "."), True),
            (os.path.join(scratch, "link"), True),
            (os.path.join(scratch, "svc"), False),
            (os.path.join(scratch, "Svc 2"), False),
        ]
        for other, same in cases:
            with self.subTest(other=other):
                self.assertEqual(port.same_folder(svc, other), same)

    def test_windows_ignores_letter_case(self):
        # Windows' path rules stubbed in: ntpath as the library's os.path.
        cases = [
            ("D:\\Portable Svc", "D:\\Portable Svc", True),
            ("D:\\Portable Svc", "d:\\PORTABLE SVC\\", True),
            ("D:\\Portable Svc", "D:/Portable Svc", True),
            ("D:\\程序\\Svc", "d:\\程序\\svc", True),
            ("\\\\Server\\Share\\Svc", "\\\\server\\share\\SVC", True),
            ("D:\\Portable Svc", "D:\\Portable Svc 2", False),
            ("D:\\Portable Svc", "C:\\Portable Svc", False),
        ]
        with mock.patch.object(port, "os", types.SimpleNamespace(path=ntpath)):
            for first, second, same in cases:
                with self.subTest(first=first, second=second):
                    self.assertEqual(port.same_folder(first, second), same)


class ServerErrors(unittest.TestCase):
    """A client that left before its answer is no error to show; anything
    else still is."""

    def test_only_connection_errors_are_quiet(self):
        server = servers._ThreadingWSGIServer((HOST, 0), http.server.BaseHTTPRequestHandler,
                                              bind_and_activate=False)
        self.addCleanup(server.server_close)
        for error, shown in ((BrokenPipeError(32, "Broken pipe"), False),
                             (ConnectionResetError(104, "Connection reset by peer"), False),
                             (ValueError("a fault of the application"), True)):
            with self.subTest(type(error).__name__):
                captured = io.StringIO()
                try:
                    raise error
                except Exception:
                    with contextlib.redirect_stderr(captured):
                        server.handle_error(None, (HOST, 1))
                self.assertEqual("Traceback" in captured.getvalue(), shown, captured.getvalue())


class StopSignals(unittest.TestCase):
    def test_ctrl_break_is_caught_on_windows(self):
        # No Windows Python runs here: signal.SIGBREAK stubbed in, with the
        # number of a signal this system has.
        stand_in = signal.SIGUSR1
        previous = signal.getsignal(stand_in)
        self.addCleanup(signal.signal, stand_in, previous)

        def handler(number, frame):
            pass

        with mock.patch.object(signal, "SIGBREAK", stand_in, create=True):
            run.catch_stop_signals(handler)
        self.assertIs(signal.getsignal(stand_in), handler)
        self.assertIs(signal.getsignal(signal.SIGINT), handler)
        self.assertIs(signal.getsignal(signal.SIGTERM), handler)
        for number in (signal.SIGINT, signal.SIGTERM):
            signal.signal(number, signal.default_int_handler if number == signal.SIGINT else signal.SIG_DFL)


class Announcing(unittest.TestCase):
    def announce(self, open_browser):
        """The announcer's lines and the browser's starts, once the service
        answers at once."""
        opened = []
        options = contract.Options(HOST, PORT, "/i", "/o", "/d", open_browser)
        out = io.StringIO()
        with mock.patch.object(port, "fetch_identity", lambda *args: b"{}"), \
                mock.patch.object(run, "open_browser", opened.append), contextlib.redirect_stdout(out):
            announcer = run.Announcer(options, URL)
            announcer.start()
            announcer.thread.join(TIMEOUT)
        return out.getvalue(), opened

    def test_the_browser_opens_only_when_asked(self):
        for wanted, opened in ((True, [URL]), (False, [])):
            with self.subTest(open_browser=wanted):
                self.assertEqual(self.announce(wanted), (f"app：服务已启动 {URL}\n", opened))


class ProgramFolder(unittest.TestCase):
    """Where the program folder is, as the code that runs lies: two sibling
    copies are two folders."""

    def test_package_module_and_script(self):
        scratch = Path(tempfile.mkdtemp(prefix="serve-folder-"))
        self.addCleanup(shutil.rmtree, scratch)
        report = "import velmaro_serve.run\nprint(velmaro_serve.run.program_folder())\n"
        cases = [
            ("python -m PACKAGE", ["-m", "svc"], {"svc/__init__.py": "", "svc/__main__.py": report}),
            ("python -m PACKAGE.MODULE", ["-m", "svc.start"], {"svc/__init__.py": "", "svc/start.py": report}),
            ("python -m MODULE", ["-m", "start"], {"start.py": report}),
            ("python SCRIPT", ["script.py"], {"script.py": report}),
        ]
        for what, arguments, files in cases:
            for copy in ("Svc", "Svc 2"):
                with self.subTest(what, copy=copy):
                    folder = scratch / what / copy
                    for name, text in files.items():
                        (folder / name).parent.mkdir(parents=True, exist_ok=True)
                        (folder / name).write_text(text)
                    copy_library(folder)
                    # A module is found through the path; a script is named
                    # by its path, and run from elsewhere: the current
                    # directory must not matter.
                    if arguments[0] == "-m":
                        command, cwd, path = arguments, scratch, str(folder)
                    else:
                        command, cwd, path = [str(folder / arguments[0])], scratch, ""
                    found = subprocess.run([sys.executable, *command], cwd=cwd, env=dict(os.environ, PYTHONPATH=path),
                                           capture_output=True, text=True, timeout=TIMEOUT)
                    self.assertEqual((found.stdout, found.stderr), (f"{folder}\n", ""))


class Loading(unittest.TestCase):
    def test_what_cannot_be_loaded(self):
        scratch = Path(tempfile.mkdtemp(prefix="serve-load-"))
        self.addCleanup(shutil.rmtree, scratch)
        (scratch / "present").mkdir()
        (scratch / "present" / "__init__.py").write_text("")
        (scratch / "present" / "web.py").write_text("application = object()\n")
        (scratch / "present" / "broken.py").write_text("import not_installed_anywhere\n")
        sys.path.insert(0, str(scratch))
        self.addCleanup(sys.path.remove, str(scratch))
        self.addCleanup(lambda: [sys.modules.pop(name) for name in list(sys.modules) if name.startswith("present")])
        cases = [
            ("a missing package", "absent.web:application", "app：找不到模块 absent.web"),
            ("a missing module of a package", "present.absent:application", "app：找不到模块 present.absent"),
            ("a missing name", "present.web:nothing", "app：模块 present.web 中没有 nothing"),
            ("no name", "present.web", "app：present.web 不是 模块:名称 的形式"),
        ]
        for what, target, line in cases:
            with self.subTest(what):
                with self.assertRaises(LookupError) as refused:
                    run.load(target)
                self.assertEqual(refused.exception.args[0], line)
        # A module that is there but fails for want of another keeps its
        # traceback: that is the application's fault to show.
        with self.assertRaises(ModuleNotFoundError) as failed:
            run.load("present.broken:application")
        self.assertEqual(failed.exception.name, "not_installed_anywhere")


class PortTaken(unittest.TestCase):
    """Something else holds the port: the port line and status 1, in about
    the probe's time, whatever it answers; this application from this
    folder: status 0."""

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="serve-taken-"))
        self.addCleanup(shutil.rmtree, self.scratch)
        self.assertTrue(port_free(), "something holds 127.0.0.1:48132")

    def start(self):
        """The run of a second start, in-process: status, stdout, stderr and
        how long it took."""
        argv = ["--host", HOST, "--port", str(PORT)]
        for name in ("input", "output", "data"):
            argv += [f"--{name}", str(self.scratch / name)]
        out, errors = io.StringIO(), io.StringIO()
        ended = []

        def second_start():
            ended.append(run.main("nothing:here", name="Fixture", folder=str(self.scratch), argv=argv))

        # In a thread, so that a start that waits on the holder longer than
        # the probe may fails here rather than hang.
        # Signals can be caught in the main thread only; they are not what
        # is tested here.
        starting = threading.Thread(target=second_start, daemon=True)
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(errors), \
                mock.patch.object(run, "catch_stop_signals", lambda handler: None):
            starting.start()
            starting.join(port.PROBE_TIMEOUT + 1.5)
        self.assertEqual(len(ended), 1, "the second start still waits on the holder")
        return ended[0], out.getvalue(), errors.getvalue()

    def test_holders_that_are_not_this_application(self):
        mine = identity.answer("Fixture", str(self.scratch))
        taken = f"app：{HOST} 的端口 {PORT} 已被占用，请关闭占用它的程序后重新启动。\n"
        with FakeHolder(0, body=mine) as target:
            cases = [
                # The first answers as this application would: the fake
                # holder is believed when it should be.
                ("this application", dict(body=mine), 0),
                ("a redirect to this application, with its answer",
                 dict(status=302, body=mine, headers=[("Location", f"http://{HOST}:{target.port}{identity.PATH}")]),
                 1),
                ("more than 16 KiB", dict(body=mine.ljust(16 * 1024 + 1)), 1),
                ("silence", dict(silent=True), 1),
                ("a byte at a time", dict(trickle=True), 1),
                ("404 with this application's answer", dict(status=404, body=mine), 1),
                ("another application", dict(body=identity.answer("Other", str(self.scratch))), 1),
            ]
            for what, answer, status in cases:
                with self.subTest(what):
                    with FakeHolder(PORT, **answer):
                        got, out, errors = self.start()
                    expected = (0, f"app：本程序已在运行，请在浏览器中打开 {URL}\n", "") if status == 0 else \
                        (1, "", taken)
                    self.assertEqual((got, out, errors), expected)
            self.assertEqual(target.requests, [])

    def test_the_other_folder_is_shown_inert(self):
        crafted = "C:\\x\x1b[2J\x9b31m\u202egnp.exe\x7f\u200f"
        with FakeHolder(PORT, body=identity.answer("Fixture", crafted)):
            status, out, errors = self.start()
        shown = "C:\\x\\u001b[2J\\u009b31m\\u202egnp.exe\\u007f\\u200f"
        self.assertEqual((status, out, errors),
                         (1, "", f"app：端口 {PORT} 已被另一个文件夹中的本程序占用（{shown}），"
                                 "请先关闭它，再重新启动。\n"))


class RequestLog(unittest.TestCase):
    def test_the_standard_servers_log_is_inert(self):
        def app(environ, start_response):
            start_response("404 Not Found", [("Content-Length", "0")])
            return []

        sock = port.bind(HOST, 0)
        server = servers.Standard(app, sock, HOST, sock.getsockname()[1], log_requests=True)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            server.start()
            with socket.create_connection(sock.getsockname(), timeout=TIMEOUT) as connection:
                connection.sendall(b"GET /\x1b]0;OWNED\x07\x9b2J\x7f HTTP/1.0\r\nHost: x\r\n\r\n")
                while connection.recv(4096):
                    pass
            server.stop()
            server.join()
        self.assertIn("GET /\\u001b]0;OWNED\\u0007\\u009b2J\\u007f HTTP/1.0", out.getvalue())
        self.assertFalse(set(out.getvalue()) & {"\x1b", "\x07", "\x9b", "\x7f"}, out.getvalue())


class RequestHead(unittest.TestCase):
    def test_what_is_read_one_way(self):
        cases = [
            ("a whole head", b"GET / HTTP/1.1\r\nHost: a\r\nX-Tab:\tv\xe9\r\n\r\nbody \n folded", False),
            ("blank lines before it", b"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", False),
            ("a head still coming", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: b", False),
            ("a line still coming, so far a name", b"GET / HTTP/1.1\r\nX-A", False),
            ("a folded line still coming", b"GET / HTTP/1.1\r\nX-A: b\r\n folded", False),
            ("a folded line", b"GET / HTTP/1.1\r\nX-A: b\r\n folded\r\n", True),
            ("no colon", b"GET / HTTP/1.1\r\nX-A b\r\n\r\n", True),
            ("space before the colon", b"GET / HTTP/1.1\r\nX-A : b\r\n\r\n", True),
            ("an empty name", b"GET / HTTP/1.1\r\n: b\r\n\r\n", True),
            ("a control character", b"GET / HTTP/1.1\r\nX-A: \x1b[2J\r\n\r\n", True),
            ("a bare LF", b"GET / HTTP/1.1\r\nX-A: b\n\r\n", True),
            ("a blank line of a bare LF", b"GET / HTTP/1.1\r\nX-A: b\r\n\n", True),
            ("a request line with a bare LF", b"GET / HTTP/1.1\nHost: a\r\n\r\n", True),
            ("a request line with a bare CR", b"GET /\r HTTP/1.1\r\nHost: a\r\n\r\n", True),
        ]
        for what, head, malformed in cases:
            with self.subTest(what):
                self.assertEqual(request_head.malformed(head), malformed)


# The Host headers and what the door does with them, for /, another path and
# the identity: "app" (the application answers), "identity", or 403.
HOSTS = [
    ("127.0.0.1:48132", True),
    ("localhost:48132", True),
    ("LocalHost:48132", True),
    ("evil.example:48132", False),
    ("rebound.127.0.0.1.nip.io:48132", False),
    ("localhost.:48132", False),
    ("127.0.0.1", False),
    ("localhost:80", False),
    ("127.0.0.1:48132, evil.example:48132", False),
    (None, False),
]
IDENTITY = identity.answer("Fixture", "/srv/程序")


class Door(unittest.TestCase):
    door = guard.door(HOST, PORT, (), IDENTITY)

    def cases(self):
        for host, allowed in HOSTS:
            for path in ("/", "/api/items", identity.PATH):
                expected = ("identity" if path == identity.PATH else "app") if allowed else 403
                yield host, path, expected

    def test_wsgi(self):
        def app(environ, start_response):
            start_response("200 OK", [("Content-Type", "text/plain")])
            return [b"app"]

        door = guard.wsgi(app, self.door)
        for host, path, expected in self.cases():
            with self.subTest(host=host, path=path):
                environ = {"PATH_INFO": path, "SCRIPT_NAME": "", "REQUEST_METHOD": "GET"}
                if host is not None:
                    environ["HTTP_HOST"] = host
                started = []
                body = b"".join(door(environ, lambda status, headers: started.append((status, headers))))
                status, headers = started[0]
                self.assertEqual(self.outcome(int(status.split()[0]), body), expected)
                self.assertEqual([name for name, _ in headers if name.lower().startswith("access-control-")], [])

    def test_asgi(self):
        for host, path, expected in self.cases():
            with self.subTest(host=host, path=path):
                sent, app_called = self.call_asgi("http", host, path)
                if expected == "app":
                    self.assertTrue(app_called)
                    continue
                self.assertFalse(app_called)
                self.assertEqual(self.outcome(sent[0]["status"], sent[1]["body"]), expected)

    def test_asgi_websocket_from_another_site_is_closed(self):
        for host, allowed in HOSTS:
            with self.subTest(host=host):
                sent, app_called = self.call_asgi("websocket", host, "/ws")
                self.assertEqual(app_called, allowed)
                self.assertEqual(sent, [] if allowed else [{"type": "websocket.close", "code": 1008}])

    def test_asgi_lifespan_passes(self):
        sent, app_called = self.call_asgi("lifespan", None, None)
        self.assertTrue(app_called)

    @staticmethod
    def outcome(status, body):
        if status == 403:
            return 403
        return "identity" if body == IDENTITY else body.decode()

    def call_asgi(self, kind, host, path):
        called = []
        sent = []

        async def app(scope, receive, send):
            called.append(scope)

        async def receive():
            return {"type": "websocket.connect"} if kind == "websocket" else {"type": "http.request"}

        async def send(message):
            sent.append(message)

        scope = {"type": kind, "headers": [] if host is None else [(b"host", host.encode())]}
        if path is not None:
            scope.update(path=path, root_path="")
        asyncio.run(guard.asgi(app, self.door)(scope, receive, send))
        return sent, bool(called)


class OriginRule(unittest.TestCase):
    """The door in front of the application, called in-process: every
    refused request leaves the application uncalled."""

    entrance = guard.door(HOST, PORT, (), IDENTITY)

    def wsgi(self, method, headers, entrance=None):
        seen = []

        def app(environ, start_response):
            seen.append(environ["REQUEST_METHOD"])
            start_response("200 OK", [("Content-Type", "text/plain")])
            return [b"app"]

        environ = {"REQUEST_METHOD": method, "PATH_INFO": "/", "SCRIPT_NAME": "", "HTTP_HOST": f"{HOST}:{PORT}"}
        environ.update({"HTTP_" + name.upper().replace("-", "_"): value for name, value in headers.items()})
        started = []
        body = b"".join(guard.wsgi(app, entrance or self.entrance)(environ, lambda *args: started.append(args)))
        return int(started[0][0].split()[0]), body, seen

    def asgi(self, kind, method, headers, entrance=None):
        seen, sent = [], []

        async def app(scope, receive, send):
            seen.append(scope["type"])

        async def receive():
            return {"type": "websocket.connect"} if kind == "websocket" else {"type": "http.request"}

        async def send(message):
            sent.append(message)

        scope = {"type": kind, "path": "/", "root_path": "",
                 "headers": [(b"host", f"{HOST}:{PORT}".encode())]
                 + [(name.lower().encode(), value.encode()) for name, value in headers.items()]}
        if kind == "http":
            scope["method"] = method
        asyncio.run(guard.asgi(app, entrance or self.entrance)(scope, receive, send))
        return sent, seen

    def test_http_wsgi_and_asgi(self):
        for what, method, headers, admitted in origin_cases():
            with self.subTest(what, method=method):
                status, body, seen = self.wsgi(method, headers)
                self.assertEqual((status, bool(seen)), (200, True) if admitted else (403, False))
                if not admitted:
                    self.assertEqual(body.decode(), "不接受其他网站经浏览器发来的请求。")
                sent, seen = self.asgi("http", method, headers)
                self.assertEqual(bool(seen), admitted)
                if not admitted:
                    self.assertEqual(sent[0]["status"], 403)

    def test_websocket_handshakes(self):
        for what, headers, admitted in WEBSOCKET_CASES:
            with self.subTest(what):
                sent, seen = self.asgi("websocket", None, headers)
                self.assertEqual(bool(seen), admitted)
                self.assertEqual(sent, [] if admitted else [{"type": "websocket.close", "code": 1008}])

    def test_repeated_headers_are_no_ones_own(self):
        cases = [
            ("two Origins, the own first", [(b"origin", OWN.encode()), (b"origin", EVIL.encode())]),
            ("two Sec-Fetch-Site", [(b"sec-fetch-site", b"same-origin"), (b"sec-fetch-site", b"cross-site")]),
            ("two Hosts", [(b"host", f"{HOST}:{PORT}".encode())]),
        ]
        for what, extra in cases:
            with self.subTest(what):
                seen = []

                async def app(scope, receive, send):
                    seen.append(scope)

                async def send(message):
                    pass

                scope = {"type": "http", "method": "POST", "path": "/", "root_path": "",
                         "headers": [(b"host", f"{HOST}:{PORT}".encode())] + extra}
                asyncio.run(guard.asgi(app, self.entrance)(scope, None, send))
                self.assertEqual(seen, [])

    def test_the_identity_is_behind_the_rule(self):
        status, body, _ = self.wsgi("GET", site("cross-site", "cors", "empty", EVIL))
        self.assertEqual(status, 403)
        environ = {"REQUEST_METHOD": "GET", "PATH_INFO": identity.PATH, "SCRIPT_NAME": "",
                   "HTTP_HOST": f"{HOST}:{PORT}", "HTTP_ORIGIN": EVIL}
        started = []
        body = b"".join(guard.wsgi(None, self.entrance)(environ, lambda *args: started.append(args)))
        self.assertEqual((started[0][0], body), ("403 Forbidden", "不接受其他网站经浏览器发来的请求。".encode()))

    def test_allowed_origins(self):
        extension = "chrome-extension://abcdefghijklmnopabcdefghijklmnop"
        entrance = guard.door(HOST, PORT, ["http://Companion.example:8080", extension], IDENTITY)
        cases = [
            ("the allowed origin posts", "POST", site("cross-site", "cors", "empty", "http://companion.example:8080"),
             True),
            ("the allowed origin, old browser", "PUT", {"Origin": "http://COMPANION.example:8080"}, True),
            ("the extension", "POST", site("cross-site", "cors", "empty", extension), True),
            ("the allowed host on another port", "POST", {"Origin": "http://companion.example"}, False),
            ("the allowed host under https", "POST", {"Origin": "https://companion.example:8080"}, False),
            ("another site", "POST", site("cross-site", "cors", "empty", EVIL), False),
            ("a sandboxed page", "POST", {"Origin": "null"}, False),
            ("another site's frame, no Origin", "GET", site("cross-site", "navigate", "iframe"), False),
        ]
        for what, method, headers, admitted in cases:
            with self.subTest(what):
                self.assertEqual(self.wsgi(method, headers, entrance)[0], 200 if admitted else 403)
                self.assertEqual(bool(self.asgi("http", method, headers, entrance)[1]), admitted)

    def test_service_workers_when_allowed(self):
        entrance = guard.door(HOST, PORT, (), IDENTITY, service_workers=True)
        for what, method, headers in SERVICE_WORKER_CASES:
            with self.subTest(what):
                self.assertEqual(self.wsgi(method, headers, entrance)[0], 200)
                self.assertTrue(self.asgi("http", method, headers, entrance)[1])
                self.assertEqual(self.wsgi(method, headers)[0], 403)
        # Another site's worker script is still another site's request.
        headers = {**site("cross-site", "no-cors", "script", EVIL), "Service-Worker": "script"}
        self.assertEqual(self.wsgi("GET", headers, entrance)[0], 403)

    def test_what_another_program_left_is_cleared(self):
        this = self.entrance.program
        cookie = self.entrance.cookie
        navigation = site("none", "navigate", "document")
        worker = {**site("same-origin", "same-origin", "serviceworker"), "Service-Worker": "script"}
        cases = [
            # what, the headers, the Cookie header, the status, whether cleared
            ("the first page, no cookie", navigation, None, 200, True),
            ("another program named", navigation, f"{cookie}=0123456789abcdef0123456789abcdef", 200, True),
            ("this program named", navigation, f"{cookie}={this}", 200, False),
            ("this program named among others", navigation, f"a=1; {cookie}={this}; b=2", 200, False),
            # The library sets its cookie at Path=/ only: another under the
            # same name is a script's, of a page of another program or of
            # another port (cookies are shared by the ports of a host), and
            # names no program that was here since this one cleared.
            ("this program, and another under the same name", navigation, f"{cookie}={this}; {cookie}=0", 200,
             False),
            ("a script's cookie of a longer path, then this program's", navigation, f"{cookie}=0; {cookie}={this}",
             200, False),
            ("this program under another port's name", navigation, f"velmaro-program-8000={this}", 200, True),
            ("the own page's fetch()", site("same-origin", "cors", "empty", OWN), None, 200, True),
            ("a link on another site", site("cross-site", "navigate", "document"), None, 200, True),
            ("no browser", {}, None, 200, True),
            ("the worker's script, refused", worker, None, 403, True),
            ("another site's fetch()", site("cross-site", "cors", "empty", EVIL), None, 403, False),
            ("another site's image", site("cross-site", "no-cors", "image"), None, 403, False),
            ("a prefetch", {**navigation, "Sec-Purpose": "prefetch"}, None, 403, False),
        ]
        for what, headers, cookies, status, cleared in cases:
            with self.subTest(what):
                headers = dict(headers, **({"Cookie": cookies} if cookies else {}))
                started = []

                def app(environ, start_response):
                    start_response("200 OK", [("Content-Type", "text/plain")])
                    return [b"app"]

                environ = {"REQUEST_METHOD": "GET", "PATH_INFO": "/", "SCRIPT_NAME": "", "HTTP_HOST": f"{HOST}:{PORT}"}
                environ.update({"HTTP_" + name.upper().replace("-", "_"): value for name, value in headers.items()})
                b"".join(guard.wsgi(app, self.entrance)(environ, lambda *args: started.append(args)))
                sent = []

                async def asgi_app(scope, receive, send):
                    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"0")]})
                    await send({"type": "http.response.body", "body": b""})

                async def send(message):
                    sent.append(message)

                scope = {"type": "http", "method": "GET", "path": "/", "root_path": "",
                         "headers": [(b"host", f"{HOST}:{PORT}".encode())]
                         + [(name.lower().encode(), value.encode()) for name, value in headers.items()]}
                asyncio.run(guard.asgi(asgi_app, self.entrance)(scope, None, send))
                for got_status, got in ((int(started[0][0].split()[0]), dict(started[0][1])),
                                        (sent[0]["status"], {name.decode(): value.decode()
                                                             for name, value in sent[0]["headers"]})):
                    self.assertEqual(got_status, status)
                    if cleared:
                        self.assertEqual(got.get("Clear-Site-Data", got.get("clear-site-data")), '"cache", "storage"')
                        set_cookie = got.get("Set-Cookie", got.get("set-cookie"))
                        self.assertEqual(set_cookie, f"{cookie}={this}; Path=/; Max-Age=315360000; HttpOnly; "
                                                     "SameSite=Lax")
                    else:
                        self.assertNotIn("clear-site-data", {name.lower() for name in got})
                        self.assertNotIn("set-cookie", {name.lower() for name in got})

    def test_an_allowed_origin_clears_nothing(self):
        # Its fetch() carries none of this origin's cookies: it must not be
        # taken for a browser that saw another program here.
        entrance = guard.door(HOST, PORT, ["http://companion.example:8080"], IDENTITY)
        headers = site("cross-site", "cors", "empty", "http://companion.example:8080")
        request = guard.Request("POST", headers["Sec-Fetch-Site"], headers["Origin"], headers["Sec-Fetch-Mode"],
                                headers["Sec-Fetch-Dest"])
        self.assertTrue(guard.admitted(request, entrance))
        self.assertEqual(guard.left_by_another(request, None, entrance), [])
        environ = {"REQUEST_METHOD": "POST", "PATH_INFO": "/", "SCRIPT_NAME": "", "HTTP_HOST": f"{HOST}:{PORT}"}
        environ.update({"HTTP_" + name.upper().replace("-", "_"): value for name, value in headers.items()})
        started = []

        def app(environ, start_response):
            start_response("200 OK", [("Content-Type", "text/plain")])
            return [b"app"]

        b"".join(guard.wsgi(app, entrance)(environ, lambda *args: started.append(args)))
        self.assertEqual([name for name, _ in started[0][1]], ["Content-Type"])
        old_browser = guard.Request("POST", origin="http://companion.example:8080")
        self.assertTrue(guard.admitted(old_browser, entrance))
        self.assertEqual(guard.left_by_another(old_browser, None, entrance), [])
        self.assertEqual(len(guard.left_by_another(guard.Request("POST", origin=OWN), None, entrance)), 2)

    def test_the_program_cookie_names_the_identity(self):
        other = guard.door(HOST, PORT, (), identity.answer("Fixture", "/srv/另一个"))
        again = guard.door(HOST, PORT, (), identity.answer("Fixture", "/srv/程序"))
        self.assertEqual(again.program, self.entrance.program)
        self.assertNotEqual(other.program, self.entrance.program)
        self.assertEqual((self.entrance.cookie, guard.door(HOST, 8000, (), IDENTITY).cookie),
                         (f"velmaro-program-{PORT}", "velmaro-program-8000"))

    def test_what_is_no_exact_origin_is_refused(self):
        cases = [
            ("http://example.com:8080", "http://example.com:8080"),
            ("HTTPS://Example.COM:443", "https://example.com"),
            ("http://127.0.0.1:5173", "http://127.0.0.1:5173"),
            ("*", None), ("null", None), ("http://*.example.com", None), ("http://example.com/", None),
            ("http://example.com/app", None), ("example.com", None), ("http://user@example.com", None),
            ("http://example.com:99999", None), (" http://example.com", None), ("http://example.com?", None),
        ]
        for origin, normal in cases:
            with self.subTest(origin):
                self.assertEqual(guard.normal_origin(origin), normal)
                if normal is None:
                    with self.assertRaises(guard.OriginError):
                        guard.door(HOST, PORT, ["http://fine.example", origin], IDENTITY)
        errors = io.StringIO()
        with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()) as out:
            status = run.main("nothing:here", argv=["--host", HOST, "--port", "1", "--input", "/nonexistent/i",
                                                    "--output", "/nonexistent/o", "--data", "/nonexistent/d"],
                              allowed_origins=["*"])
        self.assertEqual((status, out.getvalue(), errors.getvalue()),
                         (2, "", "app：允许的来源 * 有误：只能是完整的来源，"
                                 "如 http://example.com:8080，不能用 * 或 null\n"))


# A fixture application: it records, at its import, what it found, may wait
# there, and serves a page of its folders.
FIXTURE_MAIN = '''import os
import sys

import velmaro_serve

if os.environ.get("FIXTURE_NO_WAITRESS"):
    sys.modules["waitress"] = None  # as if it were not installed
if os.environ.get("FIXTURE_ASGI"):
    velmaro_serve.serve("app.asgiweb:application", interface="asgi", name="Fixture")
velmaro_serve.serve("app.web:application", name="Fixture")
'''
# An ASGI application whose lifespan takes its time: its startup ends by
# marking the application imported; its shutdown notes whether the port is
# still held while it runs.
FIXTURE_ASGI = '''import asyncio
import os
import socket


def data(name):
    return os.path.join(os.environ["VELMARO_DATA_DIR"], name)


def port_held():
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", 48132))
        except OSError:
            return "held"
        return "free"


async def application(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                if os.environ.get("FIXTURE_STARTUP_FAILS"):
                    await send({"type": "lifespan.startup.failed", "message": "the model is missing"})
                    return
                await asyncio.sleep(float(os.environ.get("FIXTURE_STARTUP_SECONDS", "0")))
                open(data("imported"), "w").close()
            else:
                await asyncio.sleep(1)
                with open(data("shutdown.txt"), "w") as note:
                    note.write(port_held())
            await send({"type": message["type"] + ".complete"})
            if message["type"] == "lifespan.shutdown":
                return
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"5")]})
    await send({"type": "http.response.body", "body": b"asgi!"})
'''
FIXTURE_WEB = '''import json
import os
import time

FOUND = {name: os.environ.get(name) for name in ("VELMARO_INPUT_DIR", "VELMARO_OUTPUT_DIR", "VELMARO_DATA_DIR")}
FOUND["made"] = all(os.path.isdir(path or "") for path in list(FOUND.values()))
with open(os.path.join(os.environ["VELMARO_DATA_DIR"], "imports.txt"), "a") as imports:
    imports.write(json.dumps(FOUND) + "\\n")
if os.environ.get("FIXTURE_IMPORT_WAIT"):
    open(os.environ["FIXTURE_IMPORT_WAIT"], "w").close()
    time.sleep(float(os.environ.get("FIXTURE_IMPORT_SECONDS", "600")))
open(os.path.join(os.environ["VELMARO_DATA_DIR"], "imported"), "w").close()


def application(environ, start_response):
    if environ["PATH_INFO"] == "/slow":
        open(os.path.join(os.environ["VELMARO_DATA_DIR"], "slow began"), "w").close()
        time.sleep(1)
    body = json.dumps(FOUND).encode()
    start_response("200 OK", [("Content-Type", "application/json"), ("Content-Length", str(len(body)))])
    return [body]
'''
# A browser that notes whether the application had been imported when it
# was asked to open the address, then waits as long as it is told to.
BROWSER = '''#!/bin/sh
if [ -e "$FIXTURE_DATA/imported" ]; then state=imported; else state=early; fi
printf '%s %s\\n' "$state" "$1" >> "$FIXTURE_BROWSER_RECORD"
exec sleep "${FIXTURE_BROWSER_SECONDS:-0}"
'''


# The console of a page load on each server: an application that answers
# its page and fails at /boom; whether requests are logged is asked for in
# the call or in the environment.
NOISY_MAIN = '''import os

import velmaro_serve

server = os.environ["FIXTURE_SERVER"]
asked = os.environ.get("FIXTURE_LOG_REQUESTS") == "1"
if server == "uvicorn":
    velmaro_serve.serve("app.noisy:asgi", interface="asgi", name="Fixture", log_requests=asked)
velmaro_serve.serve("app.noisy:wsgi", name="Fixture", server=server, log_requests=asked)
'''
NOISY = '''def wsgi(environ, start_response):
    if environ["PATH_INFO"] == "/boom":
        raise RuntimeError("the application failed")
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "2")])
    return [b"ok"]


async def asgi(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            await send({"type": message["type"] + ".complete"})
            if message["type"] == "lifespan.shutdown":
                return
    if scope["path"] == "/boom":
        raise RuntimeError("the application failed")
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"2")]})
    await send({"type": "http.response.body", "body": b"ok"})
'''
# A line that a server writes for each request, in any of their formats.
REQUEST_LINE = re.compile(r'"GET /\S* HTTP/1\.1" (200|500)')


class Running(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="serve-run-"))
        self.addCleanup(shutil.rmtree, self.scratch)
        self.assertTrue(port_free(), "something holds 127.0.0.1:48132")

    def folder(self, name="程序 folder"):
        folder = self.scratch / name
        (folder / "app").mkdir(parents=True)
        (folder / "app" / "__init__.py").write_text("")
        (folder / "app" / "__main__.py").write_text(FIXTURE_MAIN)
        (folder / "app" / "web.py").write_text(FIXTURE_WEB)
        (folder / "app" / "asgiweb.py").write_text(FIXTURE_ASGI)
        copy_library(folder)
        return folder

    def start(self, folder, *extra, wait=None, import_seconds=600, browser_seconds=0, relative=False,
              record="browser", environment=None):
        """Starts python -m app in FOLDER as the launcher does (relative
        folder options when asked); returns the process and the path of the
        browser's record, RECORD.txt. With `wait`, the application's import
        makes that file and then waits `import_seconds`."""
        record = self.scratch / f"{record}.txt"
        script = self.scratch / "browser.sh"
        script.write_text(BROWSER)
        script.chmod(0o755)
        environment = dict(os.environ, **(environment or {}), BROWSER=str(script), FIXTURE_BROWSER_RECORD=str(record),
                           FIXTURE_DATA=str(folder / "data"), FIXTURE_BROWSER_SECONDS=str(browser_seconds),
                           FIXTURE_IMPORT_SECONDS=str(import_seconds),
                           PYTHONDONTWRITEBYTECODE="1", PYTHONIOENCODING="utf-8",
                           # A proxy that leads nowhere: the probes of the
                           # port must not go through it.
                           http_proxy="http://127.0.0.1:9", HTTP_PROXY="http://127.0.0.1:9")
        environment.pop("no_proxy", None)
        environment.pop("NO_PROXY", None)
        environment.pop("PYTHONPATH", None)
        if wait is not None:
            environment["FIXTURE_IMPORT_WAIT"] = str(wait)
        folders = [name if relative else str(folder / name) for name in ("input", "output", "data")]
        command = [sys.executable, "-m", "app", "--host", HOST, "--port", str(PORT), "--input", folders[0],
                   "--output", folders[1], "--data", folders[2], *extra]
        # Files, not pipes: a browser that is still open holds them.
        with open(self.scratch / f"{record.stem}.out", "wb") as out, \
                open(self.scratch / f"{record.stem}.err", "wb") as errors:
            process = subprocess.Popen(command, cwd=folder, env=environment, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=errors, start_new_session=True)
        process.streams = (Path(out.name), Path(errors.name))
        self.addCleanup(end_group, process)
        return process, record

    @staticmethod
    def finished(process):
        """The exit status, standard output and standard error of the run."""
        process.wait(timeout=TIMEOUT)
        out, errors = (path.read_text(encoding="utf-8") for path in process.streams)
        return process.returncode, out, errors

    def serving(self, process):
        wait_for(lambda: process.poll() is not None or port.fetch_identity(HOST, PORT) is not None,
                 "the service")
        self.assertIsNone(process.returncode, "the service ended")

    def stop(self, process, number=signal.SIGINT):
        os.kill(process.pid, number)
        return self.finished(process)

    def imports(self, folder):
        return (folder / "data" / "imports.txt").read_text().splitlines()

    def test_folders_and_their_variables_before_the_import(self):
        folder = self.folder()
        process, _ = self.start(folder, relative=True)
        self.serving(process)
        found = {name: str(folder / name) for name in ("input", "output", "data")}
        expected = {"VELMARO_INPUT_DIR": found["input"], "VELMARO_OUTPUT_DIR": found["output"],
                    "VELMARO_DATA_DIR": found["data"], "made": True}
        self.assertEqual(json.loads(request("GET")[1]), expected)
        self.assertEqual([json.loads(line) for line in self.imports(folder)], [expected])
        status, out, errors = self.stop(process)
        self.assertEqual((status, errors), (0, ""))
        self.assertTrue(out.endswith(STOPPED), out)
        self.assertTrue(port_free())

    def test_second_start_runs_no_code_of_the_application(self):
        first = self.folder()
        process, _ = self.start(first, "--open-browser")
        self.serving(process)
        copy = self.scratch / "copy"
        shutil.copytree(first, copy, ignore=shutil.ignore_patterns("data", "input", "output"))
        cases = [
            # folder, options, status, stdout, stderr, what the browser was asked
            (first, ["--open-browser"], 0, f"app：本程序已在运行，已在浏览器中打开 {URL}\n", "", f"imported {URL}\n"),
            (first, [], 0, f"app：本程序已在运行，请在浏览器中打开 {URL}\n", "", ""),
            (copy, ["--open-browser"], 1, "",
             f"app：端口 48132 已被另一个文件夹中的本程序占用（{first}），请先关闭它，再重新启动。\n", ""),
        ]
        for index, (folder, options, status, out, errors, opened) in enumerate(cases):
            with self.subTest(folder=folder.name, options=options):
                second, record = self.start(folder, *options, record=f"second-{index}")
                self.assertEqual(self.finished(second), (status, out, errors))
                self.assertEqual(record.read_text() if record.exists() else "", opened)
        self.assertEqual(len(self.imports(first)), 1, "the second start imported the application")
        self.assertFalse((copy / "data" / "imports.txt").exists(), "the copy imported the application")
        self.assertEqual(self.stop(process)[0], 0)

    def test_the_browser_opens_once_the_application_serves_and_may_hang(self):
        # The import takes a second; a browser opened before it ended finds
        # no "imported" file. The browser then never returns.
        folder = self.folder()
        process, record = self.start(folder, "--open-browser", wait=self.scratch / "importing", import_seconds=1,
                                     browser_seconds=600)
        self.assertEqual(wait_for(lambda: record.exists() and record.read_text(), "the browser"),
                         f"imported {URL}\n")
        self.assertEqual(request("GET")[0], 200)
        status, out, errors = self.stop(process)
        said = [line for line in out.splitlines(keepends=True) if line.startswith("app：")]
        self.assertEqual((status, said, errors), (0, [f"app：服务已启动 {URL}\n", STOPPED], ""))

    def test_an_application_that_cannot_be_served(self):
        cases = [("no such object", 'velmaro_serve.serve("app.web:nothing", name="Fixture")\n',
                  "app：模块 app.web 中没有 nothing\n")]
        if importlib.util.find_spec("uvicorn") is None:
            cases.append(("ASGI without uvicorn",
                          'velmaro_serve.serve("app.web:application", interface="asgi", name="Fixture")\n',
                          "app：没有安装 uvicorn，无法提供 ASGI 应用的服务。\n"))
        for what, call, line in cases:
            with self.subTest(what):
                folder = self.folder(what)
                (folder / "app" / "__main__.py").write_text("import velmaro_serve\n\n" + call)
                process, _ = self.start(folder)
                self.assertEqual(self.finished(process), (1, "", line))
                self.assertTrue(port_free())

    def test_the_server_chosen_for_wsgi(self):
        # Whichever Python runs the tests: waitress must be there, and is
        # then hidden from the application for the other case.
        if importlib.util.find_spec("waitress") is None:
            reason = f"{sys.executable} has no waitress: run scripts/install-deps and use Debian's python3"
            if os.environ.get("CI"):
                self.fail(reason)
            self.skipTest(reason)
        for hidden, server in ((False, "waitress"), (True, "WSGIServer/")):
            with self.subTest(waitress_hidden=hidden):
                folder = self.folder(f"waitress hidden {hidden}")
                process, _ = self.start(folder, environment={"FIXTURE_NO_WAITRESS": "1"} if hidden else {})
                self.serving(process)
                connection = http.client.HTTPConnection(HOST, PORT, timeout=TIMEOUT)
                connection.request("GET", "/")
                response = connection.getresponse()
                response.read()
                connection.close()
                self.assertEqual(response.status, 200)
                self.assertTrue(response.getheader("Server", "").startswith(server), response.getheader("Server"))
                status, out, errors = self.stop(process)
                self.assertEqual(status, 0, (out, errors))

    def test_the_console_of_a_page_load(self):
        """No request lines unless asked for, in the call or the
        environment; an application's error and its traceback in any case."""
        for module in ("waitress", "uvicorn"):
            if importlib.util.find_spec(module) is None:
                reason = f"{sys.executable} has no {module}: run scripts/install-deps and use Debian's python3"
                if os.environ.get("CI"):
                    self.fail(reason)
                self.skipTest(reason)
        for server in ("standard", "waitress", "uvicorn"):
            for asked, logged in (({}, False), ({"FIXTURE_LOG_REQUESTS": "1"}, True),
                                  ({"VELMARO_LOG_REQUESTS": "1"}, True)):
                with self.subTest(server=server, asked=asked):
                    folder = self.folder(f"noisy {server} {logged} {len(asked) and list(asked)[0]}")
                    (folder / "app" / "__main__.py").write_text(NOISY_MAIN)
                    (folder / "app" / "noisy.py").write_text(NOISY)
                    process, _ = self.start(folder, environment={"FIXTURE_SERVER": server, **asked})
                    self.serving(process)
                    for path in ("/", "/page", "/?q=1"):
                        self.assertEqual(request("GET", path), (200, b"ok"))
                    self.assertEqual(request("GET", "/boom")[0], 500)
                    status, out, errors = self.stop(process)
                    console = out + errors
                    self.assertEqual(status, 0, console)
                    self.assertIn("Traceback", errors)
                    self.assertIn("RuntimeError: the application failed", errors)
                    lines = [line for line in console.splitlines() if REQUEST_LINE.search(line)]
                    if logged:
                        self.assertTrue(any('"GET /page HTTP/1.1" 200' in line for line in lines), console)
                        self.assertTrue(any('"GET /boom HTTP/1.1" 500' in line for line in lines), console)
                    else:
                        self.assertEqual(lines, [], console)
                        self.assertNotIn("INFO:", console)

    def test_a_request_under_way_is_answered_at_the_stop(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                folder = self.folder(f"under way {number.name}")
                process, _ = self.start(folder)
                self.serving(process)
                answers = []
                asking = threading.Thread(target=lambda: answers.append(request("GET", "/slow")))
                asking.start()
                wait_for((folder / "data" / "slow began").exists, "the request")
                os.kill(process.pid, number)
                asking.join(TIMEOUT)
                status, out, errors = self.finished(process)
                self.assertEqual((status, errors), (0, ""))
                self.assertEqual([status for status, _ in answers], [200])
                self.assertTrue(port_free())

    def test_asgi_lifespan_runs_whole_while_the_port_is_held(self):
        if importlib.util.find_spec("uvicorn") is None:
            reason = f"{sys.executable} has no uvicorn: run scripts/install-deps and use Debian's python3"
            if os.environ.get("CI"):
                self.fail(reason)
            self.skipTest(reason)
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                folder = self.folder(f"asgi {number.name}")
                # A startup that takes a second: the browser opens after it.
                process, record = self.start(folder, "--open-browser", record=f"asgi-{number.name}",
                                             environment={"FIXTURE_ASGI": "1", "FIXTURE_STARTUP_SECONDS": "1"})
                self.assertEqual(wait_for(lambda: record.exists() and record.read_text(), "the browser"),
                                 f"imported {URL}\n")
                self.assertEqual(request("GET"), (200, b"asgi!"))
                status, out, errors = self.stop(process, number)
                # uvicorn's notes of the start and the stop are not shown;
                # the shutdown ran whole, the port still held.
                self.assertEqual((status, errors), (0, ""))
                self.assertTrue(out.endswith(STOPPED), out)
                self.assertEqual((folder / "data" / "shutdown.txt").read_text(), "held")
                self.assertTrue(port_free())

    def test_a_startup_that_fails_is_no_stop(self):
        if importlib.util.find_spec("uvicorn") is None:
            reason = f"{sys.executable} has no uvicorn: run scripts/install-deps and use Debian's python3"
            if os.environ.get("CI"):
                self.fail(reason)
            self.skipTest(reason)
        folder = self.folder()
        process, _ = self.start(folder, environment={"FIXTURE_ASGI": "1", "FIXTURE_STARTUP_FAILS": "1"})
        status, out, errors = self.finished(process)
        self.assertEqual(status, 1, out + errors)
        self.assertIn("the model is missing", errors)
        self.assertTrue(errors.endswith("app：服务意外停止。\n"), errors)
        self.assertNotIn("服务已停止", out)
        self.assertTrue(port_free())

    def test_stop_signals_at_each_stage(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            for stage in ("importing", "serving"):
                with self.subTest(signal=number.name, stage=stage):
                    folder = self.folder(f"{number.name} {stage}")
                    entered = self.scratch / f"{number.name}-{stage}"
                    process, _ = self.start(folder, wait=entered if stage == "importing" else None)
                    if stage == "importing":
                        wait_for(entered.exists, "the import")
                    else:
                        self.serving(process)
                    status, out, errors = self.stop(process, number)
                    self.assertEqual((status, out, errors), (0, STOPPED if stage == "importing" else out, ""))
                    self.assertTrue(out.endswith(STOPPED), out)
                    self.assertTrue(port_free(), "the port is still held")


def main():
    parser = argparse.ArgumentParser()
    _, rest = parser.parse_known_args()
    import private_network
    if not private_network.enter():
        print(private_network.NOTE, file=sys.stderr)
    # In an empty working directory of their own, which they must leave
    # empty: the tests make their folders elsewhere.
    working = tempfile.mkdtemp(prefix="serve-cwd-")
    os.chdir(working)
    program = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False)
    left = os.listdir(working)
    shutil.rmtree(working)
    if left:
        print(f"the tests left {sorted(left)} in the working directory", file=sys.stderr)
        sys.exit(1)
    sys.exit(not program.result.wasSuccessful())


if __name__ == "__main__":
    main()
