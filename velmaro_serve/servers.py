"""The servers, each handed the socket that the library bound, each run in
a thread of its own so that the main thread keeps the signals: waitress or
the standard library's threaded server for WSGI, uvicorn for ASGI; each
refuses a request head that request_head finds malformed, with 400. None
logs requests unless asked (the end user's console is no server log);
errors and tracebacks show in any case."""
import asyncio
import contextlib
import importlib.util
import logging
import socket
import socketserver
import sys
import threading
import wsgiref.simple_server
from typing import Any, Callable, Optional, Union

from velmaro_serve import contract, request_head

WAITRESS = "waitress"
STANDARD = "standard"
UVICORN = "uvicorn"
# Seconds that uvicorn gives the answers under way at the stop; then the
# connections still open are closed, as a browser closes them when its tab
# is (an answer that never ends, such as the event stream that a Gradio
# page holds, would keep the stop waiting), and the application's shutdown
# runs.
GRACE = 3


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

    def asked_to_end(self) -> bool:
        """Whether the server, once serving, was told to end, by stop() or
        by the application itself."""
        return False

    def join(self) -> None:
        self.thread.join()

    def _serve(self) -> None:
        raise NotImplementedError

    def stop(self) -> None:
        raise NotImplementedError


class _QuietHandler(wsgiref.simple_server.WSGIRequestHandler):
    """Logs errors, and each request when the server is asked to, on
    standard output, with what the client sent shown inert, so that a
    request line cannot steer the console."""

    def log_request(self, code: Union[int, str] = "-", size: Union[int, str] = "-") -> None:
        if getattr(self.server, "log_requests", False):
            super().log_request(code, size)

    raw_requestline: bytes  # set by handle() before parse_request()

    def log_message(self, format: str, *args: object) -> None:
        print(f"{self.address_string()} {contract.inert(format % args, 1000)}", flush=True)

    def parse_request(self) -> bool:
        # The header lines as they came, read by the standard parser through
        # a stream that keeps them.
        stream = self.rfile
        kept = _KeptLines(stream)
        self.rfile = kept  # type: ignore[assignment]
        try:
            parsed = super().parse_request()
        finally:
            self.rfile = stream
        if not parsed:
            return False
        lengths = self.headers.get_all("Content-Length") or []
        if request_head.malformed(self.raw_requestline + b"".join(kept.lines)) or any(
                not length.strip().isdigit() for length in lengths) or len(set(lengths)) > 1:
            self.close_connection = True
            self.send_error(400, explain=request_head.MALFORMED.decode("utf-8"))
            return False
        if self.headers.get("Transfer-Encoding") is not None:
            # Its body would be read as no body at all: no server here reads
            # a request otherwise than the others.
            self.close_connection = True
            self.send_error(501)
            return False
        return True


class _KeptLines:
    """A stream whose lines read are kept, in `lines`."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream
        self.lines: list = []

    def readline(self, limit: int = -1) -> bytes:
        line = self.stream.readline(limit)
        self.lines.append(line)
        return line

    def __getattr__(self, name: str) -> Any:
        return getattr(self.stream, name)


def logging_requests(app: Callable) -> Callable:
    """The WSGI application, each request written on standard output once
    its answer begins (waitress logs none of its own), or as a 500 when the
    application fails before: the client, the request line shown inert, and
    the status."""

    def logged(environ: dict, start_response: Callable) -> Any:
        said = []

        def say(status: str) -> None:
            said.append(status)
            query = environ.get("QUERY_STRING", "")
            line = (f'"{environ.get("REQUEST_METHOD", "")} {environ.get("SCRIPT_NAME", "")}'
                    f'{environ.get("PATH_INFO", "")}{"?" + query if query else ""} '
                    f'{environ.get("SERVER_PROTOCOL", "")}" {status}')
            print(f"{environ.get('REMOTE_ADDR', '-')} {contract.inert(line, 1000)}", flush=True)

        def start(status: str, headers: Any, exc_info: Any = None) -> Any:
            say(status.split(" ")[0])
            return start_response(status, headers, exc_info)

        try:
            return app(environ, start)
        except Exception:
            if not said:
                say("500")
            raise

    return logged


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

    def __init__(self, app: Callable, sock: socket.socket, host: str, port_number: int,
                 log_requests: bool = False) -> None:
        super().__init__()
        server = _ThreadingWSGIServer(sock.getsockname()[:2], _QuietHandler, bind_and_activate=False)
        server.log_requests = log_requests  # type: ignore[attr-defined]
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

    def __init__(self, app: Callable, sock: socket.socket, log_requests: bool = False) -> None:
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
        self.server = waitress_server.create_server(logging_requests(app) if log_requests else app, map=self.channels,
                                                    sockets=[sock])
        self.server.channel_class = _waitress_channel()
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


def _waitress_channel() -> type:
    """waitress's channel, with a parser that answers 400 to a malformed
    head (a bare LF among them, which it would wait on for ever)."""
    from waitress.channel import HTTPChannel
    from waitress.parser import HTTPRequestParser
    from waitress.utilities import BadRequest

    class Parser(HTTPRequestParser):
        def received(self, data: bytes) -> int:
            completed: bool = self.completed  # type: ignore[has-type]
            if self.body_rcv is None and not completed and request_head.malformed(self.header_plus + data):
                # As waitress does for a head too large: a request line of
                # its own, then the error, which it answers.
                self.parse_header(b"GET / HTTP/1.0\r\n")
                self.error = BadRequest(request_head.MALFORMED.decode("utf-8"))
                self.completed = True
                return len(data)
            return super().received(data)

    class Channel(HTTPChannel):
        parser_class = Parser

    return Channel


def _uvicorn_protocol() -> type:
    """uvicorn's h11 protocol, answering 400 to a malformed head before h11
    reads it (h11 would join a folded line, and take a control character)."""
    import h11
    from uvicorn.protocols.http.h11_impl import H11Protocol

    class Protocol(H11Protocol):
        def handle_events(self) -> None:
            if self.conn.their_state is h11.IDLE and request_head.malformed(self.conn.trailing_data[0]):
                self.logger.warning("Invalid HTTP request received.")
                self.transport.write(request_head.answer())
                self.transport.close()
                return
            super().handle_events()

    return Protocol


class _OneLine(logging.Filter):
    """uvicorn's note of a request it cannot read, as one line: the reason,
    without the traceback that older versions print. The application's own
    failures keep theirs."""

    def filter(self, record: logging.LogRecord) -> bool:
        unreadable = isinstance(record.msg, str) and record.msg.startswith("Invalid HTTP request")
        if unreadable and record.exc_info and record.exc_info[1] is not None:
            record.msg = f"{record.getMessage()} {contract.inert(str(record.exc_info[1]))}"
            record.args = ()
            record.exc_info = None
        return True


class Uvicorn(Server):
    name = UVICORN

    def __init__(self, app: Callable, sock: socket.socket, log_requests: bool = False) -> None:
        super().__init__()
        import uvicorn
        self.sock = sock
        host, port_number = sock.getsockname()[:2]
        # The pure-Python parts, whatever else is installed; no forwarded
        # headers believed, since every client is on this machine. Its
        # warnings and errors (an application's traceback among them) are
        # shown; its notes of the start and of each request only when asked.
        config = uvicorn.Config(app, host=host, port=port_number, loop="asyncio", http=_uvicorn_protocol(),
                                lifespan="auto", proxy_headers=False, access_log=log_requests,
                                log_level="info" if log_requests else "warning")
        logging.getLogger("uvicorn.error").addFilter(_OneLine())
        self.server = uvicorn.Server(config)
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self.closer = threading.Timer(GRACE, self._close_connections)
        self.closer.daemon = True

    def _serve(self) -> None:
        # Outside the main thread uvicorn leaves the signals alone.
        asyncio.run(self._run())

    async def _run(self) -> None:
        self.loop = asyncio.get_running_loop()
        await self.server.serve(sockets=[self.sock])

    def stop(self) -> None:
        self.server.should_exit = True
        self.closer.start()

    def asked_to_end(self) -> bool:
        # As NiceGUI's app.shutdown() tells it. A startup that failed sets
        # should_exit too, before the server has started.
        return bool(self.server.should_exit and self.server.started)

    def join(self) -> None:
        super().join()
        self.closer.cancel()

    def _close_connections(self) -> None:
        """Closes the connections still open, from uvicorn's own loop: the
        application sees each client go away."""
        loop, state = self.loop, getattr(self.server, "server_state", None)
        if loop is None or state is None:
            return

        def close() -> None:
            for connection in list(state.connections):
                transport = getattr(connection, "transport", None)
                if transport is not None:
                    transport.close()

        with contextlib.suppress(RuntimeError):  # the loop has ended meanwhile
            loop.call_soon_threadsafe(close)


def installed(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


def wsgi_server(app: Callable, sock: socket.socket, host: str, port_number: int, choice: Optional[str],
                log_requests: bool = False) -> Server:
    """waitress when it is installed (or asked for), else the standard one."""
    if choice == WAITRESS or (choice is None and installed(WAITRESS)):
        return Waitress(app, sock, log_requests)
    return Standard(app, sock, host, port_number, log_requests)
