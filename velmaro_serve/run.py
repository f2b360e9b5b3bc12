"""The whole run: options, folders, the port, the application, the server,
the browser, and a clean end."""
import importlib
import importlib.util
import os
import signal
import sys
import threading
import time
import webbrowser
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple

from velmaro_serve import contract, django_db, frameworks, guard, identity, messages, port, servers
from velmaro_serve.contract import say
from velmaro_serve.messages import PROGRAM

# Ctrl+C, the system's request to end, and on Windows Ctrl+Break.
STOP_SIGNALS = ("SIGINT", "SIGTERM", "SIGBREAK")
READY_TIMEOUT = 30  # seconds for one request of the readiness probe
STOP_POLL = 0.2  # seconds between two looks for a stop signal
WSGI = "wsgi"
ASGI = "asgi"
GRADIO = frameworks.GRADIO  # MODULE:NAME names a Gradio Blocks
STREAMLIT = frameworks.STREAMLIT  # the target is a script's path in the program folder, with "/"
NICEGUI = frameworks.NICEGUI  # the target is a module (MODULE) that makes a NiceGUI app
# The interfaces that uvicorn serves.
ON_UVICORN = (ASGI, GRADIO, STREAMLIT, NICEGUI)
# Set to 1, writes each request on the console, as log_requests=True does.
LOG_REQUESTS_VARIABLE = "VELMARO_LOG_REQUESTS"
# The exit status: served and then stopped (or this application already
# holds the port); could not serve; a command line that is not the
# launcher's, or origins that are no origins.
OK = 0
FAILED = 1
BAD_COMMAND = 2


class Service(NamedTuple):
    """What is served: `target` (MODULE:NAME) as a WSGI or ASGI
    `interface`, known on the port as `name` from the program `folder`;
    `server` asks for servers.STANDARD or servers.WAITRESS (None: the
    library chooses), `allowed_origins` may call it on purpose,
    `allow_service_worker` lets its pages register service workers, and
    each request is written on the console when `log_requests`."""
    target: str
    interface: str
    name: str
    folder: str
    server: Optional[str] = None
    allowed_origins: Tuple[str, ...] = ()
    allow_service_worker: bool = False
    log_requests: bool = False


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
    """The program folder, taken from where the code that runs lies (not
    from the current directory nor the folder options), so that two starts
    of one copy agree on it whatever they were given: the folder that holds
    the package run as `python -m PACKAGE`; else the one that holds the
    script run; else the one that holds this library."""
    main = sys.modules.get("__main__")
    main_spec = getattr(main, "__spec__", None)
    package = sys.modules.get(main_spec.parent) if main_spec is not None and main_spec.parent else None
    package_file = getattr(package, "__file__", None)
    if package_file:  # .../FOLDER/PACKAGE/__init__.py
        return os.path.dirname(os.path.dirname(os.path.abspath(package_file)))
    script = getattr(main, "__file__", None)
    if script:  # .../FOLDER/script.py, or a module run as python -m MODULE
        return os.path.dirname(os.path.abspath(script))
    return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # .../FOLDER/velmaro_serve/run.py


def import_file(file: str, folder: str) -> Any:
    """The module of a file at the top of the program folder (a Space's
    app.py), imported by its file under its own name, as `python app.py`
    beside it would find it: in place of the package app, which has started
    the library and whose work is done, so that the author's `import app`
    is the author's module."""
    path = os.path.join(folder, file)
    if not os.path.isfile(path):
        raise LookupError(messages.NO_MODULE.format(program=PROGRAM, module=file))
    name = os.path.splitext(file)[0]
    found = importlib.util.spec_from_file_location(name, path)
    assert found is not None and found.loader is not None, path
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    return module


def load(target: str, folder: Optional[str] = None) -> Callable:
    """The object that MODULE:NAME names (NAME may be dotted); MODULE may
    be a file FILE.py at the top of the program `folder`. A module that is
    not there is one line; a module that fails inside, even for want of
    another module, keeps its traceback."""
    module_name, _, attribute = target.partition(":")
    if not module_name or not attribute:
        raise LookupError(messages.BAD_TARGET.format(program=PROGRAM, target=target))
    try:
        if module_name.endswith(".py"):
            found: Any = import_file(module_name, program_folder() if folder is None else folder)
        else:
            found = importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        if error.name is None or not (module_name + ".").startswith(error.name + "."):
            raise
        raise LookupError(messages.NO_MODULE.format(program=PROGRAM, module=module_name)) from None
    for part in attribute.split("."):
        try:
            found = getattr(found, part)
        except AttributeError:
            raise LookupError(messages.NO_OBJECT.format(program=PROGRAM, module=module_name, name=attribute)) from None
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

    def __init__(self, options: contract.Options, url: str) -> None:
        self.options, self.url = options, url
        self.lock = threading.Lock()
        self.ended = False
        self.thread = threading.Thread(target=self._announce, daemon=True)

    def start(self) -> None:
        self.thread.start()

    def end(self) -> None:
        with self.lock:
            self.ended = True

    def _announce(self) -> None:
        while port.fetch_identity(self.options.host, self.options.port, READY_TIMEOUT) is None:
            if self.ended:
                return
            time.sleep(0.1)
        with self.lock:
            if self.ended:
                return
            say(messages.STARTED.format(program=PROGRAM, url=self.url))
        if self.options.open_browser:
            # In a thread of its own: a browser that does not return keeps
            # nothing waiting.
            open_browser(self.url)


def port_taken(options: contract.Options, service: Service, url: str) -> int:
    """Asks what holds the port. This application from the same program
    folder: its page is opened and this start ends with OK, so that the
    launcher's window closes. Anything else is an error."""
    holder = port.holder_folder(options.host, options.port, service.name)
    if holder is None:
        say(messages.PORT_TAKEN.format(program=PROGRAM, host=options.host, port=options.port), error=True)
        return FAILED
    if not port.same_folder(holder, service.folder):
        say(messages.OTHER_FOLDER.format(program=PROGRAM, port=options.port, folder=contract.inert(holder)),
            error=True)
        return FAILED
    if options.open_browser and open_browser(url):
        say(messages.ALREADY_OPENED.format(program=PROGRAM, url=url))
    else:
        say(messages.ALREADY_RUNNING.format(program=PROGRAM, url=url))
    return OK


def application(service: Service, options: contract.Options, url: str) -> Callable:
    """The WSGI or ASGI application that the service serves: the object
    that the target names, or Gradio's or Streamlit's own application for
    the Blocks or the script, or NiceGUI's for the module."""
    if service.interface == NICEGUI:
        runs = frameworks.prepare_nicegui(options.data)
        return frameworks.nicegui_app(service.target, runs)
    if service.interface not in (GRADIO, STREAMLIT):
        app = load(service.target, service.folder)
        if django_db.is_django_project():
            django_db.migrate()
        return app
    launches = frameworks.prepare(service.interface, options.data, url)
    if service.interface == STREAMLIT:
        return frameworks.streamlit_app(os.path.join(service.folder, *service.target.split("/")))
    assert launches is not None
    return frameworks.gradio_app(load(service.target, service.folder), launches)


def make_server(service: Service, app: Callable, options: contract.Options, sock) -> servers.Server:
    entrance = guard.door(options.host, options.port, service.allowed_origins,
                          identity.answer(service.name, service.folder), service.allow_service_worker)
    if service.interface in ON_UVICORN:
        return servers.Uvicorn(guard.asgi(app, entrance), sock, service.log_requests)
    return servers.wsgi_server(guard.wsgi(app, entrance), sock, options.host, options.port, service.server,
                               service.log_requests)


def main(target: str, interface: str = WSGI, name: Optional[str] = None, server: Optional[str] = None,
         folder: Optional[str] = None, argv: Optional[List[str]] = None,
         allowed_origins: Sequence[str] = (), allow_service_worker: bool = False,
         log_requests: bool = False) -> int:
    """Runs the application that `target` (MODULE:NAME) names; returns the
    exit status. `name` tells this application from others on the port;
    `server` asks for servers.STANDARD or servers.WAITRESS; pages of the
    `allowed_origins` (exact origins, such as http://example.com:8080) may
    call it as its own pages do; with `allow_service_worker` its pages may
    register service workers (every program the launcher starts shares the
    one origin); `log_requests` (or VELMARO_LOG_REQUESTS=1 in the
    environment) writes each request on the console, which shows only
    errors otherwise."""
    try:
        options = contract.parse(sys.argv[1:] if argv is None else argv)
    except contract.OptionsError as error:
        say(messages.BAD_OPTIONS.format(program=PROGRAM, reason=error), error=True)
        return BAD_COMMAND
    try:
        guard.allowed_origins(allowed_origins)
    except guard.OriginError as error:
        say(messages.BAD_ALLOWED_ORIGIN.format(program=PROGRAM, origin=contract.inert(str(error.args[0]))),
            error=True)
        return BAD_COMMAND
    log_requests = log_requests or os.environ.get(LOG_REQUESTS_VARIABLE, "") == "1"
    service = Service(target, interface, name or target.partition(":")[0].partition(".")[0],
                      program_folder() if folder is None else folder, server, tuple(allowed_origins),
                      allow_service_worker, log_requests)
    url = f"http://{options.host}:{options.port}/"
    try:
        catch_stop_signals(_stop_now)
        try:
            contract.prepare_folders(options)
        except OSError as error:
            say(messages.NO_FOLDER.format(program=PROGRAM, path=error.filename, reason=error.strerror), error=True)
            return FAILED
        if interface in ON_UVICORN and not servers.installed(servers.UVICORN):
            say(messages.NO_UVICORN.format(program=PROGRAM), error=True)
            return FAILED
        try:
            sock = port.bind(options.host, options.port)
        except OSError as error:
            if port.is_taken(error):
                return port_taken(options, service, url)
            say(messages.CANNOT_SERVE.format(program=PROGRAM, host=options.host, port=options.port,
                                             reason=error.strerror or error), error=True)
            return FAILED
        with sock:
            return serve_on(sock, service, options, url)
    except (Stopped, KeyboardInterrupt):
        say(messages.STOPPED.format(program=PROGRAM))
        return OK


def serve_on(sock, service: Service, options: contract.Options, url: str) -> int:
    """Serves on the bound socket until a stop signal; the socket stays
    open, and so the port held, until the server and the application's
    shutdown are done."""
    try:
        app = application(service, options, url)
    except LookupError as error:
        say(str(error.args[0]), error=True)
        return FAILED
    # The server gets a socket of its own on the same port: closing it when
    # it ends leaves the port to this one, closed last.
    server = make_server(service, app, options, sock.dup())
    if service.interface == NICEGUI and isinstance(server, servers.Uvicorn):
        frameworks.nicegui_server(server.server)
    # The handler takes no lock: one that the main thread holds when the
    # signal comes would never be free again.
    stop_signals: List[int] = []
    catch_stop_signals(lambda number, frame: stop_signals.append(number))
    server.start()
    announcer = Announcer(options, url)
    announcer.start()
    # Short sleeps, so that the signal handlers run on Windows too. The
    # application may end the service itself (NiceGUI's app.shutdown()):
    # then it ends as on a stop signal.
    while not stop_signals and not server.asked_to_end():
        time.sleep(STOP_POLL)
        if not stop_signals and not server.running() and not server.asked_to_end():
            announcer.end()
            say(messages.SERVER_ENDED.format(program=PROGRAM), error=True)
            return FAILED
    announcer.end()
    server.stop()
    server.join()
    say(messages.STOPPED.format(program=PROGRAM))
    return OK


def serve(target: str, interface: str = WSGI, name: Optional[str] = None, server: Optional[str] = None,
          allowed_origins: Sequence[str] = (), allow_service_worker: bool = False,
          log_requests: bool = False) -> None:
    """Runs the application and ends the process with its exit status."""
    sys.exit(main(target, interface, name, server, allowed_origins=allowed_origins,
                  allow_service_worker=allow_service_worker, log_requests=log_requests))
