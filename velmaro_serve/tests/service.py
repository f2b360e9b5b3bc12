"""What the runtime library's tests share: the service's address, a request
to it, waiting for a condition, the port's state, and program folders with
the library beside the application."""
import contextlib
import http.client
import os
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path
from typing import Callable, Dict, Optional, Tuple

SOURCE = Path(__file__).resolve().parent.parent.parent
HOST = "127.0.0.1"
PORT = 48132
URL = f"http://{HOST}:{PORT}/"
TIMEOUT = 60  # seconds: a guard against a run that hangs, never reached when it works
STOPPED = "app：服务已停止。\n"


def wait_for(check: Callable, what: str, timeout: float = TIMEOUT):
    """The first true value of check(), looked for every 50 ms."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def request(method: str, path: str = "/", headers: Optional[Dict[str, str]] = None, host: str = f"{HOST}:{PORT}",
            body: Optional[bytes] = None, timeout: float = TIMEOUT) -> Tuple[int, bytes]:
    """The status and body of one request to the service, with the Host
    given (the service's own unless told otherwise)."""
    connection = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers={"Host": host, **(headers or {})})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def raw_exchange(data: bytes, timeout: float = TIMEOUT, then: bytes = b"") -> bytes:
    """What the service answers to the bytes, until it closes; `then`
    follows once the first bytes are sent, as a body after its head."""
    with socket.create_connection((HOST, PORT), timeout=timeout) as connection:
        connection.sendall(data)
        if then:
            time.sleep(0.5)
            connection.sendall(then)
        answer = b""
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                return answer
            answer += chunk


def port_free() -> bool:
    """Whether a server could bind the port now (no socket listens on it)."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((HOST, PORT))
        except OSError:
            return False
    return True


def copy_library(folder: Path) -> None:
    """The library beside the application, as the packaging command ships it."""
    shutil.copytree(SOURCE / "velmaro_serve", folder / "velmaro_serve",
                    ignore=shutil.ignore_patterns("tests", "__pycache__"))


def end_group(process: subprocess.Popen) -> None:
    """Kills what a test started in a session of its own, and all it started."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait()


def answers() -> bool:
    """Whether the service answers at its identity, as once it serves."""
    try:
        return request("GET", "/.well-known/velmaro-identity")[0] == 200
    except OSError:
        return False


def wait_until_served(process: subprocess.Popen, what: str, timeout: float = TIMEOUT) -> None:
    """Waits until the service answers, or the process has ended."""
    wait_for(lambda: process.poll() is not None or answers(), what, timeout)


def interrupt_at_terminal(launcher: subprocess.Popen, log: Path) -> Tuple[int, str]:
    """Ctrl+C at the terminal: the launcher and the app it started both get
    SIGINT; the app's exit code, once both have ended, and the output they
    left in `log`."""
    children = Path(f"/proc/{launcher.pid}/task/{launcher.pid}/children").read_text()
    (application,) = [int(pid) for pid in children.split()]
    os.killpg(launcher.pid, signal.SIGINT)
    launcher.wait(timeout=TIMEOUT)
    _, waited = os.waitpid(application, 0)
    return os.waitstatus_to_exitcode(waited), log.read_text(encoding="utf-8", errors="replace")
