"""The options of a requirements file that say where pip finds packages
(--index-url, --extra-index-url, --find-links, --no-index, --trusted-host,
--pre), read as pip documents the file's format, so that the runs of pip
that fetch and build a source-only dependency look where the install does.

pip reads these itself for the install; only the runs that are given one
requirement instead of the file need them. A file named by -r or -c in the
file is read too, its path taken from the folder of the file that names it.
"""
import os
import re
import shlex
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Iterator, List, Optional, Set, Tuple

# Options that take a value, by each of their spellings, and those that do not.
_WITH_VALUE = {"-i": "--index-url", "--index-url": "--index-url", "--extra-index-url": "--extra-index-url",
               "-f": "--find-links", "--find-links": "--find-links", "--trusted-host": "--trusted-host"}
_FLAGS = {"--no-index", "--pre"}
_NESTED = {"-r", "--requirement", "-c", "--constraint"}
_COMMENT = re.compile(r"(^|\s+)#.*$")
_VARIABLE = re.compile(r"\$\{([A-Z0-9_]+)\}")


def logical_lines(text: str) -> Iterator[str]:
    """The file's lines with continuations joined, comments and blank lines
    left out, and ${VARIABLE}s replaced by their values."""
    pending = ""
    for line in text.splitlines():
        if line.endswith("\\") and not _COMMENT.search(line):
            pending += line[:-1]
            continue
        line = _COMMENT.sub("", pending + line).strip()
        pending = ""
        if line:
            yield _VARIABLE.sub(lambda found: os.environ.get(found.group(1), found.group(0)), line)
    if pending.strip():
        yield pending.strip()


def _split_option(tokens: List[str]) -> Iterator[Tuple[str, Optional[str]]]:
    """Each option of a line as (NAME, VALUE or None): --name=value, --name
    value, -Xvalue or -X value."""
    index = 0
    while index < len(tokens):
        name, equals, value = tokens[index].partition("=")
        takes_value = name in _WITH_VALUE or name in _NESTED
        if not equals and takes_value and index + 1 < len(tokens):
            index += 1
            value = tokens[index]
        elif not equals and not name.startswith("--") and name[:2] in ("-i", "-f", "-r", "-c") and len(name) > 2:
            name, value = name[:2], name[2:]
        yield name, value or None
        index += 1


def _option_lines(requirements: Path, seen: Set[Path]) -> Iterator[Tuple[List[str], Path]]:
    """The tokens of each line that holds an option, with the folder of its
    file, in the file and the files it names with -r and -c."""
    path = requirements.resolve()
    if path in seen or not path.is_file():
        return
    seen.add(path)
    for line in logical_lines(path.read_text(encoding="utf-8", errors="replace")):
        if "-" not in line:
            continue
        try:
            tokens = shlex.split(line)
        except ValueError:
            continue
        yield tokens, path.parent
        if line.startswith("-"):
            for name, value in _split_option(tokens):
                if name in _NESTED and value and (local_path(value) is not None or "://" not in value):
                    yield from _option_lines(path.parent / (local_path(value) or value), seen)


def index_options(requirements: Path) -> List[str]:
    """pip's command-line options for the file's index options, in order."""
    options: List[str] = []
    for tokens, folder in _option_lines(requirements, set()):
        if not tokens[0].startswith("-"):
            continue
        for name, value in _split_option(tokens):
            if name in _FLAGS:
                options.append(name)
            elif name in _WITH_VALUE and value:
                options += [_WITH_VALUE[name], _located(value, folder) if name in ("-f", "--find-links") else value]
    return options


def checks_hashes(requirements: Path) -> bool:
    """Whether pip checks hashes for the file: --require-hashes, or a
    requirement with --hash, in it or a file it names."""
    return any(token == "--require-hashes" or token.startswith("--hash")
               for tokens, _ in _option_lines(requirements, set()) for token in tokens)


def required_hashes(requirements: Path) -> List[str]:
    """Every --hash the file and the files it names give, in order."""
    found = []
    for tokens, _ in _option_lines(requirements, set()):
        for at, token in enumerate(tokens):
            if token.startswith("--hash="):
                found.append(token[len("--hash="):])
            elif token == "--hash" and at + 1 < len(tokens):
                found.append(tokens[at + 1])
    return found


def local_path(value: str) -> Optional[str]:
    """The path that a file: URL of this machine names; None for any other value."""
    if not value.startswith("file://"):
        return None
    local = urllib.parse.urlsplit(value)
    if local.netloc not in ("", "localhost"):
        return None
    return urllib.request.url2pathname(local.path)


def _located(value: str, folder: Path) -> str:
    """A --find-links value as pip takes it: a path relative to the file's
    folder when it names something there, the path of a file: URL of this
    machine, else as written (a URL)."""
    local = local_path(value)
    if local is not None:
        return local
    if "://" in value:
        return value
    beside = folder / value
    return str(beside) if beside.exists() else value
