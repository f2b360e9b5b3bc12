"""Requests as browsers send them to the service, from its own pages and
from other sites, and whether the application may see each: the table that
the door's tests run in-process and against every server."""
# Requests as browsers send them, and whether the application sees them:
# (what, method, headers, admitted). The headers are those of the fetch
# metadata and Origin; the Host is always the service's.
HOST = "127.0.0.1"
PORT = 48132
OWN = f"http://{HOST}:{PORT}"
EVIL = "http://evil.example"
NEIGHBOUR = f"http://{HOST}:8000"  # another port of this machine: another origin
METHODS = ("GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS")


def site(value, mode, dest, origin=None):
    headers = {"Sec-Fetch-Site": value, "Sec-Fetch-Mode": mode, "Sec-Fetch-Dest": dest}
    if origin is not None:
        headers["Origin"] = origin
    return headers


ORIGIN_CASES = [
    # No browser, or the user's own address bar and the service's own pages.
    ("curl, a script, the application's own client", "POST", {}, True),
    ("the address bar", "GET", site("none", "navigate", "document"), True),
    ("the own page's form", "POST", site("same-origin", "navigate", "document", OWN), True),
    ("the own page's fetch()", "PUT", site("same-origin", "cors", "empty", OWN), True),
    ("the own page, by the other name", "DELETE", site("same-origin", "cors", "empty", f"http://localhost:{PORT}"),
     True),
    ("the own page's image", "GET", site("same-origin", "no-cors", "image"), True),
    # Another site's link: a top-level navigation, and only that.
    ("a link on another site", "GET", site("cross-site", "navigate", "document"), True),
    ("a link on another site, HEAD", "HEAD", site("cross-site", "navigate", "document"), True),
    ("a link on another port of this machine", "GET", site("same-site", "navigate", "document"), True),
    ("a form of another site, posted", "POST", site("cross-site", "navigate", "document", EVIL), False),
    ("a form of another site, sent as GET", "GET", site("cross-site", "navigate", "document", EVIL), True),
    ("a form on another port, posted", "POST", site("same-site", "navigate", "document", NEIGHBOUR), False),
    ("a frame of another site", "GET", site("cross-site", "navigate", "iframe"), False),
    ("fetch() of another site", "GET", site("cross-site", "cors", "empty", EVIL), False),
    ("fetch() of another site, no-cors", "POST", site("cross-site", "no-cors", "empty", EVIL), False),
    ("a preflight of another site", "OPTIONS", site("cross-site", "cors", "empty", EVIL), False),
    ("an image of another site", "GET", site("cross-site", "no-cors", "image"), False),
    ("a script of another site", "GET", site("cross-site", "no-cors", "script"), False),
    ("fetch() from another port", "GET", site("same-site", "cors", "empty", NEIGHBOUR), False),
    ("a sandboxed frame's form", "POST", site("cross-site", "navigate", "document", "null"), False),
    ("a value no browser sends yet", "POST", site("cross-origin-ish", "cors", "empty"), False),
    # Browsers that send no fetch metadata: Origin alone decides.
    ("an old browser: another site's form", "POST", {"Origin": EVIL}, False),
    ("an old browser: another site's fetch()", "GET", {"Origin": EVIL}, False),
    ("an old browser: a sandboxed page", "POST", {"Origin": "null"}, False),
    ("an old browser: a sandboxed page's GET", "GET", {"Origin": "null"}, False),
    ("an old browser: another port", "POST", {"Origin": NEIGHBOUR}, False),
    ("an old browser: the service under https", "POST", {"Origin": f"https://{HOST}:{PORT}"}, False),
    ("an old browser: the own page", "POST", {"Origin": OWN}, True),
    ("an old browser: the own page, in capitals", "POST", {"Origin": f"HTTP://LOCALHOST:{PORT}"}, True),
    ("an old browser: a link", "GET", {}, True),
]
# Speculation rules: any site's page can make the browser prefetch or
# prerender the service's page, with no click; the browser marks such a
# request with Sec-Purpose, and it is refused whatever it says of its site.
SPECULATIONS = ("prefetch", "prefetch;prerender", "prefetch;anonymous-client-ip")
ORIGIN_CASES += [(f"a speculative request ({purpose}), {value}", "GET",
                  {**site(value, "navigate", "document"), "Sec-Purpose": purpose}, False)
                 for value in ("none", "same-origin", "same-site", "cross-site") for purpose in SPECULATIONS]
# The same, marked as browsers did before Sec-Purpose: Purpose (a link
# prefetch or prerender of another site's page, as a navigation) and
# X-Purpose (a preview of a page the browser shows on its own).
ORIGIN_CASES += [(f"a speculative request marked {name}: {value}, {where}", "GET",
                  {**site(where, "navigate", "document"), name: value}, False)
                 for name, value in (("Purpose", "prefetch"), ("X-Purpose", "preview"))
                 for where in ("none", "cross-site")]
# A service worker's script: refused unless the application allows them.
SERVICE_WORKER_CASES = [
    ("the own page's service worker", "GET", {**site("same-origin", "same-origin", "serviceworker"),
                                              "Service-Worker": "script"}),
    ("a service worker, no fetch metadata", "GET", {"Service-Worker": "script"}),
    ("a service worker, another value", "GET", {**site("same-origin", "same-origin", "serviceworker"),
                                                "Service-Worker": "module"}),
]
ORIGIN_CASES += [(what, method, headers, False) for what, method, headers in SERVICE_WORKER_CASES]
ORIGIN_CASES += [("a speculative request, no fetch metadata", "GET", {"Sec-Purpose": "prefetch"}, False),
                 ("a speculative request, HEAD", "HEAD", {**site("none", "navigate", "document"),
                                                          "Sec-Purpose": "prefetch"}, False)]


def origin_cases():
    """The table, each request from another site sent with every method too:
    only GET and HEAD of a navigation may pass."""
    for what, method, headers, admitted in ORIGIN_CASES:
        yield what, method, headers, admitted
        navigation = headers.get("Sec-Fetch-Mode") == "navigate" and headers.get("Sec-Fetch-Site") != "none"
        if admitted and navigation and "Origin" not in headers and headers.get("Sec-Fetch-Site") != "same-origin":
            for other in METHODS:
                if other != method:
                    yield f"{what}, {other}", other, headers, other in ("GET", "HEAD")


# WebSocket handshakes: (what, headers, admitted).
WEBSOCKET_CASES = [
    ("no Origin (no browser)", {}, True),
    ("the own page", site("same-origin", "websocket", "websocket", OWN), True),
    ("the own page, old browser, other name", {"Origin": f"http://LocalHost:{PORT}"}, True),
    ("another site", site("cross-site", "websocket", "websocket", EVIL), False),
    ("another site, old browser", {"Origin": EVIL}, False),
    ("another port of this machine", site("same-site", "websocket", "websocket", NEIGHBOUR), False),
    ("a sandboxed page", {"Origin": "null"}, False),
    # A handshake is never a navigation, whatever its fetch metadata says.
    ("another site, as a navigation", site("cross-site", "navigate", "document", EVIL), False),
    ("another port, as a navigation", site("same-site", "navigate", "document", NEIGHBOUR), False),
    ("no Origin, as a link on another site", site("cross-site", "navigate", "document"), False),
    ("no Origin, as the address bar", site("none", "navigate", "document"), False),
    ("no Origin, as the own page", site("same-origin", "websocket", "websocket"), False),
    ("the own Origin, but another site's metadata", site("cross-site", "navigate", "document", OWN), False),
    ("the own Origin, as the address bar", site("none", "navigate", "document", OWN), False),
    ("the own page, speculative", {**site("same-origin", "websocket", "websocket", OWN), "Sec-Purpose": "prefetch"},
     False),
]


# Header lines that servers read in different ways, each sent before the
# Origin of another site: every server answers 400, and no application
# sees the request.
MALFORMED_LINES = [
    ("no colon", b"Sec-Fetch-Site cross-site\r\n"),
    ("space before the colon", b"Sec-Fetch-Site : cross-site\r\n"),
    ("a tab before the colon", b"Sec-Fetch-Site\t: same-origin\r\n"),
    ("a control character", b"X-Note: a\x01b\r\n"),
    ("a control character in the name", b"X-\x7fNote: a\r\n"),
    ("a NUL", b"X-Note: a\x00b\r\n"),
    ("a folded line", b"X-Note: a\r\n folded\r\n"),
    ("a folded line, by a tab", b"X-Note: a\r\n\tfolded\r\n"),
    ("a folded Origin", b"Origin: http://127.0.0.1:48132\r\n http://evil.example\r\n"),
    ("a bare CR", b"X-Note: a\rb\r\n"),
    ("a line that ends in a bare LF", b"X-Note: a\n"),
]


def raw_post(lines, body=b"", ending=b"\r\n"):
    """A POST of another site, with the header lines given before its Origin."""
    head = [b"POST /malformed HTTP/1.1", f"Host: {HOST}:{PORT}".encode(), *lines, f"Origin: {EVIL}".encode(),
            f"Content-Length: {len(body)}".encode(), b"Connection: close"]
    return ending.join(head) + ending + ending + body


def malformed_posts():
    """(what, the bytes) of a POST from another site with each malformed line."""
    for what, line in MALFORMED_LINES:
        yield what, raw_post([b"X-Note: a"]).replace(b"X-Note: a\r\n", line)
    yield "every line ending in a bare LF", raw_post([], ending=b"\n")
