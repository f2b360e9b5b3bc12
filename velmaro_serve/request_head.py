"""One reading of a request's head for every server the library uses: a
head that one server would read otherwise than another, and so the door
otherwise than the application, is refused with 400 before either sees it.

That is a header line without a colon or with space before it, a control
character in a line, a folded line (obs-fold), and a line that ends in a
bare LF or holds a bare CR. The standard library's parser drops every
header after such a line, where waitress and h11 refuse it or join it to
the line before.
"""
import re

from velmaro_serve import messages

# NAME ":" VALUE CRLF, the name a token, the value visible characters,
# spaces and tabs (and bytes above 0x7f, which HTTP keeps as obs-text).
_FIELD = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+:[\t\x20-\x7e\x80-\xff]*\r\n")
MALFORMED = messages.MALFORMED_REQUEST.encode("utf-8")


def malformed(head: bytes) -> bool:
    """Whether the head, as far as it has come (the request line, then the
    header lines up to the blank line; anything after it is the body, and
    is not looked at), holds a line that is not read the same way
    everywhere. Blank lines before the request line are left to the server,
    which skips them."""
    start = 0
    started = False
    while True:
        end = head.find(b"\n", start) + 1
        if end == 0:  # the rest has no LF yet
            return False
        line, start = head[start:end], end
        if not started:
            if line == b"\r\n":
                continue
            started = True
            if not line.endswith(b"\r\n") or b"\r" in line[:-2]:
                return True
            continue
        if line == b"\r\n":
            return False
        if not _FIELD.fullmatch(line):
            return True


def answer() -> bytes:
    """The whole 400 answer, for a server that is handed no other."""
    return (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            b"Content-Length: " + str(len(MALFORMED)).encode("ascii") + b"\r\nConnection: close\r\n\r\n" + MALFORMED)
