"""All that the command shows on standard error as it runs, through one
Reporter: its notes and warnings, a line each, and the progress of the long
steps: on a terminal one line for each step, updated in place as it goes;
elsewhere (a log, a pipe) one plain line when the step ends. With --quiet,
nothing (QUIET)."""
import time
from typing import List, Optional, TextIO

# A terminal line is redrawn at most this often, in seconds.
INTERVAL = 0.2


def size(count: float) -> str:
    """A number of bytes for people: 512 bytes, 12.3 kB, 4.5 MB, 5.1 GB."""
    if count < 1000:
        return f"{int(count)} bytes"
    count /= 1000
    for unit in ("kB", "MB", "GB"):
        if count < 1000:
            return f"{count:.1f} {unit}"
        count /= 1000
    return f"{count:.1f} TB"


def duration(seconds: float) -> str:
    """A time for people: 3.2 s, 4 min 05 s."""
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes, seconds = divmod(int(seconds), 60)
    return f"{minutes} min {seconds:02d} s"


class Step:
    """One long step: its line, redrawn on a terminal, and its last line."""

    def __init__(self, reporter: "Reporter"):
        self.reporter = reporter
        self.stream = reporter.stream
        self.terminal = reporter.terminal
        self.started = time.monotonic()
        self.drawn_at = 0.0

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def due(self) -> bool:
        """Whether `update` would draw now: a step told of each file makes
        its text only then."""
        return self.stream is not None and self.terminal and time.monotonic() - self.drawn_at >= INTERVAL

    def update(self, text: str) -> None:
        """Shows how far the step is, on a terminal, at most every INTERVAL."""
        if self.stream is None or not self.terminal:
            return
        now = time.monotonic()
        if now - self.drawn_at >= INTERVAL:
            self.drawn_at = now
            self.reporter.draw(text)

    def end(self, text: str) -> None:
        """The step's last line, which stays."""
        if self.stream is None:
            return
        if self.terminal:
            self.reporter.draw(text)
            self.stream.write("\n")
            self.reporter.drawn = 0
        else:
            self.stream.write(text + "\n")
        self.stream.flush()


class Reporter:
    """Where notes and steps show: `stream` is None when nothing is to be
    shown."""

    def __init__(self, stream: Optional[TextIO]):
        self.stream = stream
        self.terminal = bool(stream is not None and stream.isatty())
        self.drawn = 0  # the length of a step's line not ended, on a terminal
        self.kept: Optional[List[str]] = None  # the notes since keep(), shown or not

    def keep(self) -> List[str]:
        """From now on each note is also kept, shown or not, in the list
        returned: what a result's making noted, to be said again by a run
        that leaves that result as it is."""
        self.kept = []
        return self.kept

    def note(self, text: str) -> None:
        """A note or a warning, on a line of its own."""
        if self.kept is not None:
            self.kept.append(text)
        if self.stream is not None:
            self.stream.write(text + "\n")
            self.stream.flush()

    def step(self) -> Step:
        return Step(self)

    def draw(self, text: str) -> None:
        """Draws the text over the line, with spaces over the rest of the
        line before: Windows' console takes no control sequences unless
        they are turned on."""
        assert self.stream is not None
        self.stream.write("\r" + text.ljust(self.drawn))
        self.stream.flush()
        self.drawn = len(text)

    def clear(self) -> None:
        """Takes away the line of a step that did not end, so that what
        comes next (an error) has a line of its own. A terminal that has
        gone (its window closed, the connection lost) has nothing to take
        away, and must not keep the run from cleaning up."""
        if self.drawn and self.stream is not None:
            drawn, self.drawn = self.drawn, 0
            try:
                self.stream.write("\r" + " " * drawn + "\r")
                self.stream.flush()
            except OSError:
                pass


QUIET = Reporter(None)

