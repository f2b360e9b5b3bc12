"""The servers, each handed the socket that the library bound, each run in
a thread of its own so that the main thread keeps the signals: waitress or
the standard library's threaded server for WSGI, uvicorn for ASGI."""
import asyncio
import importlib.util
import logging
import socket
import socketserver
import sys
import threading
import wsgiref.simple_server
from typing import Any, Callable, Optional

from velmaro_serve import contract

WAITRESS = "waitress"
STANDARD = "standard"
UVICORN = "uvicorn"


class Server:
    """A server in a thread: start() serves, stop() asks it to end, and
    join() waits until it has (the application's shutdown included)."""

    name = ""

    def __init__(self) -> None:
        self.thread = threading.Thread(target=self._serve, name=f"{self.name} server", daemon=True)

    def start(self) -> None:
        self.thread.start()

    def running(self) -> bool:
        return self.thread.is_alive()

    def join(self) -> None:
        self.thread.join()

    def _serve(self) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError


class _QuietHandler(wsgiref.simple_server.WSGIRequestHandler):
    """Logs each request on standard output, with what the client sent
    shown inert, so that a request line cannot steer the console."""

    def log_message(self, format: str, *args: object) -> None:
        print(f"{self.address_string()} {contract.inert(format % args, 1000)}", flush=True)


class _ThreadingWSGIServer(socketserver.ThreadingMixIn, wsgiref.simple_server.WSGIServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that went away before its answer (a probe that gave up, a
        # closed tab) is no error of the application's.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class Standard(Server):
    """The standard library's WSGI server, a thread for each request: for an
    application that installs no server of its own."""

    name = STANDARD

    def __init__(self, app: Callable, sock: socket.socket, host: str, port_number: int) -> None:
        super().__init__()
        server = _ThreadingWSGIServer(sock.getsockname()[:2], _QuietHandler, bind_and_activate=False)
        server.socket.close()
        server.socket = sock
        # What server_bind would have set, without its name lookup.
        server.server_name, server.server_port = host, port_number
        server.setup_environ()
        server.set_app(app)
        self.server = server

    def _serve(self) -> None:
        self.server.serve_forever(poll_interval=0.2)

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class Waitress(Server):
    name = WAITRESS

    def __init__(self, app: Callable, sock: socket.socket) -> None:
        super().__init__()
        from waitress import server as waitress_server
        from waitress import wasyncore
        # Its note that a request waited for a thread ("Task queue depth is
        # 1") is for tuning a production server; in the user's console it is
        # noise, and it comes whenever two requests meet.
        logging.getLogger("waitress.queue").setLevel(logging.ERROR)
        self.channels: dict = {}
        # waitress sets SO_REUSEADDR on a socket it is given; after the bind
        # that changes nothing of who may bind the port.
        self.server = waitress_server.create_server(app, map=self.channels, sockets=[sock])
        self._close_all = lambda: wasyncore.close_all(self.channels)
        self._dispatcher_close = wasyncore.dispatcher.close

    def _serve(self) -> None:
        self.server.run()

    def stop(self) -> None:
        # Takes no more connections: the listening socket closes, from the
        # server's own loop, and the trigger stays for the answers under way.
        self.server.trigger.pull_trigger(lambda: self._dispatcher_close(self.server))

    def join(self) -> None:
        # The requests being served end and their threads with them (those
        # still waiting are dropped, without a note); then every connection
        # closes, and the loop ends when nothing is left.
        self.server.task_dispatcher.shutdown(cancel_pending=False)
        self.server.trigger.pull_trigger(self._close_all)
        super().join()


class Uvicorn(Server):
    name = UVICORN

    def __init__(self, app: Callable, sock: socket.socket) -> None:
        super().__init__()
        import uvicorn
        self.sock = sock
        host, port_number = sock.getsockname()[:2]
        # The pure-Python parts, whatever else is installed; no forwarded
        # headers believed, since every client is on this machine.
        config = uvicorn.Config(app, host=host, port=port_number, loop="asyncio", http="h11", lifespan="auto",
                                proxy_headers=False)
        self.server = uvicorn.Server(config)

    def _serve(self) -> None:
        # Outside the main thread uvicorn leaves the signals alone.
        asyncio.run(self.server.serve(sockets=[self.sock]))

    def stop(self) -> None:
        self.server.should_exit = True


def installed(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


def wsgi_server(app: Callable, sock: socket.socket, host: str, port_number: int, choice: Optional[str]) -> Server:
    """waitress when it is installed (or asked for), else the standard one."""
    if choice == WAITRESS or (choice is None and installed(WAITRESS)):
        return Waitress(app, sock)
    return Standard(app, sock, host, port_number)
