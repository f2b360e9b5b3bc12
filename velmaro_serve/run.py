"""The whole run: options, folders, the port, the application, the server,
the browser, and a clean end."""
import importlib
import os
import signal
import sys
import threading
import time
import webbrowser
from typing import Callable, List, Optional

from velmaro_serve import contract, guard, port, servers
from velmaro_serve.contract import PROGRAM, say

# Ctrl+C, the system's request to end, and on Windows Ctrl+Break.
STOP_SIGNALS = ("SIGINT", "SIGTERM", "SIGBREAK")
READY_TIMEOUT = 30  # seconds for one request of the readiness probe
WSGI = "wsgi"
ASGI = "asgi"

STARTED = "{program}：服务已启动 {url}"
STOPPED = "{program}：服务已停止。"
CANNOT_SERVE = "{program}：无法在 {host}:{port} 提供服务：{reason}"
PORT_TAKEN = "{program}：{host} 的端口 {port} 已被占用，请关闭占用它的程序后重新启动。"
OTHER_FOLDER = "{program}：端口 {port} 已被另一个文件夹中的本程序占用（{folder}），请先关闭它，再重新启动。"
ALREADY_OPENED = "{program}：本程序已在运行，已在浏览器中打开 {url}"
ALREADY_RUNNING = "{program}：本程序已在运行，请在浏览器中打开 {url}"
SERVER_ENDED = "{program}：服务意外停止。"
NO_UVICORN = "{program}：没有安装 uvicorn，无法提供 ASGI 应用的服务。"
BAD_TARGET = "{program}：{target} 不是 模块:名称 的形式"
NO_OBJECT = "{program}：模块 {module} 中没有 {name}"


class Stopped(BaseException):
    """A stop signal that came before the service serves: the run ends
    where it is, quietly and with status 0."""


def _stop_now(number: int, frame: object) -> None:
    raise Stopped


def catch_stop_signals(handler: Callable) -> None:
    for name in STOP_SIGNALS:
        number = getattr(signal, name, None)
        if number is not None:
            signal.signal(number, handler)


def program_folder() -> str:
    """The program folder: the folder that holds the package run as
    `python -m PACKAGE`, taken from where its code lies (not from the
    current directory nor the folder options), so that two starts of one
    copy agree on it whatever they were given; else the folder that holds
    this library."""
    main_spec = getattr(sys.modules.get("__main__"), "__spec__", None)
    package = sys.modules.get(main_spec.parent) if main_spec is not None and main_spec.parent else None
    location = getattr(package, "__file__", None)
    if not location:
        location = os.path.dirname(os.path.abspath(__file__))
    return os.path.dirname(os.path.dirname(os.path.abspath(location)))


def load(target: str) -> Callable:
    """The object that MODULE:NAME names (NAME may be dotted)."""
    module_name, _, attribute = target.partition(":")
    if not module_name or not attribute:
        raise LookupError(BAD_TARGET.format(program=PROGRAM, target=target))
    found = importlib.import_module(module_name)
    for part in attribute.split("."):
        try:
            found = getattr(found, part)
        except AttributeError:
            raise LookupError(NO_OBJECT.format(program=PROGRAM, module=module_name, name=attribute)) from None
    return found


def open_browser(url: str) -> bool:
    """Whether a browser was started on the address."""
    try:
        return webbrowser.open(url)
    except Exception:  # noqa: BLE001 - a missing browser is not an error here
        return False


class Announcer:
    """Once the service answers on its port (the server accepts, the
    application has started), says so and opens the browser when wanted;
    never once the run has begun to end, so that the started line cannot
    follow the stopped one."""

    def __init__(self, port_number: int, url: str, wanted: bool) -> None:
        self.port_number, self.url, self.wanted = port_number, url, wanted
        self.lock = threading.Lock()
        self.ended = False
        self.thread = threading.Thread(target=self._announce, daemon=True)

    def start(self) -> None:
        self.thread.start()

    def end(self) -> None:
        with self.lock:
            self.ended = True

    def _announce(self) -> None:
        while port.fetch_identity(self.port_number, guard.IDENTITY_PATH, READY_TIMEOUT) is None:
            if self.ended:
                return
            time.sleep(0.1)
        with self.lock:
            if self.ended:
                return
            say(STARTED.format(program=PROGRAM, url=self.url))
        if self.wanted:
            # In a thread of its own: a browser that does not return keeps
            # nothing waiting.
            open_browser(self.url)


def port_taken(options: contract.Options, name: str, folder: str, url: str) -> int:
    """Asks what holds the port. This application from the same program
    folder: its page is opened and this start ends with 0, so that the
    launcher's window closes. Anything else is an error."""
    holder = port.holder_folder(options.port, guard.IDENTITY_PATH, name)
    if holder is None:
        say(PORT_TAKEN.format(program=PROGRAM, host=options.host, port=options.port), error=True)
        return 1
    if not port.same_folder(holder, folder):
        say(OTHER_FOLDER.format(program=PROGRAM, port=options.port, folder=port.shown(holder)), error=True)
        return 1
    if options.open_browser and open_browser(url):
        say(ALREADY_OPENED.format(program=PROGRAM, url=url))
    else:
        say(ALREADY_RUNNING.format(program=PROGRAM, url=url))
    return 0


def make_server(interface: str, app: Callable, options: contract.Options, sock, choice: Optional[str],
                identity: bytes) -> servers.Server:
    hosts = guard.allowed_hosts(options.host, options.port)
    if interface == ASGI:
        return servers.Uvicorn(guard.asgi(app, hosts, identity), sock)
    return servers.wsgi_server(guard.wsgi(app, hosts, identity), sock, options.host, options.port, choice)


def main(target: str, interface: str = WSGI, name: Optional[str] = None, server: Optional[str] = None,
         folder: Optional[str] = None, argv: Optional[List[str]] = None) -> int:
    """Runs the application that `target` (MODULE:NAME) names; returns the
    exit status. `name` tells this application from others on the port;
    `server` asks for servers.STANDARD or servers.WAITRESS."""
    try:
        options = contract.parse(sys.argv[1:] if argv is None else argv)
    except contract.BadOptions as error:
        say(contract.BAD_OPTIONS.format(program=PROGRAM, reason=error), error=True)
        return 2
    folder = program_folder() if folder is None else folder
    name = name or target.partition(":")[0].partition(".")[0]
    url = f"http://{options.host}:{options.port}/"
    try:
        catch_stop_signals(_stop_now)
        try:
            contract.prepare_folders(options)
        except OSError as error:
            say(contract.NO_FOLDER.format(program=PROGRAM, path=error.filename, reason=error.strerror), error=True)
            return 1
        if interface == ASGI and not servers.installed(servers.UVICORN):
            say(NO_UVICORN.format(program=PROGRAM), error=True)
            return 1
        try:
            sock = port.bind(options.host, options.port)
        except OSError as error:
            if port.is_taken(error):
                return port_taken(options, name, folder, url)
            say(CANNOT_SERVE.format(program=PROGRAM, host=options.host, port=options.port,
                                    reason=error.strerror or error), error=True)
            return 1
        with sock:
            return serve_on(sock, target, interface, name, server, folder, options, url)
    except (Stopped, KeyboardInterrupt):
        say(STOPPED.format(program=PROGRAM))
        return 0


def serve_on(sock, target: str, interface: str, name: str, choice: Optional[str], folder: str,
             options: contract.Options, url: str) -> int:
    """Serves on the bound socket until a stop signal; the socket stays
    open, and so the port held, until the server and the application's
    shutdown are done."""
    try:
        app = load(target)
    except LookupError as error:
        say(str(error.args[0]), error=True)
        return 1
    # The server gets a socket of its own on the same port: closing it when
    # it ends leaves the port to this one, closed last.
    server = make_server(interface, app, options, sock.dup(), choice, port.identity(name, folder))
    stopping = threading.Event()
    catch_stop_signals(lambda number, frame: stopping.set())
    server.start()
    announcer = Announcer(options.port, url, options.open_browser)
    announcer.start()
    # A wait with a timeout, so that the signal handlers run on Windows too.
    while not stopping.wait(0.5):
        if not server.running():
            announcer.end()
            say(SERVER_ENDED.format(program=PROGRAM), error=True)
            return 1
    announcer.end()
    server.stop()
    server.join()
    say(STOPPED.format(program=PROGRAM))
    return 0


def serve(target: str, interface: str = WSGI, name: Optional[str] = None, server: Optional[str] = None) -> None:
    """Runs the application and ends the process with its exit status."""
    sys.exit(main(target, interface, name, server))
