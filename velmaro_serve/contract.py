"""What the launcher gives the application: six options and three folders."""
import argparse
import os
import sys
from typing import List, NamedTuple

PROGRAM = "app"
# The folders, as the application finds them in its environment.
FOLDER_VARIABLES = (("input", "VELMARO_INPUT_DIR"), ("output", "VELMARO_OUTPUT_DIR"), ("data", "VELMARO_DATA_DIR"))
BAD_OPTIONS = "{program}：启动参数有误：{reason}（启动器传入 --host --port --input --output --data --open-browser）"
NO_FOLDER = "{program}：无法创建文件夹 {path}：{reason}"


class Options(NamedTuple):
    host: str
    port: int
    input: str
    output: str
    data: str
    open_browser: bool


class BadOptions(Exception):
    """The command line is not the launcher's; the text says why."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # type: ignore[override]
        raise BadOptions(message)


def parse(argv: List[str]) -> Options:
    parser = _Parser(prog=PROGRAM, description="按启动器的约定提供网页应用的服务。", allow_abbrev=False)
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", required=True, type=int)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--open-browser", action="store_true")
    parsed = parser.parse_args(argv)
    if not 0 < parsed.port < 65536:
        raise BadOptions(f"--port {parsed.port}")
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
