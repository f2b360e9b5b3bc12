"""One service on the port: the server binds it exclusively and says who it
is at IDENTITY_PATH, so that a second start can ask the holder of a taken
port whether it is this application, running from which program folder."""
import http.server
import json
import os
import socket
import sys
import time
from typing import Optional

# The name in the identity answer. Give it your application's name, so that
# another application made from this template is not taken for yours.
APP_NAME = "Velmaro"
IDENTITY_PATH = "/app-identity"
# The probe connects to the loopback address only, waits at most this long
# for each step, and reads at most this many bytes of the answer's body.
PROBE_HOST = "127.0.0.1"
PROBE_TIMEOUT = 1.5  # seconds
PROBE_LIMIT = 16 * 1024  # bytes
_HEAD_LIMIT = 8 * 1024  # bytes: the status line and the headers


def program_folder() -> str:
    """The program folder: the folder that holds this package.

    It is taken from where the code lies, not from the current directory
    (which a start by hand need not set, and which the application may
    change) nor from the folder options (which may point anywhere): two
    starts of one copy of the application always agree on it, whatever they
    were given."""
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Server(http.server.ThreadingHTTPServer):
    """The HTTP server, bound so that no second server shares its port."""

    def server_bind(self) -> None:
        windows = sys.platform == "win32"
        # On Windows, SO_REUSEADDR lets a second socket bind a port on which
        # another one listens; both then serve it, and each connection goes
        # to either. SO_EXCLUSIVEADDRUSE keeps every other socket off the
        # port. On POSIX, SO_REUSEADDR only allows a restart while the last
        # connections wait in TIME_WAIT, and a listening port stays taken.
        self.allow_reuse_address = not windows
        if windows and hasattr(socket, "SO_EXCLUSIVEADDRUSE"):
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_EXCLUSIVEADDRUSE, 1)
        super().server_bind()

    def handle_error(self, request, client_address) -> None:
        # A client that went away before its answer (a probe that gave up, a
        # closed tab) is no error of this application's.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def identity(folder: str) -> bytes:
    """The identity answer, JSON: this application and its program folder."""
    return json.dumps({"app": APP_NAME, "folder": folder}, ensure_ascii=False).encode("utf-8")


def _answer(port: int) -> Optional[bytes]:
    """The body of the holder's answer to GET IDENTITY_PATH: None unless it
    is a 200 answer that comes whole within PROBE_TIMEOUT, all told (a
    holder that sends a byte now and then must not keep this start waiting),
    and within PROBE_LIMIT. A raw HTTP/1.0 request, so nothing is followed."""
    deadline = time.monotonic() + PROBE_TIMEOUT
    request = (f"GET {IDENTITY_PATH} HTTP/1.0\r\nHost: {PROBE_HOST}:{port}\r\n"
               "Connection: close\r\n\r\n").encode("ascii")
    received = b""
    try:
        with socket.create_connection((PROBE_HOST, port), timeout=PROBE_TIMEOUT) as connection:
            connection.sendall(request)
            while len(received) <= _HEAD_LIMIT + PROBE_LIMIT:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                connection.settimeout(remaining)
                chunk = connection.recv(65536)
                if not chunk:
                    break
                received += chunk
            else:
                return None
    except OSError:
        return None
    head, separator, body = received.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].split()
    if not separator or len(status) < 2 or not status[0].startswith(b"HTTP/1.") or status[1] != b"200":
        return None
    return body if len(body) <= PROBE_LIMIT else None


def holder_folder(port: int) -> Optional[str]:
    """The program folder of this application when it is what holds the
    port; None when nothing answers in time, or not as this application
    would (another status, a redirect, which is not followed, an answer too
    long, another name)."""
    body = _answer(port)
    if body is None:
        return None
    try:
        answer = json.loads(body.decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    if not isinstance(answer, dict) or answer.get("app") != APP_NAME:
        return None
    folder = answer.get("folder")
    if not isinstance(folder, str) or not folder or "\0" in folder:
        return None
    try:
        folder.encode("utf-8")
    except UnicodeEncodeError:
        return None  # a lone surrogate: no folder has such a name
    return folder


def shown(text: str, limit: int = 300) -> str:
    """Text from elsewhere as it may stand in the console: control, format
    and direction characters escaped, so that it can neither move the
    cursor, clear the screen nor fake a line, and at most `limit` characters."""
    escaped = "".join(c if c.isprintable() else f"\\u{ord(c):04x}" for c in text)
    return escaped if len(escaped) <= limit else escaped[:limit] + "…"


def same_folder(first: str, second: str) -> bool:
    """Whether two paths name one folder as the system sees it: through
    links, and on Windows without regard to letter case."""
    return os.path.normcase(os.path.realpath(first)) == os.path.normcase(os.path.realpath(second))
