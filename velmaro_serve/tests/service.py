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
import sys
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


# The frameworks from the package index, for this machine and for the
# packaged folders: the pins and the environments the tests share.
VENVS = SOURCE / "build" / "frameworks"
PIP_CACHE = SOURCE / "build" / "pip-cache"
# The frameworks, pinned in the packaging tests' corpus of real apps: the
# lowest versions the README names.
CORPUS = SOURCE / "velmaro_package" / "tests" / "corpus"
REQUIREMENTS = {framework: CORPUS / f"{framework}.txt" for framework in ("gradio", "streamlit", "nicegui")}
# NiceGUI's newest release as well: its corpus pin is the lowest tested.
REQUIREMENTS["nicegui-newest"] = Path(__file__).resolve().parent / "nicegui-newest.txt"
# What the folders are packaged for: the Windows wheels of the same pins.
TARGET_PLATFORM, TARGET_VERSION = "win_amd64", f"3.{sys.version_info[1]}"
# A Streamlit client over the websocket, as the page is: runs the script,
# then sets the text input to its argument; prints what the script wrote.
STREAMLIT_CLIENT = '''import sys
import time

from streamlit.proto.BackMsg_pb2 import BackMsg
from streamlit.proto.ForwardMsg_pb2 import ForwardMsg
from websockets.sync.client import connect


def rerun(socket, widgets):
    back = BackMsg()
    back.rerun_script.query_string = ""
    for widget, value in widgets:
        back.rerun_script.widget_states.widgets.add(id=widget, string_value=value)
    socket.send(back.SerializeToString())
    text_input, written = None, []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        forward = ForwardMsg()
        forward.ParseFromString(socket.recv(timeout=60))
        if forward.WhichOneof("type") == "delta" and forward.delta.WhichOneof("type") == "new_element":
            element = forward.delta.new_element
            if element.WhichOneof("type") == "text_input":
                text_input = element.text_input.id
            elif element.WhichOneof("type") == "markdown":
                written.append(element.markdown.body)
        if forward.WhichOneof("type") == "script_finished":
            return text_input, written
    raise SystemExit("the script did not finish")


with connect("ws://127.0.0.1:48132/_stcore/stream", origin="http://127.0.0.1:48132", subprotocols=["streamlit"],
             open_timeout=60) as socket:
    widget, first = rerun(socket, [])
    _, second = rerun(socket, [(widget, sys.argv[1])])
print(first[-1])
print(second[-1])
'''


def from_the_index(folder, command, wanted):
    """Runs the pip command that fills `folder` unless the folder holds what
    `wanted` says already; None, or why it failed."""
    marker = folder / "made-from.txt"
    if marker.exists() and marker.read_text() == wanted:
        return None
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    made = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if made.returncode != 0:
        return f"cannot fetch from the package index: {made.stderr.strip().splitlines()[-1:]}"
    marker.write_text(wanted)
    return None


def environment(framework):
    """The virtual environment with the framework for this machine; its
    Python, or why it could not be made."""
    folder = VENVS / framework
    python = folder / "bin" / "python"
    wanted = REQUIREMENTS[framework].read_text()
    venv_and_install = ["sh", "-c", '"$0" -m venv "$1" && "$1/bin/python" -m pip install --quiet '
                        '--disable-pip-version-check --cache-dir "$2" -r "$3"',
                        sys.executable, str(folder), str(PIP_CACHE), str(REQUIREMENTS[framework])]
    return from_the_index(folder, venv_and_install, wanted) or python
