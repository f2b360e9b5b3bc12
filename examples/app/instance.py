"""One service on the port: the server binds it exclusively and says who it
is at IDENTITY_PATH, so that a second start can ask the holder of a taken
port whether it is this application, running from which program folder."""
import http.client
import http.server
import json
import os
import socket
import sys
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


def identity(folder: str) -> bytes:
    """The identity answer, JSON: this application and its program folder."""
    return json.dumps({"app": APP_NAME, "folder": folder}, ensure_ascii=False).encode("utf-8")


def holder_folder(port: int) -> Optional[str]:
    """The program folder of this application when it is what holds the
    port; None when nothing answers in time, or not as this application
    would (another status, a redirect, which is not followed, an answer too
    long, another name)."""
    connection = http.client.HTTPConnection(PROBE_HOST, port, timeout=PROBE_TIMEOUT)
    try:
        connection.request("GET", IDENTITY_PATH, headers={"Host": f"{PROBE_HOST}:{port}"})
        response = connection.getresponse()
        if response.status != 200:
            return None
        body = response.read(PROBE_LIMIT + 1)
    except (OSError, http.client.HTTPException):
        return None
    finally:
        connection.close()
    if len(body) > PROBE_LIMIT:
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
    return folder


def same_folder(first: str, second: str) -> bool:
    """Whether two paths name one folder as the system sees it: through
    links, and on Windows without regard to letter case."""
    return os.path.normcase(os.path.realpath(first)) == os.path.normcase(os.path.realpath(second))
