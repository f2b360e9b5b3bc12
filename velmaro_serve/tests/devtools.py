"""Debian's headless Chromium driven through its DevTools protocol, over
the pipe that --remote-debugging-pipe opens (file descriptors 3 and 4 of
the browser, JSON messages ended by NUL), so that a test uses a page as a
person does (it types, clicks and waits for what the page shows) with the
standard library alone."""
import contextlib
import json
import os
import select
import shutil
import signal
import subprocess
import time
from pathlib import Path
from typing import Any, Dict, List, Optional

TIMEOUT = 60  # seconds: a guard against a page that hangs, never reached when it works


class DevToolsError(AssertionError):
    """The browser answered an error, or not in time."""


def find() -> Optional[str]:
    return shutil.which("chromium")


class Chromium:
    """One headless Chromium with a fresh profile in `profile`; end() ends it."""

    def __init__(self, executable: str, profile: Path) -> None:
        to_browser, self._commands = os.pipe()
        self._answers, from_browser = os.pipe()

        def as_fds_3_and_4() -> None:
            # Copies first: either end may be 3 or 4 already. The copies
            # that dup2 makes are inherited; every other descriptor of
            # Python's is not, so close_fds=False leaks none of them.
            reading, writing = os.dup(to_browser), os.dup(from_browser)
            os.dup2(reading, 3)
            os.dup2(writing, 4)

        self.process = subprocess.Popen(
            [executable, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--remote-debugging-pipe",
             f"--user-data-dir={profile}", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=as_fds_3_and_4, close_fds=False)
        os.close(to_browser)
        os.close(from_browser)
        self._next = 0
        self._buffer = b""
        self._events: List[Dict[str, Any]] = []

    def end(self) -> None:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        for fd in (self._commands, self._answers):
            with contextlib.suppress(OSError):
                os.close(fd)

    def __enter__(self) -> "Chromium":
        return self

    def __exit__(self, *exc: object) -> None:
        self.end()

    def _message(self, deadline: float) -> Dict[str, Any]:
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._answers], [], [], left)[0]:
                raise DevToolsError("the browser did not answer in time")
            chunk = os.read(self._answers, 65536)
            if not chunk:
                raise DevToolsError("the browser ended")
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def call(self, method: str, params: Optional[Dict[str, Any]] = None, session: Optional[str] = None,
             timeout: float = TIMEOUT) -> Dict[str, Any]:
        """The result of one command; events that come meanwhile are kept."""
        self._next += 1
        command: Dict[str, Any] = {"id": self._next, "method": method, "params": params or {}}
        if session is not None:
            command["sessionId"] = session
        os.write(self._commands, json.dumps(command).encode("utf-8") + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            message = self._message(deadline)
            if message.get("id") != self._next:
                self._events.append(message)
                continue
            if "error" in message:
                raise DevToolsError(f"{method}: {message['error']}")
            return message["result"]

    def open(self, url: str) -> "Page":
        """A new tab on the address."""
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        page.call("Page.enable")
        page.call("Runtime.enable")
        page.call("Page.navigate", {"url": url})
        return page


class Page:
    """One tab: scripts run in it, and conditions waited for."""

    def __init__(self, browser: Chromium, session: str) -> None:
        self.browser, self.session = browser, session

    def call(self, method: str, params: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        return self.browser.call(method, params, self.session)

    def evaluate(self, expression: str) -> Any:
        """The value of the script (awaited when a promise), or an error
        with what the page threw."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            raise DevToolsError(f"{expression!r}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression: str, what: str, timeout: float = TIMEOUT) -> Any:
        """The first true value of the script, tried every 100 ms."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with contextlib.suppress(DevToolsError):  # a page that is still loading
                value = self.evaluate(expression)
                if value:
                    return value
            time.sleep(0.1)
        raise DevToolsError(f"timed out waiting for {what}")

    def click(self, selector: str, text: str) -> None:
        """Clicks the element of the selector that shows `text`, where a
        person would: at its middle, with the mouse, once the page has
        stopped moving it (a part drawn later pushes it down) and nothing
        lies over it."""
        where = (f"(() => {{ const found = [...document.querySelectorAll({json.dumps(selector)})]"
                 f".find(e => e.textContent.trim() === {json.dumps(text)} && e.offsetParent !== null);"
                 " if (!found) return null; found.scrollIntoView({block: 'center'});"
                 " const r = found.getBoundingClientRect(); const x = r.x + r.width / 2, y = r.y + r.height / 2;"
                 " const top = document.elementFromPoint(x, y);"
                 " return top && (top === found || found.contains(top)) ? [x, y] : null; })()")
        deadline = time.monotonic() + TIMEOUT
        last = None
        while True:
            box = self.wait_for(where, f"{selector} {text!r}", max(deadline - time.monotonic(), 0.1))
            if box == last:
                break
            last = box
            time.sleep(0.2)
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1], "button": "left",
                                                   "clickCount": 1})

    def type_into(self, selector: str, text: str) -> None:
        """Focuses the first visible element of the selector, selects what
        it holds and types the text in its place."""
        self.wait_for(f"(() => {{ const found = [...document.querySelectorAll({json.dumps(selector)})]"
                      ".find(e => e.offsetParent !== null); if (!found) return false; found.focus();"
                      " if (found.select) found.select(); return document.activeElement === found; })()",
                      f"{selector} to type into")
        self.call("Input.insertText", {"text": text})
