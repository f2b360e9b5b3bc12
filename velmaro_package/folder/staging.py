"""The temporary folder inside OUT where a run builds its results, telling
the folder of a run that has ended from that of one still running, and
moving the results from it into place.

Each run holds a lock on a marker file in its folder for as long as it runs;
the system lets go of it when the process ends, however it ends, so a lock
that can be taken means the run is over, whatever became of its process id.
The marker also names the process and the machine, for people and for
folders on disks that other machines share (their locks are not ours).
"""
import concurrent.futures
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import IO, Any, Dict, List, Optional, Tuple

from velmaro_package import messages
from velmaro_package.errors import PackageError

PREFIX = ".package-"
# Ctrl+C, a job cancelled, a terminal closed, and on Windows Ctrl+Break.
STOP_SIGNALS = ("SIGINT", "SIGTERM", "SIGHUP", "SIGBREAK")
MARKER = ".owner"
# A run's folder is removed in about this many parts at once, in threads:
# freeing files mostly waits on the file system (a large zip replaced waits
# for its pages to be written out), not on the processor.
_PARTS = 64
_REMOVERS = 4

if sys.platform == "win32":  # as os.name == "nt", in the form that type checkers follow
    import msvcrt

    def _lock(handle: IO[bytes], wait: bool) -> bool:
        handle.seek(0)
        try:
            msvcrt.locking(handle.fileno(), msvcrt.LK_LOCK if wait else msvcrt.LK_NBLCK, 1)
        except OSError:
            return False
        return True
else:
    import fcntl

    def _lock(handle: IO[bytes], wait: bool) -> bool:
        try:
            fcntl.flock(handle.fileno(), fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except OSError:
            return False
        return True


def _owner() -> bytes:
    return f"{os.getpid()} {socket.gethostname()}\n".encode("utf-8")


def create(out: Path) -> Tuple[Path, IO[bytes]]:
    """A new folder in OUT, and its marker, locked for as long as it stays open."""
    scratch = Path(tempfile.mkdtemp(prefix=PREFIX, dir=out))
    marker = open(scratch / MARKER, "xb")
    _lock(marker, wait=True)
    # Written only once locked: a marker without its line is one being made.
    marker.write(_owner())
    marker.flush()
    return scratch, marker


def _has_ended(folder: Path) -> bool:
    try:
        handle = open(folder / MARKER, "r+b")
    except OSError:
        return False  # no marker yet, or not ours to judge
    with handle:
        if not _lock(handle, wait=False):
            return False
        owner = handle.read().decode("utf-8", "replace").split()
        return len(owner) == 2 and owner[1] == socket.gethostname()


def remove_ended(out: Path) -> None:
    """Removes the folders that runs which have ended left in OUT."""
    for folder in out.glob(PREFIX + "*"):
        if folder.is_dir() and not folder.is_symlink() and _has_ended(folder):
            remove_all(folder)


def remove_all(folder: Path) -> None:
    """Removes a run's folder and all it holds, as far as it can, as
    shutil.rmtree(ignore_errors=True) does: a link is removed, never
    followed. Its parts (files, and folders a few levels down) go at once."""
    parts: List[str] = []
    level = [str(folder)]
    while level and len(parts) + len(level) < _PARTS:
        below: List[str] = []
        for current in level:
            try:
                with os.scandir(current) as entries:
                    for entry in entries:
                        (below if entry.is_dir(follow_symlinks=False) else parts).append(entry.path)
            except OSError:
                pass
        level = below
    parts += level
    if not _remove_by_rm(parts):
        with concurrent.futures.ThreadPoolExecutor(_REMOVERS) as pool:
            for _ in pool.map(_remove_part, parts):
                pass
    shutil.rmtree(folder, ignore_errors=True)


def _remove_by_rm(parts: List[str]) -> bool:
    """Removes the parts with the system's rm, a few at once, which frees
    many small files several times faster than the interpreter does (it
    removes a link, never what it points to); False where there is none
    to run, or it could not be started. What it leaves is removed after."""
    rm = shutil.which("rm") if os.name == "posix" else None
    if rm is None or not parts:
        return False
    started = []
    try:
        for index in range(min(_REMOVERS, len(parts))):
            started.append(subprocess.Popen([rm, "-rf", "--", *parts[index::_REMOVERS]], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    except OSError:
        pass
    for process in started:
        process.wait()
    return bool(started)


def _remove_part(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
        return
    try:
        os.unlink(path)
    except OSError:
        pass


def interrupt_on_signals() -> Dict[int, Any]:
    """From now on Ctrl+C and the signals that end a process from outside (a
    job cancelled, a terminal closed) interrupt the run, so that it cleans
    up; the system has only some of them. Only the first one interrupts: a
    second must not cut the cleaning up short. Returns the handlers to put
    back."""
    interrupted: List[int] = []
    # A process forked from this one runs this handler until it sets its
    # own: there, the signal is left to this process.
    owner = os.getpid()

    def interrupt(number: int, frame: object) -> None:
        if not interrupted and os.getpid() == owner:
            interrupted.append(number)
            raise KeyboardInterrupt

    previous = {}
    for name in STOP_SIGNALS:
        number: Optional[int] = getattr(signal, name, None)
        if number is not None:
            try:
                previous[number] = signal.signal(number, interrupt)
            except (OSError, ValueError):
                pass  # not the main thread
    return previous


def hold_signals(previous: Dict[int, Any]) -> None:
    """While the run cleans up, the signals it handles do nothing: a Ctrl+C
    pressed twice, or one that comes after a failure, leaves nothing behind."""
    for number in previous:
        signal.signal(number, signal.SIG_IGN)


def restore_signals(previous: Dict[int, Any]) -> None:
    for number, handler in previous.items():
        signal.signal(number, handler)


def check_out(out: Path) -> bool:
    """Checks OUT; returns whether it has to be made."""
    if present(out):
        if not out.is_dir():
            raise PackageError(messages.OUT_NOT_FOLDER.format(path=out))
        return False
    if not out.absolute().parent.is_dir():
        raise PackageError(messages.OUT_NO_PARENT.format(path=out))
    return True


def present(path: Path) -> bool:
    """Whether anything stands at the path, a link to nowhere included."""
    return path.exists() or path.is_symlink()


def remove(path: Path) -> None:
    """Removes a file, a link (not what it points to) or a folder."""
    if path.is_symlink() or not path.is_dir():
        path.unlink()
    else:
        shutil.rmtree(path)


def move_into_place(staged: List[Path], targets: List[Path], attic: Path, replace: bool) -> None:
    """Puts the staged files in place of the targets. What stood there before
    is refused unless `replace` is set (it may have come while the run went
    on), else kept in `attic` until all have moved, and put back if one fails."""
    attic.mkdir()
    kept = []
    moved = []
    try:
        for index, target in enumerate(targets):
            if present(target):
                if not replace:
                    raise PackageError(messages.TARGET_EXISTS.format(path=target))
                keep = attic / str(index)
                os.replace(target, keep)
                kept.append((keep, target))
        for source, target in zip(staged, targets):
            os.replace(source, target)
            moved.append(target)
    except BaseException:
        for target in moved:
            remove(target)
        for keep, target in kept:
            os.replace(keep, target)
        raise


def make_folder(path: Path) -> bool:
    """Makes the folder; returns False when another run made it first."""
    try:
        path.mkdir()
    except FileExistsError:
        if not path.is_dir():
            raise
        return False
    return True


def remove_if_empty(path: Path) -> None:
    """Removes a folder that this run made, unless another run uses it now."""
    try:
        path.rmdir()
    except OSError:
        pass


def outside_of(scratch: Path, filename: Optional[str], out: Path) -> Path:
    """The path to name for a failure: OUT in place of the temporary folder."""
    if filename is None:
        return out
    path = Path(os.fsdecode(filename))
    return out if path == scratch or scratch in path.parents else path
