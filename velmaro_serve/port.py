"""The port, held by one service: bound alone, and asked who holds it when
it is taken."""
import errno
import json
import os
import socket
import sys
import time
from typing import Optional

# The probe connects to the loopback address only, gives the whole answer at
# most this long, and reads at most this many bytes of its body.
PROBE_HOST = "127.0.0.1"
PROBE_TIMEOUT = 1.5  # seconds
PROBE_LIMIT = 16 * 1024  # bytes
_HEAD_LIMIT = 8 * 1024  # bytes: the status line and the headers
BACKLOG = 128
# The errors of a bind to a port that another socket holds. On Windows a
# bind next to a socket with SO_EXCLUSIVEADDRUSE can also be denied.
_TAKEN = {errno.EADDRINUSE, getattr(errno, "WSAEADDRINUSE", None), getattr(errno, "WSAEACCES", None)} - {None}


def bind(host: str, port: int) -> socket.socket:
    """A socket listening on the address, which no second server can share."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    try:
        if sys.platform == "win32":
            # On Windows, SO_REUSEADDR lets a second socket bind a port on
            # which another one listens; both then serve it, and each
            # connection goes to either. SO_EXCLUSIVEADDRUSE keeps every
            # other socket off the port.
            if hasattr(socket, "SO_EXCLUSIVEADDRUSE"):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_EXCLUSIVEADDRUSE, 1)
        else:
            # On POSIX it only allows a restart while the last connections
            # wait in TIME_WAIT; a listening port stays taken.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(BACKLOG)
    except BaseException:
        sock.close()
        raise
    return sock


def is_taken(error: OSError) -> bool:
    return error.errno in _TAKEN or getattr(error, "winerror", None) in _TAKEN


def identity(name: str, folder: str) -> bytes:
    """The identity answer, JSON: the application and its program folder."""
    return json.dumps({"app": name, "folder": folder}, ensure_ascii=False).encode("utf-8")


def fetch_identity(port: int, path: str, timeout: float = PROBE_TIMEOUT) -> Optional[bytes]:
    """The body of the answer to GET `path` on the loopback address: None
    unless it is a 200 answer that comes whole within `timeout`, all told (a
    holder that sends a byte now and then must not keep a start waiting),
    and within PROBE_LIMIT. A raw HTTP/1.0 request on a socket of its own, so
    that no proxy setting applies and no redirect is followed."""
    deadline = time.monotonic() + timeout
    request = (f"GET {path} HTTP/1.0\r\nHost: {PROBE_HOST}:{port}\r\nConnection: close\r\n\r\n").encode("ascii")
    received = b""
    try:
        with socket.create_connection((PROBE_HOST, port), timeout=timeout) as connection:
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


def holder_folder(port: int, path: str, name: str) -> Optional[str]:
    """The program folder of the application `name` when it is what holds
    the port; None when nothing answers in time, or not as it would
    (another status, a redirect, an answer too long, another name)."""
    body = fetch_identity(port, path)
    if body is None:
        return None
    try:
        answer = json.loads(body.decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    if not isinstance(answer, dict) or answer.get("app") != name:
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
