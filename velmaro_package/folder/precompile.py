"""Byte code for the application and its dependencies, made ahead of time.

The launcher starts the interpreter with PYTHONDONTWRITEBYTECODE=1, so what
has no .pyc is compiled again at every start. The files are made with
checked-hash invalidation: each holds a hash of its source, which the
interpreter compares at import, so they are valid whatever the files' times
(as inside a zip), the same bytes whenever they are made, and an edited
source counts, compiled afresh, instead of being silently ignored.
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Tuple

from velmaro_package import messages, processes
from velmaro_package.folder import syntax
from velmaro_package.errors import PackageError

# How compileall prints an OSError (of any kind) met writing a .pyc file.
_WRITE_FAILED = re.compile(r"^\w+: \[Errno (\d+)\]", re.MULTILINE)


def host_version() -> str:
    return f"{sys.version_info[0]}.{sys.version_info[1]}"


# What a found interpreter says of itself: where it is, and its version.
_PROBE = "import sys; print(sys.executable); print('%d.%d' % sys.version_info[:2])"


def interpreter_for(version: str) -> Optional[str]:
    """A Python of the distribution's version X.Y to compile with: this one,
    else python3.X on PATH, else (on Windows) the py launcher's -3.X; None
    when there is none. A name on PATH may lead nowhere (a version manager's
    shim for a version it does not enable), so each is asked what it is."""
    if host_version() == version:
        return sys.executable
    commands: List[List[str]] = []
    named = shutil.which(f"python{version}")
    if named:
        commands.append([named])
    launcher = shutil.which("py") if os.name == "nt" else None
    if launcher:
        commands.append([launcher, f"-{version}"])
    for command in commands:
        try:
            result = subprocess.run([*command, "-c", _PROBE], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            continue
        lines = result.stdout.decode("utf-8", "replace").splitlines()
        if result.returncode == 0 and len(lines) == 2 and lines[1] == version and os.path.isfile(lines[0]):
            return lines[0]
    return None


def sources(folder: Path) -> Dict[str, int]:
    """The folders under `folder` that hold files for compileall, with how many."""
    found = {}
    for current, _, files in os.walk(folder):
        count = sum(name.endswith(".py") for name in files)
        if count:
            found[current] = count
    return found


def compiled(folders: Iterable[str]) -> int:
    """How many byte code files the folders' __pycache__ hold so far."""
    count = 0
    for folder in folders:
        try:
            count += len(os.listdir(os.path.join(folder, "__pycache__")))
        except OSError:
            pass
    return count


# compileall's compile_file for each folder, in one process: for each, the
# byte code as `python -m compileall -q -o 0 --invalidation-mode
# checked-hash -d SHOWN FOLDER` writes it, and after each a line with whether
# it compiled everything. One interpreter, and one pool of processes for all
# the folders, each handed files a few at a time: compileall's own -j hands
# them one at a time, and its workers then wait on each other for more.
# Its workers' output is unbuffered, so that an error comes before the line
# of its folder.
_MARK = "velmaro-compiled-folder "
# Files handed to a worker at a time.
_FILES_AT_A_TIME = 8
#
# Interrupted, the packaging command ends this process by closing its
# standard input; then (as when the command dies) the process ends the
# workers it started before it ends itself. Killed at once, it would leave
# them waiting for work, holding its output open. The input is read from
# its descriptor: a worker forked while sys.stdin is being read would wait
# for its lock when it closes it.
_DRIVER = (
    "import compileall, concurrent.futures, functools, multiprocessing, os, py_compile, sys, threading\n"
    "def watch():\n"
    "    while os.read(0, 4096):\n"
    "        pass\n"
    "    for child in multiprocessing.active_children():\n"
    "        child.kill()\n"
    "        child.join()\n"
    "    os._exit(1)\n"
    "threading.Thread(target=watch, daemon=True).start()\n"
    "def sources(top):\n"
    "    # The .py files that compileall walks to: all but __pycache__, through no link to a folder.\n"
    "    try:\n"
    "        names = sorted(os.listdir(top))\n"
    "    except OSError:\n"
    "        print(f\"Can't list {top!r}\")\n"
    "        names = []\n"
    "    for name in names:\n"
    "        path = os.path.join(top, name)\n"
    "        if not os.path.isdir(path):\n"
    "            if name.endswith('.py'):\n"
    "                yield path\n"
    "        elif name != '__pycache__' and not os.path.islink(path):\n"
    "            yield from sources(path)\n"
    "options = dict(quiet=1, optimize=[0], invalidation_mode=py_compile.PycInvalidationMode.CHECKED_HASH)\n"
    "try:\n"
    "    allowed = os.sched_getaffinity(0) if hasattr(os, 'sched_getaffinity') else None\n"
    "    pool = concurrent.futures.ProcessPoolExecutor(len(allowed) if allowed else None)\n"
    "except NotImplementedError:\n"
    "    pool = None\n"
    "given = sys.argv[1:]\n"
    "failed = 0\n"
    "for at in range(0, len(given), 2):\n"
    "    shown, top = given[at], given[at + 1]\n"
    "    if os.path.isdir(top):\n"
    "        each = functools.partial(compileall.compile_file, stripdir=top, prependdir=shown, **options)\n"
    "        files = list(sources(top))\n"
    f"        done = min(pool.map(each, files, chunksize={_FILES_AT_A_TIME}) if pool else map(each, files),\n"
    "                   default=True)\n"
    "    else:\n"
    "        done = compileall.compile_file(top, ddir=shown, **options)\n"
    "    failed = failed or not done\n"
    f"    print({_MARK!r} + str(int(bool(done))), flush=True)\n"
    "if pool:\n"
    "    pool.shutdown()\n"
    "sys.exit(int(failed))\n"
)


def compile_folders(folders: List[Tuple[Path, str, bool]], version: str,
                    tick: Callable[[], None] = lambda: None, interpreter: str = sys.executable) -> None:
    """Compiles every .py file under each folder with the interpreter (of
    the distribution's version), in one process for each processor,
    recording the folder's `shown_as` as its folder in the byte code;
    `tick` is called now and then while it runs. A file that fails to
    compile fails the command when the folder's `must_compile` is set, and
    is passed over otherwise, as pip does (packages may carry files for
    other versions)."""
    command = [interpreter, "-c", _DRIVER]
    for folder, shown_as, _ in folders:
        command += [shown_as, str(folder)]
    environment = dict(os.environ)
    # Before Python 3.11 the frozensets of set literals were written in the
    # order of the string hashes, which change with every process.
    environment["PYTHONHASHSEED"] = "0"
    environment["PYTHONUNBUFFERED"] = "1"
    environment.pop("PYTHONOPTIMIZE", None)
    status, printed = processes.run(command, environment, tick, ends_with_stdin=True)
    if status == 0:
        return
    text = printed.decode("utf-8", "replace")
    # Byte code that could not be written (a full disk) fails the run
    # whatever it was for; compileall only prints why.
    written = _WRITE_FAILED.search(text)
    if written is not None:
        number = int(written.group(1))
        at = min(text.count(_MARK, 0, written.start()), len(folders) - 1)
        raise OSError(number, os.strerror(number), str(folders[at][0]))
    parts = text.split(_MARK)
    for index, (folder, shown_as, must_compile) in enumerate(folders):
        passed = index + 1 < len(parts) and parts[index + 1].startswith("1")
        if passed or not must_compile:
            continue
        # What a folder's compileall printed: after the line of the one before.
        said = parts[index].partition("\n")[2] if index else parts[0]
        output = said.strip().splitlines()
        reason = (syntax.first_error(folder, shown_as) or " ".join(line.strip() for line in output[-3:])
                  or f"compileall exit status {status}")
        raise PackageError(messages.COMPILE_FAILED.format(version=version, reason=reason))
