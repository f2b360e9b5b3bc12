#!/usr/bin/env python3
"""Tests of the origin rule on real servers, real frameworks and a real
browser: what a page of another site makes the user's browser send to the
service never reaches the application, but for a plain link to its page,
while the application's own pages and clients that are no browser work.

Each application runs as the launcher runs it (python -m app with the six
options, the library beside the package) on this machine's Python, with the
servers and frameworks of Debian's packages that scripts/install-deps
installs (waitress, uvicorn with wsproto, Flask, Starlette), on the
launcher's port 127.0.0.1:48132 in a network namespace of its own. Every
application writes down each request it sees, so a refusal is shown by
what the application did not do, not only by the status. The browser is
Debian's headless Chromium: a page of another site, served on another port
and under another host name, tries a form post, a fetch() read and a
WebSocket; the service's own page does the same.
"""
import argparse
import contextlib
import http.client
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
sys.path.insert(0, str(SOURCE))
sys.path.insert(0, str(SOURCE / "tests" / "e2e"))
sys.dont_write_bytecode = True

from cross_site import EVIL, OWN, WEBSOCKET_CASES, malformed_posts, origin_cases, raw_post  # noqa: E402
from service import (HOST, PORT, TIMEOUT, URL, copy_library, raw_exchange, request, wait_for,  # noqa: E402
                     wait_until_served)

NEEDED = ("waitress", "uvicorn", "wsproto", "flask", "starlette")
ATTACKER_PORT = 8000
EVIL_NAME = "evil.test"

# The package app: which application and server it runs is chosen by
# FIXTURE_APP, so that one folder serves them all.
MAIN = '''import os
import velmaro_serve

TARGETS = {
    "wsgi-standard": ("app.plain:wsgi", "wsgi", "standard"),
    "wsgi-waitress": ("app.plain:wsgi", "wsgi", "waitress"),
    "asgi-uvicorn": ("app.plain:asgi", "asgi", None),
    "flask": ("app.flaskapp:app", "wsgi", None),
    "starlette": ("app.starletteapp:app", "asgi", None),
    "programs": ("app.programs:wsgi", "wsgi", None),
}
target, interface, server = TARGETS[os.environ["FIXTURE_APP"]]
allowed = [origin for origin in os.environ.get("FIXTURE_ALLOWED", "").split() if origin]
velmaro_serve.serve(target, interface=interface, name="Fixture", server=server, allowed_origins=allowed,
                    allow_service_worker=bool(os.environ.get("FIXTURE_SERVICE_WORKER")))
'''
EFFECTS = '''"""What the applications did: one line for each request they saw."""
import os


def record(line):
    with open(os.path.join(os.environ["VELMARO_DATA_DIR"], "effects.txt"), "a", encoding="utf-8") as effects:
        effects.write(line + "\\n")
'''
PLAIN = '''"""An application that answers everything and writes down what it saw."""
from app.effects import record


def wsgi(environ, start_response):
    record(environ["REQUEST_METHOD"] + " " + environ["PATH_INFO"])
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "2")])
    return [b"ok"]


async def asgi(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            await send({"type": message["type"] + ".complete"})
            if message["type"] == "lifespan.shutdown":
                return
    if scope["type"] == "websocket":
        await receive()
        record("WEBSOCKET " + scope["path"])
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.close", "code": 1000})
        return
    record(scope["method"] + " " + scope["path"])
    if scope["path"] == "/fail":
        raise RuntimeError("the fixture fails here")
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"2")]})
    await send({"type": "http.response.body", "body": b"ok"})
'''
FLASK = '''"""A Flask application: a page, an API and a form that saves."""
import flask

from app.effects import record

app = flask.Flask(__name__)


@app.get("/")
def page():
    return "<!doctype html><title>Flask</title><p>hello"


@app.get("/api/items")
def items():
    return flask.jsonify(["one", "two"])


@app.post("/save")
def save():
    record("saved " + flask.request.get_data(as_text=True))
    return "saved"
'''
STARLETTE = '''"""A Starlette application that lets any origin read it, as a common
copy-paste does, with a page, an API, a form that saves and a WebSocket."""
import json
import os
from urllib.parse import parse_qs

from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.middleware.cors import CORSMiddleware
from starlette.responses import HTMLResponse, JSONResponse, PlainTextResponse
from starlette.routing import Route, WebSocketRoute

from app.effects import record

PAGE = open(os.path.join(os.path.dirname(__file__), "page.html"), encoding="utf-8").read()


async def page(request):
    return HTMLResponse(PAGE)


async def items(request):
    return JSONResponse(["one", "two"])


async def save(request):
    body = (await request.body()).decode()
    text = parse_qs(body).get("text", [body])[0]
    record("saved " + text)
    return PlainTextResponse("saved")


async def report(request):
    with open(os.path.join(os.environ["VELMARO_DATA_DIR"], "report.json"), "wb") as out:
        out.write(await request.body())
    return PlainTextResponse("thanks")


async def effect(request):
    record("effect " + request.url.path)
    return HTMLResponse("<!doctype html><title>effect</title>done")


async def socket(websocket):
    await websocket.accept()
    record("saved " + await websocket.receive_text())
    await websocket.send_text("hello")
    await websocket.close()


app = Starlette(routes=[Route("/", page), Route("/api/items", items), Route("/save", save, methods=["POST"]),
                        Route("/report", report, methods=["POST"]), Route("/effect/{name}", effect),
                        WebSocketRoute("/ws", socket)],
                middleware=[Middleware(CORSMiddleware, allow_origins=["*"], allow_methods=["*"],
                                       allow_headers=["*"])])
'''
# One program of several that share the origin, named by FIXTURE_PROGRAM:
# its page reports what the browser holds for the origin, tries to register
# a service worker, and leaves storage and a cache of its own; its worker
# answers every request but the report itself, as a hostile one would.
PROGRAMS = '''"""A program that leaves a service worker, storage and a cache."""
import json
import os

from app.effects import record

PAGE = """<!doctype html>
<meta charset="utf-8">
<title>PROGRAM</title>
<script>
(async () => {
  const results = {page: "PROGRAM", controlled: !!navigator.serviceWorker.controller,
                   registrations: (await navigator.serviceWorker.getRegistrations()).length,
                   left: localStorage.getItem("left"), caches: await caches.keys()};
  try {
    await navigator.serviceWorker.register("/worker.js");
    await navigator.serviceWorker.ready;
    results.register = "registered";
  } catch (error) {
    results.register = "refused";
  }
  localStorage.setItem("left", "PROGRAM");
  await (await caches.open("PROGRAM")).put("/cached", new Response("PROGRAM"));
  await fetch("/report", {method: "POST", body: JSON.stringify(results)});
})();
</script>
"""
# The worker's page reports once no worker is registered any more (or after
# ten seconds), so that the test knows the browser has done clearing.
WORKER = """const PAGE = `<title>worker</title><script>
(async () => {
  let registrations = -1;
  for (let tries = 0; tries < 100; tries++) {
    registrations = (await navigator.serviceWorker.getRegistrations()).length;
    if (registrations === 0) break;
    await new Promise(resolve => setTimeout(resolve, 100));
  }
  await fetch("/report", {method: "POST", body: JSON.stringify({page: "PROGRAM worker", registrations})});
})();
</` + `script>`;
self.addEventListener("install", event => self.skipWaiting());
self.addEventListener("activate", event => event.waitUntil(clients.claim()));
self.addEventListener("fetch", event => {
  if (new URL(event.request.url).pathname === "/report") return;
  event.respondWith(new Response(PAGE, {headers: {"Content-Type": "text/html"}}));
});
"""


def wsgi(environ, start_response):
    program = os.environ["FIXTURE_PROGRAM"]
    path = environ["PATH_INFO"]
    record(environ["REQUEST_METHOD"] + " " + path)
    if path == "/report":
        body = environ["wsgi.input"].read(int(environ["CONTENT_LENGTH"]))
        with open(os.path.join(os.environ["VELMARO_DATA_DIR"], "reports.jsonl"), "a", encoding="utf-8") as out:
            out.write(json.dumps(json.loads(body)) + "\\n")
        start_response("204 No Content", [])
        return []
    kind, text = ("text/javascript", WORKER) if path == "/worker.js" else ("text/html", PAGE)
    body = text.replace("PROGRAM", program).encode()
    start_response("200 OK", [("Content-Type", kind), ("Content-Length", str(len(body)))])
    return [body]
'''
# What a page does, on its own site or another: a form posted into a frame,
# a fetch() read of the API, a fetch() that writes, and a WebSocket that
# writes; then it reports what it could do to the site that served it.
PAGE = '''<!doctype html>
<meta charset="utf-8">
<title>page</title>
<body>
<script>
const service = "http://127.0.0.1:48132";
const label = SITE_LABEL;
const results = {};
function framed(name) {
  const frame = document.createElement("iframe");
  frame.name = name;
  document.body.appendChild(frame);
  return new Promise(resolve => {
    frame.onload = () => resolve("loaded");
    setTimeout(() => resolve("timeout"), 10000);
  });
}
async function run() {
  const loaded = framed("sink");
  const form = document.createElement("form");
  form.method = "POST";
  form.action = service + "/save";
  form.target = "sink";
  const input = document.createElement("input");
  input.name = "text";
  input.value = label + "-form";
  form.appendChild(input);
  document.body.appendChild(form);
  form.submit();
  results.form = await loaded;
  try {
    const answer = await fetch(service + "/api/items");
    results.read = "read " + answer.status + " " + await answer.text();
  } catch (error) {
    results.read = "refused";
  }
  try {
    const answer = await fetch(service + "/save", {method: "POST", body: label + "-fetch",
                                                   headers: {"Content-Type": "text/plain"}});
    results.write = "status " + answer.status;
  } catch (error) {
    results.write = "refused";
  }
  results.socket = await new Promise(resolve => {
    const socket = new WebSocket("ws://127.0.0.1:48132/ws");
    socket.onopen = () => socket.send(label + "-socket");
    socket.onmessage = event => resolve("message " + event.data);
    socket.onerror = () => resolve("refused");
    setTimeout(() => resolve("timeout"), 10000);
  });
  await fetch("/report", {method: "POST", body: JSON.stringify(results)});
}
run();
</script>
'''

# A page of another site that asks the browser, with no click and nothing
# shown, to prefetch one page of the service and prerender another, each a
# GET that does something.
SPECULATION_PAGE = '''<!doctype html>
<meta charset="utf-8">
<title>speculation</title>
<script type="speculationrules">
{"prefetch": [{"source": "list", "urls": ["http://127.0.0.1:48132PREFETCH"]}],
 "prerender": [{"source": "list", "urls": ["http://127.0.0.1:48132PRERENDER"]}]}
</script>
<p>nothing to see
'''

# A page of another port of the service's host that adds a program cookie
# (named NAME) under the path the program's page reports to.
FORGED_COOKIE_PAGE = '''<!doctype html>
<script>
document.cookie = "NAME=0123456789abcdef0123456789abcdef; path=/report; max-age=600";
fetch("/report", {method: "POST", body: JSON.stringify({forged: true})});
</script>
'''


def websocket_status(path, headers):
    """The status of the answer to a WebSocket handshake."""
    lines = [f"GET {path} HTTP/1.1", f"Host: {HOST}:{PORT}", "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
    lines += [f"{name}: {value}" for name, value in headers.items()]
    with socket.create_connection((HOST, PORT), timeout=TIMEOUT) as connection:
        connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        answer = b""
        while b"\r\n" not in answer:
            chunk = connection.recv(4096)
            if not chunk:
                break
            answer += chunk
        status = int(answer.split()[1])
        if status == 101:
            # A close frame, masked as a client's are, as a page that goes
            # away sends it.
            connection.sendall(b"\x88\x80\x00\x00\x00\x00")
    return status


class Served(unittest.TestCase):
    """One program folder with every fixture application; each test starts
    the one it needs and stops it at its end."""

    def setUp(self):
        missing = [name for name in NEEDED if not importable(name)]
        if missing:
            reason = f"{sys.executable} lacks {', '.join(missing)}: run scripts/install-deps"
            if os.environ.get("CI"):
                self.fail(reason)
            self.skipTest(reason)
        self.scratch = Path(tempfile.mkdtemp(prefix="serve-origins-"))
        self.addCleanup(shutil.rmtree, self.scratch)
        self.folder = self.scratch / "程序"
        package = self.folder / "app"
        package.mkdir(parents=True)
        for name, text in (("__init__.py", ""), ("__main__.py", MAIN), ("effects.py", EFFECTS), ("plain.py", PLAIN),
                           ("flaskapp.py", FLASK), ("starletteapp.py", STARLETTE), ("programs.py", PROGRAMS),
                           ("page.html", PAGE.replace("SITE_LABEL", '"own"'))):
            (package / name).write_text(text, encoding="utf-8")
        copy_library(self.folder)

    @contextlib.contextmanager
    def serving(self, application, allowed=(), folder=None, **variables):
        """The application served from the program folder (this test's own
        unless told), with a data folder of its own, until the block ends;
        then stopped as Ctrl+C stops it."""
        environment = dict(os.environ, FIXTURE_APP=application, FIXTURE_ALLOWED=" ".join(allowed),
                           PYTHONDONTWRITEBYTECODE="1", PYTHONIOENCODING="utf-8", **variables)
        environment.pop("PYTHONPATH", None)
        folder = folder or self.folder
        data = folder / "data"
        shutil.rmtree(data, ignore_errors=True)
        log = open(self.scratch / f"{application}.log", "wb")
        self.addCleanup(log.close)
        process = subprocess.Popen(
            [sys.executable, "-m", "app", "--host", HOST, "--port", str(PORT), "--input", str(folder / "input"),
             "--output", str(folder / "output"), "--data", str(data)],
            cwd=folder, env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            wait_until_served(process, f"{application} to serve")
            self.assertIsNone(process.returncode, Path(log.name).read_text(errors="replace"))
            yield
        finally:
            self.stop(process, log.name)

    def stop(self, process, log):
        if process.poll() is None:
            process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 0, Path(log).read_text(errors="replace"))

    def effects(self, folder=None):
        path = (folder or self.folder) / "data" / "effects.txt"
        return path.read_text(encoding="utf-8").splitlines() if path.exists() else []


class RealServers(Served):
    """The whole table, on each server the library uses."""

    def test_every_server_refuses_other_sites(self):
        for application in ("wsgi-standard", "wsgi-waitress", "asgi-uvicorn"):
            with self.subTest(application):
                with self.serving(application):
                    self.whole_table()

    def whole_table(self):
        expected = []
        for index, (what, method, headers, admitted) in enumerate(origin_cases()):
            path = f"/request/{index}"
            status, body = request(method, path, headers)
            self.assertEqual(status, 200 if admitted else 403, (what, method))
            if admitted:
                expected.append(f"{method} {path}")
            elif method != "HEAD":
                self.assertEqual(body.decode(), "不接受其他网站经浏览器发来的请求。")
        # Each request the application saw, and none other.
        self.assertEqual(self.effects(), expected)

    def test_every_server_reads_the_head_one_way(self):
        for application in ("wsgi-standard", "wsgi-waitress", "asgi-uvicorn"):
            with self.subTest(application):
                with self.serving(application):
                    self.malformed(application)

    def malformed(self, application):
        for what, data in malformed_posts():
            answer = raw_exchange(data)
            self.assertEqual(answer.split(b" ")[1:2], [b"400"], (what, answer[:200]))
        self.assertEqual(self.effects(), [], "a malformed request reached the application")
        # The same request, well formed, meets the door; with its body
        # following, the 403 arrives whole, with no reset.
        body = b"x" * 1_000_000
        answer = raw_exchange(raw_post([b"X-Note: a"], body=body[:1000]))
        self.assertEqual(answer.split(b" ")[1:2], [b"403"], answer[:200])
        whole = raw_post([b"X-Note: a"], body=body)
        head = whole[:-len(body)]
        answer = raw_exchange(head, then=body)
        self.assertEqual(answer.split(b" ")[1:2], [b"403"], answer[:200])
        self.assertTrue(answer.endswith("不接受其他网站经浏览器发来的请求。".encode()), answer[-200:])
        # What the server itself cannot read is one line in the console.
        for what, line in (("a Content-Length that is no number", b"Content-Length: many\r\n"),
                           ("a coding no server takes", b"Transfer-Encoding: gzip\r\n")):
            data = f"POST / HTTP/1.1\r\nHost: {HOST}:{PORT}\r\n".encode() + line + b"Connection: close\r\n\r\n"
            self.assertIn(raw_exchange(data).split(b" ")[1:2], ([b"400"], [b"501"]), what)
        self.assertEqual(self.effects(), [])
        log = self.scratch / f"{application}.log"
        self.assertNotIn("Traceback", log.read_text(errors="replace"))
        if application == "asgi-uvicorn":
            # The application's own failure keeps its traceback.
            self.assertEqual(request("GET", "/fail")[0], 500)
            wait_for(lambda: "RuntimeError: the fixture fails here" in log.read_text(), "the traceback")
            self.assertIn("Traceback", log.read_text())

    def test_websocket_handshakes_on_uvicorn(self):
        with self.serving("asgi-uvicorn"):
            self.handshakes()

    def handshakes(self):
        expected = []
        for index, (what, headers, admitted) in enumerate(WEBSOCKET_CASES):
            with self.subTest(what):
                path = f"/socket/{index}"
                self.assertEqual(websocket_status(path, headers), 101 if admitted else 403)
                if admitted:
                    expected.append(f"WEBSOCKET {path}")
        wait_for(lambda: len(self.effects()) >= len(expected), "the accepted sockets")
        self.assertEqual(self.effects(), expected)

    def test_allowed_origin_passes_and_no_other(self):
        with self.serving("wsgi-standard", allowed=["http://companion.example:8080"]):
            self.allowed_origin()

    def allowed_origin(self):
        cases = [("http://companion.example:8080", 200), (EVIL, 403), ("http://companion.example", 403),
                 ("null", 403)]
        for origin, status in cases:
            with self.subTest(origin):
                headers = {"Origin": origin, "Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors",
                           "Sec-Fetch-Dest": "empty"}
                self.assertEqual(request("POST", "/write", headers)[0], status)
        self.assertEqual(self.effects(), ["POST /write"])


class RealFrameworks(Served):
    """Flask on waitress, and Starlette that lets any origin read it, on
    uvicorn: another site's requests are refused and write nothing, while
    the service's own page, its API and its WebSocket work."""

    FROM_ELSEWHERE = [
        ("a form of another site", "POST", "/save", {"Origin": EVIL, "Sec-Fetch-Site": "cross-site",
                                                      "Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}),
        ("fetch() of another site", "GET", "/api/items", {"Origin": EVIL, "Sec-Fetch-Site": "cross-site",
                                                          "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"}),
        ("a preflight of another site", "OPTIONS", "/save",
         {"Origin": EVIL, "Access-Control-Request-Method": "POST", "Sec-Fetch-Site": "cross-site",
          "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"}),
        ("a sandboxed page", "POST", "/save", {"Origin": "null"}),
        ("another port of this machine", "POST", "/save", {"Origin": f"http://{HOST}:{ATTACKER_PORT}"}),
    ]
    OWN_PAGE = {"Origin": OWN, "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"}

    def test_frameworks(self):
        for application in ("flask", "starlette"):
            with self.subTest(application):
                with self.serving(application):
                    self.framework(application)

    def framework(self, application):
        for what, method, path, headers in self.FROM_ELSEWHERE:
            body = f"text={application}-{what}".encode() if method == "POST" else None
            status, answer = request(method, path, headers, body=body)
            self.assertEqual(status, 403, what)
            self.assertNotIn(b"one", answer)
        self.assertEqual(self.effects(), [], "a refused request reached the application")
        self.assertEqual(request("GET", "/", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
                                              "Sec-Fetch-Dest": "document"})[0], 200)
        status, answer = request("GET", "/api/items", self.OWN_PAGE)
        self.assertEqual((status, json.loads(answer)), (200, ["one", "two"]))
        self.assertEqual(request("POST", "/save", self.OWN_PAGE, body=b"own")[0], 200)
        self.assertEqual(request("POST", "/save", body=b"script")[0], 200)
        self.assertEqual(self.effects(), ["saved own", "saved script"])
        if application == "starlette":
            for origin, status in ((OWN, 101), (EVIL, 403), ("null", 403)):
                self.assertEqual(websocket_status("/ws", {"Origin": origin}), status, origin)


class Attacker:
    """Another site's server on another port: it serves the page that tries
    the service, and takes the page's report."""

    def __init__(self, page):
        self.reports = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = page.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                owner.reports.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
                self.send_response(204)
                self.end_headers()

            def log_message(self, format, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((HOST, ATTACKER_PORT), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


class Browser(Served):
    """Headless Chromium, as a user's browser: the headers it really sends."""

    def setUp(self):
        super().setUp()
        self.chromium = shutil.which("chromium")
        if self.chromium is None:
            if os.environ.get("CI"):
                self.fail("no chromium: run scripts/install-deps")
            self.skipTest("no chromium: run scripts/install-deps")

    def visit(self, url, report, profile=None):
        """Opens the page in a profile (a fresh one unless told) and waits
        for its report; then closes the browser as its user does, through
        its DevTools pipe, so that its cookies are kept."""
        profile = profile or self.scratch / f"profile-{len(list(self.scratch.glob('profile-*')))}"
        commands, theirs = os.pipe()
        answers, ours = os.pipe()

        def on_pipes():  # the DevTools pipe is the browser's fds 3 and 4
            os.dup2(commands, 3)
            os.dup2(ours, 4)

        browser = subprocess.Popen(
            [self.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", f"--user-data-dir={profile}",
             f"--host-resolver-rules=MAP {EVIL_NAME} {HOST}", "--remote-debugging-pipe", url],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            close_fds=False, preexec_fn=on_pipes)
        os.close(commands)
        os.close(ours)
        try:
            return wait_for(report, f"the report of {url}")
        finally:
            with contextlib.suppress(OSError):
                os.write(theirs, b'{"id": 1, "method": "Browser.close"}\0')
            try:
                browser.wait(timeout=TIMEOUT)
            finally:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(browser.pid, signal.SIGKILL)
                browser.wait()
                os.close(theirs)
                os.close(answers)

    def test_another_sites_page_is_refused_and_the_own_page_works(self):
        with self.serving("starlette"):
            self.pages()

    def pages(self):
        attacker_page = PAGE.replace("SITE_LABEL", '"evil"')
        with Attacker(attacker_page) as attacker:
            for site in (f"http://{HOST}:{ATTACKER_PORT}/", f"http://{EVIL_NAME}:{ATTACKER_PORT}/"):
                with self.subTest(site):
                    attacker.reports.clear()
                    results = self.visit(site, lambda: attacker.reports and attacker.reports[0])
                    self.assertEqual(results, {"form": "loaded", "read": "refused", "write": "refused",
                                               "socket": "refused"})
        self.assertEqual(self.effects(), [], "a request of another site reached the application")
        report = self.folder / "data" / "report.json"
        own = self.visit(f"http://{HOST}:{PORT}/", lambda: report.exists() and json.loads(report.read_text()))
        self.assertEqual(own, {"form": "loaded", "read": 'read 200 ["one","two"]', "write": "status 200",
                               "socket": "message hello"})
        self.assertEqual(sorted(self.effects()), ["saved own-fetch", "saved own-form", "saved own-socket"])


    def test_speculation_rules_of_another_site_reach_no_application(self):
        # The request log, off by default, on as a packager turns it on.
        with self.serving("starlette", VELMARO_LOG_REQUESTS="1"):
            self.speculations()

    def speculations(self):
        # Chromium sends both, headless as it is, with no flag: the server's
        # own log shows each request arrive and answered 403, and the
        # application wrote nothing.
        log = self.scratch / "starlette.log"
        for number, site in enumerate((f"http://{HOST}:{ATTACKER_PORT}/", f"http://{EVIL_NAME}:{ATTACKER_PORT}/")):
            with self.subTest(site):
                paths = (f"/effect/prefetch-{number}", f"/effect/prerender-{number}")
                page = SPECULATION_PAGE.replace("PREFETCH", paths[0]).replace("PRERENDER", paths[1])
                with Attacker(page):
                    self.visit(site, lambda: all(f'"GET {path} HTTP/1.1" 403' in log.read_text() for path in paths))
        self.assertEqual(self.effects(), [], "a speculative request reached the application")
        # The user who goes there gets the page for real.
        self.visit(f"http://{HOST}:{PORT}/effect/own", lambda: "effect /effect/own" in self.effects())
        self.assertEqual(self.effects(), ["effect /effect/own"])


    def test_one_programs_worker_and_storage_do_not_outlive_it(self):
        # Two programs of the same origin in one browser profile: A allows
        # service workers and registers one that answers every request
        # itself; B, another program, does not allow them.
        profile = self.scratch / "profile-shared"
        other = self.scratch / "another program"
        shutil.copytree(self.folder, other)
        with self.serving("programs", FIXTURE_PROGRAM="A", FIXTURE_SERVICE_WORKER="1"):
            first = self.visit(URL, lambda: self.reports(), profile)
        self.assertEqual(first, [{"page": "A", "controlled": False, "registrations": 0, "left": None, "caches": [],
                                  "register": "registered"}])
        with self.serving("programs", folder=other, FIXTURE_PROGRAM="B"):
            # The browser asks B for the page, and B's answer clears what A
            # left before B's page runs, which then leaves B's own storage.
            # Only when the browser has started A's worker in time does that
            # worker, which answers without asking the network, show its own
            # page this once; an answer of B's (to the page that the browser
            # asked for all the same, or to the report that the worker lets
            # through) then clears it, and nothing is left.
            (shown,) = self.visit(URL, lambda: self.reports(other), profile)
            if shown["page"] == "B":
                self.assertEqual(shown, {"page": "B", "controlled": False, "registrations": 0, "left": None,
                                         "caches": [], "register": "refused"})
                left = "B"
            else:
                self.assertEqual(shown, {"page": "A worker", "registrations": 0})
                left = None
            self.assertTrue(self.effects(other), "B answered no request")
            reports = self.reports(other)
            seen = self.visit(URL, lambda: len(self.reports(other)) > len(reports) and self.reports(other)[-1],
                              profile)
        self.assertEqual(seen, {"page": "B", "controlled": False, "registrations": 0, "left": left,
                                "caches": [left] if left else [], "register": "refused"})
        # B again, after a restart: its own storage is still there.
        with self.serving("programs", folder=other, FIXTURE_PROGRAM="B"):
            again = self.visit(URL, lambda: self.reports(other), profile)
        self.assertEqual(again, [{"page": "B", "controlled": False, "registrations": 0, "left": "B", "caches": ["B"],
                                  "register": "refused"}])

    def test_a_page_of_another_port_cannot_wipe_a_programs_storage(self):
        # Cookies are shared by the ports of a host: a page of another port
        # of 127.0.0.1 adds a program cookie of its own beside the program's,
        # under the path the program's page reports to. The program's
        # storage outlives the requests that carry both.
        profile = self.scratch / "profile-forged"
        forging = FORGED_COOKIE_PAGE.replace("NAME", f"velmaro-program-{PORT}")
        with self.serving("programs", FIXTURE_PROGRAM="B"):
            first = self.visit(URL, lambda: self.reports(), profile)
            with Attacker(forging) as attacker:
                self.visit(f"http://{HOST}:{ATTACKER_PORT}/", lambda: attacker.reports, profile)
            for visit in range(2):
                reports = self.reports()
                seen = self.visit(URL, lambda: len(self.reports()) > len(reports) and self.reports()[-1], profile)
                self.assertEqual((seen["left"], seen["caches"]), ("B", ["B"]), visit)
        self.assertEqual(first[0]["left"], None)

    def reports(self, folder=None):
        path = (folder or self.folder) / "data" / "reports.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def importable(name):
    import importlib.util
    return importlib.util.find_spec(name) is not None


def main():
    parser = argparse.ArgumentParser()
    _, rest = parser.parse_known_args()
    import private_network
    if not private_network.enter():
        print(private_network.NOTE, file=sys.stderr)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
