"""What the launcher gives the application: six options and three folders;
and how the library speaks in the console it shares with the launcher."""
import argparse
import os
import sys
from typing import List, NamedTuple

from velmaro_serve import messages, port

# The folders, as the application finds them in its environment.
FOLDER_VARIABLES = (("input", "VELMARO_INPUT_DIR"), ("output", "VELMARO_OUTPUT_DIR"), ("data", "VELMARO_DATA_DIR"))


class Options(NamedTuple):
    host: str
    port: int
    input: str
    output: str
    data: str
    open_browser: bool


class OptionsError(Exception):
    """The command line is not the launcher's; the text says why."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        raise OptionsError(message)


def parse(argv: List[str]) -> Options:
    # No -h: the launcher passes its six options and nothing else, and
    # anything else is one line.
    parser = _Parser(prog=messages.PROGRAM, description=messages.DESCRIPTION, allow_abbrev=False, add_help=False)
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", required=True, type=int)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--open-browser", action="store_true")
    parsed = parser.parse_args(argv)
    if not port.loopback(parsed.host):
        raise OptionsError(messages.HOST_NOT_LOOPBACK.format(host=inert(parsed.host)))
    if not 0 < parsed.port < 65536:
        raise OptionsError(messages.PORT_OUT_OF_RANGE.format(port=parsed.port))
    return Options(parsed.host, parsed.port, os.path.abspath(parsed.input), os.path.abspath(parsed.output),
                   os.path.abspath(parsed.data), parsed.open_browser)


def prepare_folders(options: Options) -> None:
    """Makes the three folders and names them in the environment, where the
    application and anything it starts find them."""
    for field, variable in FOLDER_VARIABLES:
        path = getattr(options, field)
        os.makedirs(path, exist_ok=True)
        os.environ[variable] = path


def say(text: str, error: bool = False) -> None:
    stream = sys.stderr if error else sys.stdout
    print(text, file=stream, flush=True)


def inert(text: str, limit: int = 300) -> str:
    """Text from elsewhere as it may stand in the console: control, format
    and direction characters escaped, so that it can neither move the
    cursor, clear the screen nor fake a line, and at most `limit` characters."""
    escaped = "".join(c if c.isprintable() else f"\\u{ord(c):04x}" for c in text)
    return escaped if len(escaped) <= limit else escaped[:limit] + "…"
