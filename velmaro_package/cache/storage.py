"""The per-user cache of what packaging made, so that a later run reuses what
did not change.

Each entry is one file, named by a key made of everything its content
depends on (never a time stamp), and holding a hash of that key and of its
content's hash (file_digest, worked out as it is written or read, in one
pass with the copy): an entry that is cut short, changed or put in another's place is
found when read, removed and made again, never used. Entries are written
to a temporary file beside their place and renamed into it, so that runs
at once, sharing the cache, see an entry whole or not at all. The cache
keeps at most a bounded size: when a run ends, the entries used least
recently go until it fits. A cache that cannot be written (a full disk, a
read-only folder) is a note, and the run goes on without storing in it.
"""
import concurrent.futures
import errno
import functools
import hashlib
import itertools
import os
import re
import shutil
import stat
import struct
import sys
import threading
import time
import uuid
from collections import Counter
from pathlib import Path
from typing import BinaryIO, Callable, Dict, Iterable, Iterator, List, Set, Mapping, Optional, Tuple, Union

from velmaro_package import __version__, messages
from velmaro_package.processes import processors
from velmaro_package.errors import PackageError
from velmaro_package.inputs.names import path_in

# The cache's bound, in bytes, unless VELMARO_PACKAGE_CACHE_SIZE gives one.
SIZE_VARIABLE = "VELMARO_PACKAGE_CACHE_SIZE"
DEFAULT_SIZE = 20 * 1000 ** 3
NAME = "velmaro-package"
# The layout of the entries; another layout lies in another folder.
_LAYOUT = "v3"
_EARLIER_LAYOUT = re.compile("v[0-9]+")
_MAGIC = b"VLMCACHE"
_HEADER = struct.Struct("<8s32sQ")
_PIECE = 256 << 10
# Where an entry's content starts.
CONTENT = _HEADER.size
# The pieces that file_digest hashes on their own, at once, by at most
# this many threads: each holds its buffers after, and a few hash faster
# than the disk reads.
LEAF = 16 << 20
_LEAF_THREADS = 4
_SIZE = re.compile(r"\s*([0-9]+(?:\.[0-9]+)?)\s*([kKmMgGtT]?)[bB]?\s*")
_UNITS = {"": 1, "k": 1000, "m": 1000 ** 2, "g": 1000 ** 3, "t": 1000 ** 4}
# Temporary files older than this are what a run that died left behind.
_ABANDONED = 3600
# An entry used as recently as this is not marked as used again.
_RECENT = 3600

Part = Union[bytes, str, int, bool]


def location(platform: str = sys.platform, environ: Mapping[str, str] = os.environ,
             home: Optional[Path] = None) -> Path:
    """Where the cache lies for this user: by the platform's rule."""
    home = home if home is not None else Path.home()
    if platform == "win32":
        base = environ.get("LOCALAPPDATA") or str(home / "AppData" / "Local")
        return Path(base) / NAME / "Cache"
    if platform == "darwin":
        return home / "Library" / "Caches" / NAME
    # XDG: a relative path in the variable is to be ignored.
    xdg = environ.get("XDG_CACHE_HOME", "")
    return (Path(xdg) if os.path.isabs(xdg) else home / ".cache") / NAME


def size_limit(environ: Mapping[str, str] = os.environ) -> int:
    """The cache's bound in bytes: the variable's (as 500M, 20G, 10000000),
    else DEFAULT_SIZE."""
    text = environ.get(SIZE_VARIABLE)
    if text is None or not text.strip():
        return DEFAULT_SIZE
    match = _SIZE.fullmatch(text)
    if match is None:
        raise PackageError(messages.BAD_CACHE_SIZE.format(variable=SIZE_VARIABLE, value=text))
    return int(float(match.group(1)) * _UNITS[match.group(2).lower()])


def key(*parts: Part) -> str:
    """The key of an entry: a hash of everything its content depends on,
    each part told apart from the next, and of this command's version."""
    digest = hashlib.sha256()
    for part in (_LAYOUT, __version__, *parts):
        if isinstance(part, bool):
            data = b"T" if part else b"F"
        elif isinstance(part, int):
            data = str(part).encode()
        elif isinstance(part, str):
            data = part.encode("utf-8", "surrogateescape")
        else:
            data = bytes(part)
        # Not joined: a part may be a chunk of a file, hashed in many threads at once.
        digest.update(struct.pack("<Q", len(data)))
        digest.update(data)
    return digest.hexdigest()


def file_digest(path: Union[str, Path, int], size: Optional[int] = None) -> bytes:
    """The hash of a file's bytes, by its path or from an open file
    descriptor's start: the sha256 of the sha256 of each of its pieces of
    LEAF bytes (one piece, empty or not, for a file of LEAF bytes or less).
    `size`, the file's, is for a descriptor just opened: at its start, it is
    neither asked for its size nor taken back there. The pieces of a large
    file are hashed at once, in threads. Kept to plain reads: it is called
    for every file of the folder, from several threads."""
    if not isinstance(path, int):
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0))
        try:
            return file_digest(descriptor)
        finally:
            os.close(descriptor)
    if size is None:
        size = os.fstat(path).st_size
        os.lseek(path, 0, os.SEEK_SET)
    offsets = range(0, max(size, 1), LEAF)
    if len(offsets) == 1 or not hasattr(os, "pread"):
        leaves = [_leaf(functools.partial(os.read, path), LEAF) for _ in offsets]
    else:
        leaves = _leaves(path, offsets)
    return hashlib.sha256(b"".join(leaves)).digest()


def bytes_digest(data: Union[bytes, memoryview]) -> bytes:
    """The hash (file_digest) that a file holding these bytes has."""
    view = memoryview(data)
    leaves = [hashlib.sha256(view[start:start + LEAF]).digest() for start in range(0, max(len(view), 1), LEAF)]
    return hashlib.sha256(b"".join(leaves)).digest()


class TreeHash:
    """file_digest worked out piece by piece, as the bytes pass by once:
    for a copy that hashes what it copies."""

    def __init__(self) -> None:
        self._leaves: List[bytes] = []
        self._leaf = hashlib.sha256()
        self._in_leaf = 0

    def update(self, data: Union[bytes, memoryview]) -> None:
        view = memoryview(data)
        while view:
            take = min(LEAF - self._in_leaf, len(view))
            self._leaf.update(view[:take])
            self._in_leaf += take
            view = view[take:]
            if self._in_leaf == LEAF:
                self._leaves.append(self._leaf.digest())
                self._leaf, self._in_leaf = hashlib.sha256(), 0

    def digest(self) -> bytes:
        last = [self._leaf.digest()] if self._in_leaf or not self._leaves else []
        return hashlib.sha256(b"".join(self._leaves + last)).digest()


def _sealed(entry: str, content: bytes) -> bytes:
    """What an entry's header holds: the hash of its key and of its
    content's hash (file_digest)."""
    return hashlib.sha256(struct.pack("<Q", len(entry)) + entry.encode() + content).digest()


def _leaf(read: Callable[[int], bytes], length: int) -> bytes:
    """The sha256 of the next `length` bytes that `read` gives (fewer at the end)."""
    digest = hashlib.sha256()
    while length > 0:
        piece = read(min(_PIECE, length))
        if not piece:
            break
        digest.update(piece)
        length -= len(piece)
    return digest.digest()


def _pread_leaf(descriptor: int, offset: int) -> bytes:
    place = [offset]

    def read(length: int) -> bytes:
        piece = os.pread(descriptor, length, place[0])
        place[0] += len(piece)
        return piece

    return _leaf(read, LEAF)


_leaf_pool: Optional[concurrent.futures.ThreadPoolExecutor] = None
_leaf_pool_lock = threading.Lock()


def _leaves(descriptor: int, offsets: range) -> List[bytes]:
    """The pieces' hashes, the first hashed here, the others in threads of
    their own; those not begun are called off when this one fails or is
    interrupted."""
    global _leaf_pool
    with _leaf_pool_lock:
        if _leaf_pool is None:
            _leaf_pool = concurrent.futures.ThreadPoolExecutor(min(processors(), _LEAF_THREADS),
                                                               thread_name_prefix="file-digest")
        pool = _leaf_pool
    futures = [pool.submit(_pread_leaf, descriptor, offset) for offset in offsets[1:]]
    try:
        return [_pread_leaf(descriptor, offsets[0])] + [future.result() for future in futures]
    finally:
        for future in futures:
            future.cancel()
        concurrent.futures.wait(futures)


def end_hashing_threads() -> None:
    """Ends file_digest's threads, once the run hashes no large file for a
    while (its zip): the threads that start after take over their
    allocator's arenas, and what those hold, instead of new ones. Started
    again when a large file is hashed next."""
    global _leaf_pool
    with _leaf_pool_lock:
        pool, _leaf_pool = _leaf_pool, None
    if pool is not None:
        pool.shutdown()


def identity(status: os.stat_result) -> Tuple[int, int, int, int, int]:
    """What tells a file from another, and from itself once written to or
    changed: its device, inode, size and times (of its data, and of its
    inode's last change)."""
    return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns


class Digests:
    """The hashes (file_digest) of the files this run laid out, stored or
    hashed, by path, each with the identity of the file as hashed (device,
    inode, size and times), so that hashing them again for the check and
    the zip is spared. A path whose file is no longer that one is hashed
    again. Only for files that no later step writes over in place; `forget`
    drops them all once code of the app's has run. Each is kept as one
    bytes object, by the hash of its path, not the path itself, so that
    memory grows little with many small files: two paths of the same hash
    share a place, where the identity tells one file from the other."""

    _ENTRY = struct.Struct("<5q32s")

    def __init__(self) -> None:
        self._known: Dict[int, bytes] = {}
        self._lock = threading.Lock()

    @staticmethod
    def _place(path: str) -> int:
        return hash(os.path.normpath(path))

    @staticmethod
    def _identity(status: os.stat_result) -> Tuple[int, int, int, int, int]:
        return identity(status)

    def add(self, path: str, digest: bytes, status: Optional[os.stat_result] = None) -> None:
        """Keeps the hash of the file at `path`, as `status` (its lstat) tells it, when given."""
        known = self._ENTRY.pack(*self._identity(status if status is not None else os.lstat(path)), digest)
        with self._lock:
            self._known[self._place(path)] = known

    def known(self, path: str, status: Optional[os.stat_result] = None) -> Optional[bytes]:
        """The kept hash of the file at `path`, whose lstat is `status` when
        given; None when none is kept for that file as it is now."""
        known = self._known.get(self._place(path))
        if known is None:
            return None
        try:
            identity = self._identity(status if status is not None else os.lstat(path))
        except OSError:
            return None
        *kept, digest = self._ENTRY.unpack(known)
        return digest if tuple(kept) == identity else None

    def digest(self, path: str, status: Optional[os.stat_result] = None) -> bytes:
        """The hash of the file at `path`, whose lstat is `status` when
        given: kept, else worked out and kept."""
        known = self.known(path, status)
        if known is not None:
            return known
        if status is None:
            status = os.lstat(path)
        digest = file_digest(path)
        if stat.S_ISREG(status.st_mode):
            # Kept only if the file is still the one whose lstat was taken.
            if self._identity(os.lstat(path)) == self._identity(status):
                self.add(path, digest, status)
        return digest

    def as_moved(self, path: str, status: os.stat_result) -> Optional[bytes]:
        """The kept hash of the file that lay at `path`, when the file whose
        lstat is `status` is still that file (device, inode, size, time of
        its data), moved since: as `moved` takes it."""
        with self._lock:
            known = self._known.get(self._place(path))
        if known is None or not stat.S_ISREG(status.st_mode):
            return None
        *kept, digest = self._ENTRY.unpack(known)
        return digest if tuple(kept[:4]) == (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns) else None

    def forget(self) -> None:
        with self._lock:
            self._known.clear()

    def moved(self, folder: str, now: str, names: Iterable[str]) -> Iterator[Tuple[str, os.stat_result, bytes]]:
        """For each of the files `names` (paths from `folder`, "/" between
        their parts) that lay below `folder` and lie below `now` since, and
        are still the files hashed (device, inode, size, time of their
        data), of their own: its name, its lstat now, and its hash."""
        for name in names:
            with self._lock:
                known = self._known.get(self._place(path_in(folder, name)))
            if known is None:
                continue
            try:
                status = os.lstat(path_in(now, name))
            except OSError:
                continue
            *kept, digest = self._ENTRY.unpack(known)
            if stat.S_ISREG(status.st_mode) and tuple(kept[:4]) == (status.st_dev, status.st_ino, status.st_size,
                                                                     status.st_mtime_ns):
                yield name, status, digest


class KnownDigests(Mapping[str, bytes]):
    """The kept hashes of the files of a folder, by their names in it (as
    the zip's entries name them), each checked against the file as it is."""

    def __init__(self, digests: Digests, folder: Path):
        self.digests = digests
        self.folder = str(folder)

    def __getitem__(self, shown: str) -> bytes:
        digest = self.digests.known(path_in(self.folder, shown))
        if digest is None:
            raise KeyError(shown)
        return digest

    def __iter__(self) -> Iterator[str]:
        return iter(())

    def __len__(self) -> int:
        return 0


class Store:
    """The cache's entries in `root`, kept under `limit` bytes."""

    def __init__(self, root: Path, limit: int = DEFAULT_SIZE):
        self.root = root
        self.entries = root / _LAYOUT
        self._entries = str(self.entries)
        self.limit = limit
        self.writable = True
        self.unwritable: Optional[str] = None  # why, once writing failed
        self.reused: Counter = Counter()
        self.made: Counter = Counter()
        self.missed: Counter = Counter()
        # Entries this run stored: taken again (a second file of the same
        # bytes), they were made by this run, not reused from an earlier one.
        self._stored: Set[str] = set()
        self.damaged = 0
        self._lock = threading.Lock()
        self.digests = Digests()
        # The folder being made, and where it will lie once the run moves
        # it into place, when told.
        self.result: Optional[Tuple[str, str]] = None
        self._token = uuid.uuid4().hex
        self._counter = itertools.count()
        self._folders: Set[str] = set()
        # Storing handed to a thread of its own, to overlap what the run
        # does meanwhile, and whether it has been called off.
        self._meanwhile: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._pending: List["concurrent.futures.Future[None]"] = []
        self._called_off = threading.Event()
        # Work held until the run forks no more processes for a while (go_on).
        self._held: List[Callable[[Callable[[], bool]], None]] = []

    def path(self, kind: str, entry: str) -> Path:
        return Path(self._place(kind, entry))

    def _place(self, kind: str, entry: str) -> str:
        return os.path.join(self._entries, kind, entry[:2], entry)

    def _count(self, counter: Counter, kind: str, count: int = 1) -> None:
        with self._lock:
            counter[kind] += count

    def count_entry(self, kind: str, entry: str, found: bool) -> None:
        """Counts an entry read uncounted (get's `counted`) once it is known
        whether it is of use: reused when `found`, unless this run stored it."""
        self._count(self.reused if found and entry not in self._stored else self.missed, kind)

    def count_reused(self, kind: str, count: int = 1) -> None:
        """Counts something reused that is not an entry of its own (`count` of them)."""
        self._count(self.reused, kind, count)

    def count_missed(self, kind: str) -> None:
        """Counts something not found that is not an entry of its own."""
        self._count(self.missed, kind)

    def shipped_path(self, path: str) -> Optional[str]:
        """Where a file of the folder being made will lie once the run
        moves it into place; None when not told, or not in that folder."""
        if self.result is None:
            return None
        made, shipped = self.result
        if not path.startswith(made + os.sep):
            return None
        return os.path.abspath(shipped + path[len(made):])

    # Reading.

    def get(self, kind: str, entry: str, counted: bool = True) -> Optional[bytes]:
        """The content of an entry, or None when it is missing or damaged;
        counted as reused or not unless it stands for many things."""
        path = self._place(kind, entry)
        data: Optional[bytes] = None
        try:
            descriptor = self._open(path)
        except OSError:
            pass
        else:
            try:
                status = os.fstat(descriptor)
                used = status.st_mtime
                # One byte more than its size tells an entry that grew while read.
                data = os.read(descriptor, status.st_size + 1)
                while len(data) < status.st_size:
                    more = os.read(descriptor, status.st_size + 1 - len(data))
                    if not more:
                        break
                    data += more
            except OSError:
                pass
            finally:
                os.close(descriptor)
        content = None if data is None else self._verified(path, entry, data[:_HEADER.size], data[_HEADER.size:])
        if content is None:
            if counted:
                self._count(self.missed, kind)
            return None
        self._used(path, used)
        if counted:
            self.count_entry(kind, entry, True)
        return content

    def get_file(self, kind: str, entry: str, target: Path) -> bool:
        """Writes the content of an entry to a new file `target` (a copy,
        never a link), piece by piece; False, with no file left, when the
        entry is missing or damaged. Failing to write `target` raises."""
        path = self._place(kind, entry)
        try:
            source = os.fdopen(self._open(path), "rb")
        except OSError:
            self._count(self.missed, kind)
            return False
        with source:
            used = os.fstat(source.fileno()).st_mtime
            header = source.read(_HEADER.size)
            digest = TreeHash()
            try:
                with open(target, "xb") as output:
                    for piece in iter(lambda: source.read(_PIECE), b""):
                        digest.update(piece)
                        output.write(piece)
                    written = output.tell()
            except BaseException:
                target.unlink(missing_ok=True)
                raise
        if not self._matches(header, _sealed(entry, digest.digest()), written):
            target.unlink()
            self._drop(path)
            self._count(self.missed, kind)
            return False
        self._used(path, used)
        self._count(self.missed if entry in self._stored else self.reused, kind)
        return True

    def touch(self, kind: str, entry: str) -> None:
        """Marks an entry as used, for the bound, without reading it: one a
        run has no need of while what was made of it is still in place."""
        path = self._place(kind, entry)
        try:
            used = os.stat(path).st_mtime
        except OSError:
            return
        self._used(path, used)

    def open_entry(self, kind: str, entry: str) -> Optional[int]:
        """A descriptor open on an entry, whose content starts at CONTENT,
        for reading parts of it that the caller checks by their own hashes;
        None when it is missing, or its header is not an entry's or gives
        another length (a damaged one is removed). Counted as reused."""
        path = self._place(kind, entry)
        try:
            descriptor = self._open(path)
        except OSError:
            self._count(self.missed, kind)
            return None
        try:
            status = os.fstat(descriptor)
            header = os.pread(descriptor, _HEADER.size, 0)
        except OSError:
            os.close(descriptor)
            self._count(self.missed, kind)
            return None
        magic, _, length = _HEADER.unpack(header) if len(header) == _HEADER.size else (b"", b"", -1)
        if magic != _MAGIC or length != status.st_size - _HEADER.size:
            os.close(descriptor)
            self.damaged_entry(kind, entry)
            return None
        self._used(path, status.st_mtime)
        self._count(self.missed if entry in self._stored else self.reused, kind)
        return descriptor

    def _open(self, path: str) -> int:
        """A descriptor open for reading on the entry at `path`. Anything
        but a file there (a folder, a pipe, a device, or a link to one),
        whose reading could wait or go on for ever, is removed as damaged,
        and raises OSError as a missing entry does."""
        descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NONBLOCK", 0))
        try:
            regular = stat.S_ISREG(os.fstat(descriptor).st_mode)
        except OSError:
            os.close(descriptor)
            raise
        if not regular:
            os.close(descriptor)
            self._drop(path)
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL), path)
        return descriptor

    def damaged_entry(self, kind: str, entry: str) -> None:
        """An entry found damaged by its reader: removed, so that it is made again."""
        self._drop(self._place(kind, entry))

    def has(self, kind: str, entry: str) -> bool:
        """Whether there is an entry, whole or not."""
        return self.path(kind, entry).is_file()

    def _verified(self, path: str, entry: str, header: bytes, content: bytes) -> Optional[bytes]:
        if self._matches(header, _sealed(entry, bytes_digest(content)), len(content)):
            return content
        self._drop(path)
        return None

    @staticmethod
    def _matches(header: bytes, digest: bytes, length: int) -> bool:
        if len(header) != _HEADER.size:
            return False
        magic, stored, stored_length = _HEADER.unpack(header)
        return magic == _MAGIC and stored == digest and stored_length == length

    def _drop(self, path: str) -> None:
        """Removes a damaged entry, so that it is made again."""
        with self._lock:
            self.damaged += 1
        try:
            os.unlink(path)
        except OSError:
            pass

    @staticmethod
    def _used(path: str, used: float) -> None:
        """Marks the entry as just used, for the bound, unless it was used
        within the hour: the time says which entries go first, never
        whether one is right."""
        if time.time() - used < _RECENT:
            return
        try:
            os.utime(path)
        except OSError:
            pass

    # Writing.

    def put(self, kind: str, entry: str, content: bytes, digest: Optional[bytes] = None) -> None:
        """Stores an entry, whose content's hash (bytes_digest) is `digest`
        when given; nothing when the cache cannot be written."""
        digest = digest if digest is not None else bytes_digest(content)
        self._write(kind, entry, [_HEADER.pack(_MAGIC, _sealed(entry, digest), len(content)), content])

    def put_file(self, kind: str, entry: Union[str, Callable[[bytes], str]], source: Union[str, Path]) \
            -> Optional[bytes]:
        """Stores the bytes of a file as an entry, read once, piece by
        piece, and hashed as they are copied; `entry` is its key, or what
        gives it from the hash (file_digest) of the bytes. Returns that
        hash; None when the cache cannot be written. Failing to read
        `source` raises."""
        writer = self.writer(kind)
        if writer is None:
            return None
        try:
            with open(source, "rb") as file:
                for piece in iter(lambda: file.read(_PIECE), b""):
                    writer.write(piece)
        except BaseException:
            writer.abort()
            raise
        return writer.finish(entry)

    def writer(self, kind: str) -> Optional["EntryWriter"]:
        """A new entry of this kind, written piece by piece; None when the
        cache cannot be written."""
        if not self.writable:
            return None
        folder = os.path.join(self._entries, kind)
        temporary = Path(folder, f".tmp-{uuid.uuid4().hex}")
        try:
            os.makedirs(folder, exist_ok=True)
            output = open(temporary, "xb")
        except OSError as error:
            self._failed(error, temporary)
            return None
        return EntryWriter(self, kind, temporary, output)

    def _stored_entry(self, kind: str, entry: str) -> None:
        self._count(self.made, kind)
        with self._lock:
            self._stored.add(entry)

    def _write(self, kind: str, entry: str, pieces: List[bytes]) -> None:
        if not self.writable:
            return
        path = self._place(kind, entry)
        folder = os.path.dirname(path)
        # A name of this run's own, the same for no other run: entries are
        # written by the thousand, each with as few system calls as can be.
        temporary = os.path.join(folder, f".tmp-{self._token}-{next(self._counter)}")
        try:
            if folder not in self._folders:
                os.makedirs(folder, exist_ok=True)
                self._folders.add(folder)
            with open(temporary, "xb", buffering=0) as output:
                for piece in pieces:
                    view = memoryview(piece)
                    while view:
                        view = view[output.write(view) or 0:]
            os.replace(temporary, path)
            self._stored_entry(kind, entry)
        except OSError as error:
            self._failed(error, Path(temporary))

    def _failed(self, error: OSError, temporary: Path, source: Optional[Path] = None) -> None:
        """Writing failed: the cache is written no more in this run. A
        failure to read the file stored is the caller's."""
        try:
            temporary.unlink()
        except OSError:
            pass
        if source is not None and error.filename is not None and Path(os.fsdecode(error.filename)) == source:
            raise error
        with self._lock:
            if self.writable:
                self.writable = False
                self.unwritable = error.strerror or str(error)

    # Storing while the run goes on.

    def meanwhile(self, work: Callable[[Callable[[], bool]], None], held: bool = False) -> None:
        """Runs `work` on the store's thread while the run goes on (while it
        waits on the tools it starts), after the work handed over before;
        `work` is given what tells it that it is called off. What it raises
        is raised by settle. `held` work starts only once go_on is called
        (or settle): a process forked while it runs would hold a copy of
        what it holds then, its locks too."""
        if held:
            self._held.append(work)
            return
        self._pending.append(self.thread().submit(work, self._called_off.is_set))

    def thread(self) -> concurrent.futures.ThreadPoolExecutor:
        """The store's one thread, which meanwhile's work runs on: also for
        the work that the zip hands over (its entries' data hashed, its
        records written), once the store is settled, so that the zip starts
        no thread of its own for it."""
        if self._meanwhile is None:
            self._meanwhile = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="cache-store")
        return self._meanwhile

    def go_on(self) -> None:
        """Starts the work held (meanwhile's `held`): the run forks no
        process before it settles the store."""
        held, self._held = self._held, []
        for work in held:
            self.meanwhile(work)

    def settle(self, held: bool = True) -> None:
        """Waits for the work handed to meanwhile, the work held too unless
        `held` is false, and raises the first failure it met."""
        if held:
            self.go_on()
        while self._pending:
            self._pending.pop(0).result()

    def call_off(self) -> None:
        """Stops the work handed to meanwhile and waits for it to end, its
        failures dropped: the run ends without what it stored."""
        self._called_off.set()
        self._held = []
        pending, self._pending = self._pending, []
        for future in pending:
            future.cancel()
        concurrent.futures.wait(pending)
        if self._meanwhile is not None:
            self._meanwhile.shutdown()
            self._meanwhile = None

    # The bound.

    def prune(self) -> None:
        """Removes the entries used least recently until the cache fits
        its bound, temporary files that runs which died left, and the
        entries of earlier layouts, which no run of this one reads."""
        self._remove_earlier_layouts()
        found: List[Tuple[float, int, str]] = []
        total = 0
        now = time.time()
        for current, _, files in os.walk(self.entries):
            for name in files:
                path = os.path.join(current, name)
                try:
                    status = os.stat(path)
                except OSError:
                    continue
                if name.startswith(".tmp-"):
                    if now - status.st_mtime > _ABANDONED:
                        _remove(path)
                    continue
                found.append((status.st_mtime, status.st_size, path))
                total += status.st_size
        if total <= self.limit:
            return
        for _, size, path in sorted(found):
            if _remove(path):
                total -= size
            if total <= self.limit:
                return

    def _remove_earlier_layouts(self) -> None:
        try:
            names = os.listdir(self.root)
        except OSError:
            return
        for name in names:
            if name != _LAYOUT and _EARLIER_LAYOUT.fullmatch(name):
                shutil.rmtree(os.path.join(self.root, name), ignore_errors=True)


class EntryWriter:
    """An entry being written, to a temporary file beside its place, its
    bytes hashed as they go; renamed into its place when finished. A
    failure to write makes the cache unwritable for the run."""

    def __init__(self, store: Store, kind: str, temporary: Path, output: BinaryIO):
        self.store = store
        self.kind = kind
        self.temporary = temporary
        self.output: Optional[BinaryIO] = output
        self.hash = TreeHash()
        self.length = 0
        self._write(bytes(_HEADER.size))

    def _write(self, data: Union[bytes, memoryview]) -> None:
        if self.output is None:
            return
        try:
            self.output.write(data)
        except OSError as error:
            self._failed(error)

    def _failed(self, error: OSError) -> None:
        if self.output is not None:
            try:
                self.output.close()
            except OSError:
                pass
            self.output = None
        self.store._failed(error, self.temporary)

    def write(self, data: Union[bytes, memoryview]) -> None:
        """Adds bytes to the entry's content (nothing once writing failed)."""
        self.hash.update(data)
        self.length += len(data)
        self._write(data)

    def finish(self, entry: Union[str, Callable[[bytes], str]]) -> Optional[bytes]:
        """Puts the entry in its place under its key, or the key that
        `entry` gives from the content's hash; returns that hash, or None
        when writing failed."""
        digest = self.hash.digest()
        if self.output is None:
            return None
        name = entry if isinstance(entry, str) else entry(digest)
        try:
            self.output.seek(0)
            self.output.write(_HEADER.pack(_MAGIC, _sealed(name, digest), self.length))
            self.output.close()
            self.output = None
            path = self.store.path(self.kind, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            os.replace(self.temporary, path)
        except OSError as error:
            self._failed(error)
            return None
        self.store._stored_entry(self.kind, name)
        return digest

    def abort(self) -> None:
        """Leaves nothing of the entry."""
        if self.output is not None:
            self.output.close()
            self.output = None
        try:
            self.temporary.unlink()
        except OSError:
            pass


def _remove(path: str) -> bool:
    try:
        os.unlink(path)
        return True
    except OSError:
        return False


def open_store(enabled: bool, environ: Mapping[str, str] = os.environ) -> Optional[Store]:
    """The user's cache, or None with --no-cache."""
    if not enabled:
        return None
    return Store(location(environ=environ), size_limit(environ))
