"""The service's door, in front of the application: a request comes in only
when its Host header names the service and no other site sent it through
the user's browser; the identity is answered here.

Any other Host, even one that resolves to 127.0.0.1, is a page of another
site trying to read this one (DNS rebinding). A request that a page of
another site makes the browser send, with the right Host, is refused unless
it is a plain top-level navigation (a link or a bookmark): a form post, a
fetch() or XHR, a subresource, a frame and a WebSocket all are. The browser
says where a request comes from in Sec-Fetch-Site, and where it sends none,
in Origin. Requests that carry neither (curl, a script, the application's
own client) are no browser's and come in. A refused HTTP request gets 403;
a refused WebSocket is closed before the application sees it.

A speculative request (Sec-Purpose: a prefetch or prerender that a page of
any site can ask for; or Purpose, X-Purpose, as browsers marked it before)
is refused whatever else it says: the browser loads the page for real when
the user goes there. A WebSocket handshake is never
a navigation: it comes in only from the service's own origin or an allowed
one, or with no Origin and no fetch metadata at all, as a client that is no
browser sends it.

Every program that the launcher starts serves the same origin,
http://127.0.0.1:48132, so what one program leaves in the browser would act
on the next: a service worker answers in its place, its caches and storage
are read there. A service worker script (Service-Worker: script) is refused
unless the application allows service workers; and when the browser last
saw another program here, as a cookie that names each program's identity
tells, the first answer of this one clears what the browser holds for the
origin (Clear-Site-Data: its service workers, caches and storage) and names
this program in the cookie, so that its own storage outlives its restarts.
"""
import asyncio
import hashlib
from typing import Any, Callable, FrozenSet, Iterable, List, NamedTuple, Optional, Sequence, Tuple
from urllib.parse import urlsplit

from velmaro_serve import identity, messages

FORBIDDEN_HOST = messages.FORBIDDEN_HOST.encode("utf-8")
FORBIDDEN_ORIGIN = messages.FORBIDDEN_ORIGIN.encode("utf-8")
POLICY_VIOLATION = 1008  # the WebSocket close code for a refused connection
_TEXT = "text/plain; charset=utf-8"
_JSON = "application/json; charset=utf-8"
# Sec-Fetch-Site values of a request that no other site made: one that the
# browser starts on its own (the address bar, a bookmark; but also a
# speculative one that any site may ask for, which Sec-Purpose marks) and
# the service's own pages. Any other value (cross-site, same-site: another
# port of 127.0.0.1 is another origin) is another site's.
_OWN_SITE = ("none", "same-origin")
_READS = ("GET", "HEAD")
_DEFAULT_PORTS = {"http": 80, "https": 443}
# The headers that mark a speculative request: Sec-Purpose, and those that
# browsers sent before it (Purpose: prefetch, for a link prefetch or
# prerender that may come as a navigation; X-Purpose: preview).
PURPOSES = ("Sec-Purpose", "Purpose", "X-Purpose")
CLEAR_SITE_DATA = ("Clear-Site-Data", '"cache", "storage"')
PROGRAM_COOKIE = "velmaro-program-{port}"  # cookies of 127.0.0.1 are shared by its ports: one name a port
_COOKIE_AGE = 10 * 365 * 24 * 3600  # seconds: kept across the browser's restarts
_DRAINED = 1 << 20  # bytes of a refused request's body read before its answer
DRAIN_WAIT = 5  # seconds for each part of it


class OriginError(ValueError):
    """An allowed origin that is not one exact origin; args[0] is it."""


class Request(NamedTuple):
    """What the door reads of a request: its method and the headers that say
    who sent it (None when absent; repeated ones joined by ", ")."""
    method: str
    site: Optional[str] = None
    origin: Optional[str] = None
    mode: Optional[str] = None
    dest: Optional[str] = None
    purpose: Optional[str] = None  # Sec-Purpose, or an older header of its meaning (PURPOSES)
    websocket: bool = False
    worker: Optional[str] = None  # Service-Worker


class Door(NamedTuple):
    """Who may come in: the Host headers that name the service, the
    service's own origins, the origins allowed on purpose (all normalised,
    in lower case), the identity answered at identity.PATH, whether service
    workers may be registered, and the program's cookie: its name and the
    value that names this program."""
    hosts: FrozenSet[str]
    own: FrozenSet[str]
    allowed: FrozenSet[str]
    identity: bytes
    service_workers: bool = False
    cookie: str = ""
    program: str = ""


def door(host: str, port: int, allowed: Sequence[str], answer: bytes, service_workers: bool = False) -> Door:
    """The door of the service on host:port that says `answer` at its
    identity path; raises OriginError for an allowed origin that is no exact
    origin."""
    names = {host.lower(), "127.0.0.1", "localhost"}
    return Door(frozenset(f"{name}:{port}" for name in names),
                frozenset(f"http://{name}:{port}" for name in names),
                allowed_origins(allowed), answer, service_workers, PROGRAM_COOKIE.format(port=port),
                hashlib.sha256(answer).hexdigest()[:32])


def normal_origin(text: str) -> Optional[str]:
    """The origin SCHEME://HOST[:PORT] in lower case and without its
    scheme's default port; None when the text is no such origin (null, a
    path, a pattern, user information)."""
    if text != text.strip() or "*" in text:
        return None
    try:
        parts = urlsplit(text)
        number = parts.port
    except ValueError:
        return None
    if not parts.scheme or not parts.hostname or parts.username is not None or parts.password is not None:
        return None
    if parts.path or parts.query or parts.fragment or text.endswith(("?", "#")):
        return None
    scheme, name = parts.scheme.lower(), parts.hostname.lower()
    if ":" in name:
        name = f"[{name}]"
    if number is None or number == _DEFAULT_PORTS.get(scheme):
        return f"{scheme}://{name}"
    return f"{scheme}://{name}:{number}"


def allowed_origins(origins: Sequence[str]) -> FrozenSet[str]:
    """The origins allowed on purpose, normalised; raises OriginError for one
    that is not a single exact origin (`*`, `null`, a pattern)."""
    normal = []
    for origin in origins:
        found = normal_origin(origin)
        if found is None:
            raise OriginError(origin)
        normal.append(found)
    return frozenset(normal)


def from_another_site(request: Request, own: FrozenSet[str]) -> bool:
    """Whether a page of another site made the browser send the request."""
    if request.site is not None:
        return request.site.lower() not in _OWN_SITE
    return request.origin is not None and request.origin.lower() not in own


def admitted(request: Request, entrance: Door) -> bool:
    """Whether the request may reach the application: it is no speculative
    one, and it is no other site's, it comes from an origin allowed on
    purpose, or it is a top-level navigation (GET or HEAD that fills the
    tab) from a link on another site; a WebSocket, see handshake_admitted."""
    if request.purpose is not None:
        return False
    if request.worker is not None and not entrance.service_workers:
        return False
    if request.websocket:
        return handshake_admitted(request, entrance)
    if not from_another_site(request, entrance.own):
        return True
    if request.origin is not None and normal_origin(request.origin) in entrance.allowed:
        return True
    if request.method.upper() not in _READS:
        return False
    if request.site is None:
        return request.origin is None
    return navigation(request)


def handshake_admitted(request: Request, entrance: Door) -> bool:
    """Whether a WebSocket handshake may reach the application: its Origin
    is allowed on purpose, or it is the service's own and no fetch metadata
    says otherwise, or it carries neither Origin nor fetch metadata."""
    if request.origin is None:
        return request.site is None and request.mode is None and request.dest is None
    if normal_origin(request.origin) in entrance.allowed:
        return True
    return request.origin.lower() in entrance.own and (request.site or "same-origin").lower() == "same-origin"


def left_by_another(request: Request, cookies: Optional[str], entrance: Door) -> List[Tuple[str, str]]:
    """The headers that clear what another program left, on an answer to a
    request of this origin's own pages, of the address bar or of a link,
    when no program cookie names this program; else none. A request that
    another site's page made carries no such cookie and clears nothing.
    Another cookie of the same name beside this program's is a script's
    (the library sets its own at Path=/ only; cookies are shared by the
    ports of a host): it names no program that came after this one
    cleared, and clearing for it would let a page of another port wipe
    this program's storage on every request to a path of its choosing."""
    if not first_party(request, entrance):
        return []
    if entrance.program in cookie_values(cookies, entrance.cookie):
        return []
    return [CLEAR_SITE_DATA, ("Set-Cookie", f"{entrance.cookie}={entrance.program}; Path=/; Max-Age={_COOKIE_AGE}; "
                                            "HttpOnly; SameSite=Lax")]


def first_party(request: Request, entrance: Door) -> bool:
    """Whether the request is the origin's own (its pages, the address bar,
    a link that fills the tab, a client that is no browser), whose cookies
    of the origin the browser sends: no speculation, no other site's."""
    if request.purpose is not None:
        return False
    if request.site is not None:
        return request.site.lower() in _OWN_SITE or navigation(request)
    return request.origin is None or request.origin.lower() in entrance.own


def navigation(request: Request) -> bool:
    """Whether the request fills the tab: GET or HEAD of a document."""
    return (request.method.upper() in _READS and (request.mode or "").lower() == "navigate"
            and (request.dest or "").lower() == "document")


def cookie_values(cookies: Optional[str], name: str) -> List[str]:
    """The values of the cookie `name` in the Cookie header's text."""
    found = []
    for pair in (cookies or "").replace(",", ";").split(";"):
        key, equals, value = pair.strip().partition("=")
        if equals and key == name:
            found.append(value.strip())
    return found


def wsgi(app: Callable, entrance: Door) -> Callable:
    """The WSGI application behind the door."""

    def guarded(environ: dict, start_response: Callable) -> Iterable[bytes]:
        if environ.get("HTTP_HOST", "").lower() not in entrance.hosts:
            return _wsgi_refuse(environ, start_response, FORBIDDEN_HOST)
        request = wsgi_request(environ)
        clearing = left_by_another(request, environ.get("HTTP_COOKIE"), entrance)
        if not admitted(request, entrance):
            return _wsgi_refuse(environ, start_response, FORBIDDEN_ORIGIN, clearing if request.worker else [])
        if environ.get("SCRIPT_NAME", "") + environ.get("PATH_INFO", "") == identity.PATH:
            # No CORS header: a page of another site cannot read it.
            return _wsgi_answer(start_response, "200 OK", _JSON, entrance.identity, clearing)
        if not clearing:
            return app(environ, start_response)

        def start_clearing(status: str, headers: List[Tuple[str, str]], *exc_info: Any) -> Callable:
            return start_response(status, [*headers, *clearing], *exc_info)

        return app(environ, start_clearing)

    return guarded


def wsgi_request(environ: dict) -> Request:
    purposes = (environ.get("HTTP_" + name.upper().replace("-", "_")) for name in PURPOSES)
    return Request(environ.get("REQUEST_METHOD", "GET"), environ.get("HTTP_SEC_FETCH_SITE"),
                   environ.get("HTTP_ORIGIN"), environ.get("HTTP_SEC_FETCH_MODE"), environ.get("HTTP_SEC_FETCH_DEST"),
                   next((value for value in purposes if value is not None), None), False,
                   environ.get("HTTP_SERVICE_WORKER"))


def _wsgi_refuse(environ: dict, start_response: Callable, body: bytes,
                 extra: Sequence[Tuple[str, str]] = ()) -> List[bytes]:
    """403, once a body of a bounded length has been read: a server that
    closes the connection on a body unread would reset it, and the client
    could lose the answer."""
    try:
        length = int(environ.get("CONTENT_LENGTH") or 0)
    except ValueError:
        length = 0
    stream = environ.get("wsgi.input")
    if stream is not None and 0 < length <= _DRAINED and "100-continue" not in environ.get("HTTP_EXPECT", ""):
        while length > 0:
            chunk = stream.read(min(length, 65536))
            if not chunk:
                break
            length -= len(chunk)
    return _wsgi_answer(start_response, "403 Forbidden", _TEXT, body, extra)


def _wsgi_answer(start_response: Callable, status: str, content_type: str, body: bytes,
                 extra: Sequence[Tuple[str, str]] = ()) -> List[bytes]:
    start_response(status, [("Content-Type", content_type), ("Content-Length", str(len(body))), *extra])
    return [body]


def asgi_header(scope: dict, name: bytes) -> Optional[str]:
    """The header's value, its repeats joined by ", " (which no single value
    that the door accepts holds); None when it is absent."""
    values = [value.decode("latin-1") for key, value in scope.get("headers", ()) if key.lower() == name]
    return ", ".join(values) if values else None


def asgi_host(scope: dict) -> Optional[str]:
    """The one Host header of the request, in lower case; None when there is
    none or more than one."""
    values = [value for name, value in scope.get("headers", ()) if name.lower() == b"host"]
    if len(values) != 1:
        return None
    return values[0].decode("latin-1").lower()


def asgi_request(scope: dict) -> Request:
    # A WebSocket handshake is a GET; the scope names no method for it.
    return Request(scope.get("method", "GET"), asgi_header(scope, b"sec-fetch-site"),
                   asgi_header(scope, b"origin"), asgi_header(scope, b"sec-fetch-mode"),
                   asgi_header(scope, b"sec-fetch-dest"), asgi_purpose(scope),
                   scope["type"] == "websocket", asgi_header(scope, b"service-worker"))


def asgi_purpose(scope: dict) -> Optional[str]:
    """The first of the PURPOSES headers that the request carries."""
    purposes = (asgi_header(scope, name.lower().encode("ascii")) for name in PURPOSES)
    return next((value for value in purposes if value is not None), None)


def asgi(app: Callable, entrance: Door) -> Callable:
    """The ASGI 3 application behind the door. The lifespan passes through."""

    async def guarded(scope: dict, receive: Callable, send: Callable) -> None:
        kind = scope["type"]
        clearing: List[Tuple[str, str]] = []
        if kind in ("http", "websocket"):
            refusal = None
            request = asgi_request(scope)
            if kind == "http":
                clearing = left_by_another(request, asgi_header(scope, b"cookie"), entrance)
            if asgi_host(scope) not in entrance.hosts:
                refusal, clearing = FORBIDDEN_HOST, []
            elif not admitted(request, entrance):
                refusal = FORBIDDEN_ORIGIN
                if not request.worker:
                    clearing = []
            if refusal is not None:
                if kind == "http":
                    await _asgi_drain(scope, receive)
                await _asgi_refuse(kind, receive, send, refusal, clearing)
                return
        if kind == "http" and scope.get("root_path", "") + scope["path"] == identity.PATH:
            await _asgi_answer(send, 200, _JSON, entrance.identity, clearing)
            return
        if not clearing:
            await app(scope, receive, send)
            return
        extra = [(name.lower().encode("latin-1"), value.encode("latin-1")) for name, value in clearing]

        async def send_clearing(message: dict) -> None:
            if message["type"] == "http.response.start":
                message = dict(message, headers=[*message.get("headers", ()), *extra])
            await send(message)

        await app(scope, receive, send_clearing)

    return guarded


async def _asgi_drain(scope: dict, receive: Callable) -> None:
    """Reads a refused request's body of a bounded length, as
    _wsgi_refuse does, each part within DRAIN_WAIT seconds."""
    try:
        length = int(asgi_header(scope, b"content-length") or 0)
    except ValueError:
        return
    if not 0 < length <= _DRAINED or "100-continue" in (asgi_header(scope, b"expect") or ""):
        return
    while True:
        try:
            message = await asyncio.wait_for(receive(), DRAIN_WAIT)
        except asyncio.TimeoutError:
            return
        if message.get("type") != "http.request" or not message.get("more_body"):
            return


async def _asgi_refuse(kind: str, receive: Callable, send: Callable, body: bytes,
                       extra: Sequence[Tuple[str, str]] = ()) -> None:
    if kind == "http":
        await _asgi_answer(send, 403, _TEXT, body, extra)
        return
    # Closed before it is accepted: the server answers the handshake 403.
    await receive()  # websocket.connect
    await send({"type": "websocket.close", "code": POLICY_VIOLATION})


async def _asgi_answer(send: Callable, status: int, content_type: str, body: bytes,
                       extra: Sequence[Tuple[str, str]] = ()) -> None:
    headers: List[Tuple[bytes, bytes]] = [(b"content-type", content_type.encode("ascii")),
                                          (b"content-length", str(len(body)).encode("ascii"))]
    headers += [(name.lower().encode("latin-1"), value.encode("latin-1")) for name, value in extra]
    await send({"type": "http.response.start", "status": status, "headers": headers})
    await send({"type": "http.response.body", "body": body})
