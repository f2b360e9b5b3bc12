"""Runs a function over many items, most of them small files, in threads:
the items go in batches of about BATCH_BYTES (or BATCH_ITEMS), so that
handing work to a thread costs little beside the work, and the results
come back in the items' order. hashlib and file reads let go of the
interpreter's lock, so the threads work at once. Work that is mostly the
interpreter's own can go to processes instead, where they can be had."""
import collections
import concurrent.futures
import contextlib
import multiprocessing
import signal
import sys
from typing import Callable, Deque, Iterator, List, Optional, Sequence, TypeVar

from velmaro_package.folder import staging

Item = TypeVar("Item")
Result = TypeVar("Result")

BATCH_BYTES = 8 << 20
BATCH_ITEMS = 256
# Threads by default. The work on each small file is mostly the
# interpreter's, between short system calls that let go of its lock: more
# threads than this take turns at the lock, and the same work took four
# times as long with fifteen as with one or two. A large file's pieces are
# hashed at once by file_digest's own threads.
WORKERS = 2
# Batches under way for each thread.
_AHEAD = 4
# From this many small files on, processes are worth starting for them.
PROCESSES_FROM = 512


def _batches(items: Sequence[Item], size: Callable[[Item], int]) -> Iterator[Sequence[Item]]:
    start = weight = 0
    for index, item in enumerate(items):
        weight += size(item)
        if weight >= BATCH_BYTES or index + 1 - start >= BATCH_ITEMS:
            yield items[start:index + 1]
            start, weight = index + 1, 0
    if start < len(items):
        yield items[start:]


def _run(function: Callable[[Item], Result], batch: Sequence[Item]) -> List[Result]:
    return [function(item) for item in batch]


def ordered(function: Callable[[Item], Result], items: Sequence[Item], size: Callable[[Item], int],
            workers: int = 0, processes: Optional[concurrent.futures.ProcessPoolExecutor] = None) \
        -> Iterator[Result]:
    """function(item) for each item, in order, worked out ahead by `workers`
    threads (WORKERS by default), or by `processes` when given (then the
    function and the items go to them by pickle), a few batches ahead of the
    one given out. A failure is raised where its item's result would come;
    what was not begun when the caller stops is not done."""
    workers = workers or WORKERS
    pending: Deque["concurrent.futures.Future[List[Result]]"] = collections.deque()
    with concurrent.futures.ThreadPoolExecutor(workers) if processes is None else contextlib.nullcontext(processes) \
            as pool:
        try:
            for batch in _batches(items, size):
                if len(pending) >= _AHEAD * workers:
                    yield from pending.popleft().result()
                pending.append(pool.submit(_run, function, batch))
            while pending:
                yield from pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()


# The signal that a pool sends to end its workers when one of them has died.
_ENDS_WORKER = "SIGTERM"


def _stop_signals() -> List[int]:
    return [number for number in (getattr(signal, name, None) for name in staging.STOP_SIGNALS)
            if number is not None]


def _quiet() -> None:
    """A worker process leaves the signals that stop a run to the process
    that started it, which ends the workers as it cleans up; but it ends,
    quietly, when told so: a pool whose worker died ends the others so.
    The signals, held while it was forked, then reach it."""
    for name in staging.STOP_SIGNALS:
        number = getattr(signal, name, None)
        if number is not None:
            signal.signal(number, signal.SIG_DFL if name == _ENDS_WORKER else signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _stop_signals())


def processes(workers: int, items: int) -> Optional[concurrent.futures.ProcessPoolExecutor]:
    """`workers` processes forked from this one, for work on `items` small
    files: where forking is cheap and sound (Linux), for two workers or
    more and PROCESSES_FROM items or more; None otherwise, and where the
    system has not what they need (semaphores, in a container without
    /dev/shm). They are started at once, with the signals that stop a run
    held: one that comes amid the start (between the workers forked and the
    pool's thread that ends them started) would leave workers that wait for
    work forever, and the run waiting for them as it ends."""
    if workers < 2 or items < PROCESSES_FROM or not sys.platform.startswith("linux"):
        return None
    try:
        pool = concurrent.futures.ProcessPoolExecutor(workers, multiprocessing.get_context("fork"),
                                                      initializer=_quiet)
    except (NotImplementedError, OSError):
        return None
    held = signal.pthread_sigmask(signal.SIG_BLOCK, _stop_signals())
    try:
        pool.submit(int)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    return pool
