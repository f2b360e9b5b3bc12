"""The service's door, in front of the application: only requests whose
Host header names the service come in, and the identity is answered here.

Any other name, even one that resolves to 127.0.0.1, is a page of another
site trying to read this one (DNS rebinding) and is refused: 403 for HTTP,
a closed connection for a WebSocket.
"""
from typing import Callable, FrozenSet, Iterable, List, Optional, Tuple

# Where the service says who it is. RFC 8615 keeps /.well-known/ for names
# registered there, so no route of an application lies below it; the library
# answers it before the application sees the request.
IDENTITY_PATH = "/.well-known/velmaro-identity"
FORBIDDEN = "只接受发往本服务地址的请求。".encode("utf-8")
POLICY_VIOLATION = 1008  # the WebSocket close code for a refused connection
_TEXT = "text/plain; charset=utf-8"
_JSON = "application/json; charset=utf-8"


def allowed_hosts(host: str, port: int) -> FrozenSet[str]:
    """The Host headers that name the service, in lower case: with the
    port, as a browser sends it for any port but 80."""
    return frozenset({f"{host}:{port}".lower(), f"127.0.0.1:{port}", f"localhost:{port}"})


def wsgi(app: Callable, hosts: FrozenSet[str], identity: bytes) -> Callable:
    """The WSGI application behind the door."""

    def guarded(environ: dict, start_response: Callable) -> Iterable[bytes]:
        if environ.get("HTTP_HOST", "").lower() not in hosts:
            return _wsgi_answer(start_response, "403 Forbidden", _TEXT, FORBIDDEN)
        if environ.get("SCRIPT_NAME", "") + environ.get("PATH_INFO", "") == IDENTITY_PATH:
            # No CORS header: a page of another site cannot read it.
            return _wsgi_answer(start_response, "200 OK", _JSON, identity)
        return app(environ, start_response)

    return guarded


def _wsgi_answer(start_response: Callable, status: str, content_type: str, body: bytes) -> List[bytes]:
    start_response(status, [("Content-Type", content_type), ("Content-Length", str(len(body)))])
    return [body]


def asgi_host(scope: dict) -> Optional[str]:
    """The one Host header of the request, in lower case; None when there is
    none or more than one."""
    values = [value for name, value in scope.get("headers", ()) if name.lower() == b"host"]
    if len(values) != 1:
        return None
    return values[0].decode("latin-1").lower()


def asgi(app: Callable, hosts: FrozenSet[str], identity: bytes) -> Callable:
    """The ASGI 3 application behind the door. The lifespan passes through."""

    async def guarded(scope: dict, receive: Callable, send: Callable) -> None:
        kind = scope["type"]
        if kind in ("http", "websocket") and asgi_host(scope) not in hosts:
            if kind == "http":
                await _asgi_answer(send, 403, _TEXT, FORBIDDEN)
            else:
                await receive()  # websocket.connect
                await send({"type": "websocket.close", "code": POLICY_VIOLATION})
            return
        if kind == "http" and scope.get("root_path", "") + scope["path"] == IDENTITY_PATH:
            await _asgi_answer(send, 200, _JSON, identity)
            return
        await app(scope, receive, send)

    return guarded


async def _asgi_answer(send: Callable, status: int, content_type: str, body: bytes) -> None:
    headers: List[Tuple[bytes, bytes]] = [(b"content-type", content_type.encode("ascii")),
                                          (b"content-length", str(len(body)).encode("ascii"))]
    await send({"type": "http.response.start", "status": status, "headers": headers})
    await send({"type": "http.response.body", "body": body})
