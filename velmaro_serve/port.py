"""The port, held by one service: bound alone on a loopback address, and
asked who holds it when it is taken."""
import errno
import ipaddress
import os
import socket
import sys
import time
from typing import Optional

from velmaro_serve import identity

# The probe gives the whole answer at most this long, and reads at most this
# many bytes of its body.
PROBE_TIMEOUT = 1.5  # seconds
PROBE_LIMIT = 16 * 1024  # bytes
_HEAD_LIMIT = 8 * 1024  # bytes: the status line and the headers
BACKLOG = 128
# The errors of a bind to a port that another socket holds, as errno or as
# Windows' socket error: WSAEADDRINUSE, and WSAEACCES, which a bind next to
# a socket with SO_EXCLUSIVEADDRUSE can get instead.
WSAEACCES = 10013
WSAEADDRINUSE = 10048
TAKEN = (errno.EADDRINUSE, WSAEADDRINUSE, WSAEACCES)


def loopback(host: str) -> bool:
    """Whether the host is an IPv4 loopback address, written as one
    (127.0.0.1): the only kind the service binds, asks and names, so that
    nothing but this machine reaches it."""
    try:
        return ipaddress.IPv4Address(host).is_loopback
    except ValueError:
        return False


def bind(host: str, port: int) -> socket.socket:
    """A socket listening on the IPv4 address, which no second server can
    share."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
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
    return error.errno in TAKEN or getattr(error, "winerror", None) in TAKEN


def fetch_identity(host: str, port: int, timeout: float = PROBE_TIMEOUT) -> Optional[bytes]:
    """The body of the answer to GET identity.PATH on host:port: None
    unless it is a 200 answer that comes whole within `timeout`, all told (a
    holder that sends a byte now and then must not keep a start waiting),
    and within PROBE_LIMIT. A raw HTTP/1.0 request on a socket of its own, so
    that no proxy setting applies and no redirect is followed."""
    deadline = time.monotonic() + timeout
    request = (f"GET {identity.PATH} HTTP/1.0\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n").encode("ascii")
    received = b""
    try:
        with socket.create_connection((host, port), timeout=timeout) as connection:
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


def holder_folder(host: str, port: int, name: str) -> Optional[str]:
    """The program folder of the application `name` when it is what holds
    the port; None when nothing answers in time, or not as it would
    (another status, a redirect, an answer too long, another name)."""
    body = fetch_identity(host, port)
    return None if body is None else identity.folder_of(body, name)


def same_folder(first: str, second: str) -> bool:
    """Whether two paths name one folder as the system sees it: through
    links, and on Windows without regard to letter case."""
    return os.path.normcase(os.path.realpath(first)) == os.path.normcase(os.path.realpath(second))
