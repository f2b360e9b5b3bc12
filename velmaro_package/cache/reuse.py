"""What a run takes from the cache instead of making it again, each by a key
of everything it depends on: the unpacked distribution, the installed
dependencies, the zip's deflated chunks, the byte code, the machine-path
check's verdicts; and what it takes from the earlier result it replaces,
each checked by its hash: the dependencies' files, linked, and the zip's
entries. What is taken is what a cold run makes, byte for byte; anything
else is made as a cold run makes it, and stored."""
import collections
import concurrent.futures
import functools
import hashlib
import itertools
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Mapping, NamedTuple, Optional, Sequence, Set, Tuple, Union

from velmaro_package import batches, messages, report
from velmaro_package.archive import zip_writer
from velmaro_package.folder import leaks
from velmaro_package.inputs.names import Listing, path_in
from velmaro_package.cache.storage import (CONTENT, Digests, EntryWriter, Store, TreeHash, bytes_digest, file_digest,
                                           identity, key)

DEFLATED = "deflate"
BYTE_CODE = "pyc"
# Byte code files one after the other, which the byte code's index names.
BYTE_CODE_PACK = "pyc-pack"
VERDICT = "check"
DISTRIBUTION = "dist"
DEPENDENCIES = "deps"
BLOB = "blob"
_DIGEST = hashlib.sha256().digest_size
# Files of the dependencies linked from the earlier result, not copied.
LINKED = "linked"
# Large files copied from where an earlier result lies, which the cache
# names instead of keeping a copy.
SHIPPED = "shipped"
_PIECE = 1 << 20
# The files of a result as the run that made it left them in OUT.
PLACED = "placed"
# What the zip in OUT holds, and its entries copied from it.
ZIP_INDEX = "zip"
# Which zip the runs with the cache made last.
LATEST = "latest"
# The whole result in OUT as the run that made it left it, by what it was made of.
RESULT = "result"
# The sha256 of a wheel of a --wheels folder, with the wheel's identity.
WHEEL_HASH = "wheel-hash"
EARLIER_ZIP = "earlier-zip"
# The installed dependencies' folder of the result in OUT, with its byte
# code, as the run that made it left it (DependencyFolder).
UNIT = "unit"
# The identity of the zip in OUT as the run that made it left it, with the
# hash of the record of what it holds.
ZIP_PLACED = "zip-placed"
# Beyond this many files to compile in a folder, compileall takes the whole
# folder, in parallel; below, each file on its own.
_FEW = 48
# Each item of a result from its top, itself first (as ""), with its lstat.
Walk = List[Tuple[str, os.stat_result]]


class Deflated:
    """The zip writer's chunks of files of more than one chunk, by their
    bytes, the bytes before them that deflate looks back into, whether they
    end the file, and deflate's settings and version. Each entry is not the
    chunk's bytes but where the zip that this run writes will hold them, at
    `shipped` (its place once moved into place), with their sha256: taken
    from there only with the same bytes. A file of one chunk is deflated
    again where the earlier zip lacks it: looking it up would cost more
    than deflating it. Each chunk is hashed where it was deflated, and its
    place stored by a thread of its own, so that the zip's writing thread,
    which all the entries pass, only hands them over: not by the store's
    thread, which hashes the entries' data as they are written (the
    writing thread waits for that), behind the places stored."""

    # Where in the zip, the length and sha256 of the deflated bytes; the zip's path.
    _PLACE = struct.Struct("<QQ32s")
    # Chunks handed over and not yet stored, at most: each is held until then.
    _AHEAD = 4
    # Places handed over with their chunk's hash, not yet stored, at most:
    # each holds its place alone, so that the zip's writing thread seldom
    # waits for one to be stored.
    _PLACES_AHEAD = 256

    def __init__(self, store: Store, shipped: Path):
        self.store = store
        self.shipped = os.fsencode(os.path.abspath(shipped))
        self._storing: Optional[concurrent.futures.ThreadPoolExecutor] = None
        # Each place handed over, and whether it holds its chunk.
        self._pending: "collections.deque[Tuple[concurrent.futures.Future[None], bool]]" = collections.deque()
        self._holding = 0

    def key(self, primer: bytes, data: bytes, last: bool) -> Optional[str]:
        # Only a file's first chunk has nothing before it.
        if last and not primer:
            return None
        return key(DEFLATED, zlib.ZLIB_RUNTIME_VERSION, zip_writer.LEVEL, -zlib.MAX_WBITS, last, primer, data)

    def get(self, entry: str) -> Optional[bytes]:
        """The chunk's deflated bytes where its place says they lie, when
        they are still there; counted once as reused or missed."""
        place = self.store.get(DEFLATED, entry, counted=False)
        if place is None or len(place) < self._PLACE.size:
            self.store.count_entry(DEFLATED, entry, False)
            return None
        offset, length, digest = self._PLACE.unpack_from(place)
        try:
            with zip_writer.open_zip(place[self._PLACE.size:]) as zip_file:
                zip_file.seek(offset)
                deflated = zip_file.read(length)
        except (OSError, ValueError):
            deflated = b""
        found = hashlib.sha256(deflated).digest() == digest
        # Else that zip is another now, or not yet where it will lie: the chunk is deflated again.
        self.store.count_entry(DEFLATED, entry, found)
        return deflated if found else None

    def placed(self, entry: str, deflated: bytes, offset: int, digest: Optional[bytes] = None) -> None:
        # With its hash worked out where it was deflated, the chunk is not held until stored.
        work = (functools.partial(self._put, entry, len(deflated), offset, digest) if digest is not None
                else functools.partial(self._hash_and_put, entry, deflated, offset))
        if self._storing is None:
            self._storing = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="cache-places")
        self._pending.append((self._storing.submit(work), digest is None))
        self._holding += digest is None
        while self._holding > self._AHEAD or len(self._pending) > self._PLACES_AHEAD:
            future, held = self._pending.popleft()
            self._holding -= held
            future.result()

    def _hash_and_put(self, entry: str, deflated: bytes, offset: int) -> None:
        self._put(entry, len(deflated), offset, hashlib.sha256(deflated).digest())

    def _put(self, entry: str, length: int, offset: int, digest: bytes) -> None:
        self.store.put(DEFLATED, entry, self._PLACE.pack(offset, length, digest) + self.shipped)

    def finish(self) -> None:
        """Waits for the places handed over to be stored."""
        try:
            while self._pending:
                future, held = self._pending.popleft()
                self._holding -= held
                future.result()
        finally:
            futures = [future for future, _ in self._pending]
            for future in futures:
                future.cancel()
            concurrent.futures.wait(futures)
            self._pending.clear()
            self._holding = 0
            if self._storing is not None:
                self._storing.shutdown()
                self._storing = None


# What the compiling interpreter is, exactly: its build and its byte code's
# magic number.
_IDENTITY = "import importlib.util, sys; print(sys.version); print(importlib.util.MAGIC_NUMBER.hex())"


def compiler_identity(interpreter: str) -> str:
    if interpreter == sys.executable:
        import importlib.util
        return f"{sys.version}\n{importlib.util.MAGIC_NUMBER.hex()}"
    result = subprocess.run([interpreter, "-c", _IDENTITY], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, timeout=60)
    if result.returncode != 0:
        return ""
    return result.stdout.decode("utf-8", "replace").strip()


class EarlierResult:
    """The earlier result that a run replaces, whose files of the same bytes
    are linked into the new one: only files reached from its top through
    folders of its own, never through a link to a folder elsewhere. With
    the cache, what the run that made it recorded of its files as it left
    them (Placed)."""

    def __init__(self, top: Path, under: str = "", store: Optional[Store] = None):
        self.top = str(top)
        self.under = under
        self._folders: Dict[str, bool] = {"": True}
        self._store = store
        # Read when first asked for: a result left as it is needs none of it.
        self._placed: List[Dict[str, bytes]] = []

    @property
    def placed(self) -> Dict[str, bytes]:
        """What the run that made the result recorded of its files (Placed.read)."""
        if not self._placed:
            self._placed.append(Placed.read(self._store, Path(self.top)) if self._store is not None else {})
        return self._placed[0]

    def below(self, under: str) -> "EarlierResult":
        """The same result, with paths given from its folder `under`."""
        below = EarlierResult(Path(self.top), self._relative(under), self._store)
        below._folders = self._folders
        below._placed = self._placed
        return below

    def _relative(self, relative: str) -> str:
        return f"{self.under}/{relative}" if self.under else relative

    def file(self, relative: str) -> Optional[str]:
        """The path of the file at `relative` ("/" between its parts), or
        None when a folder on the way is not a folder of its own."""
        relative = self._relative(relative)
        if not self._folder(relative.rpartition("/")[0]):
            return None
        return path_in(self.top, relative)

    def _folder(self, relative: str) -> bool:
        known = self._folders.get(relative)
        if known is None:
            try:
                known = (self._folder(relative.rpartition("/")[0])
                         and stat.S_ISDIR(os.lstat(os.path.join(self.top, *relative.split("/"))).st_mode))
            except OSError:
                known = False
            self._folders[relative] = known
        return known


class Placed:
    """The files of a result as the run that made it left them in OUT, by
    their paths there: each one's identity (cache.identity: device, inode,
    size and times, its inode's change included) and hash. A file of the
    earlier result whose identity is still the recorded one holds the
    recorded bytes, and is linked without being read again: writing to it,
    or putting another file in its place, changes that identity. Only
    files of their own (no other link) are recorded, as they lie once the
    result before is removed (that removal changes their inodes), and
    only those whose data was written a while before."""

    # Its path's length, its identity, its hash; its path from the result's top.
    _RECORD = struct.Struct("<H5q32s")

    @staticmethod
    def key(result: Path) -> str:
        return key(PLACED, os.fsencode(os.path.abspath(result)))

    @classmethod
    def read(cls, store: Store, result: Path) -> Dict[str, bytes]:
        """{path of the file: its identity and hash, packed}; empty when none
        is recorded, or the record is damaged."""
        content = store.get(PLACED, cls.key(result), counted=False) or b""
        top = str(result)
        found: Dict[str, bytes] = {}
        at = 0
        while at + cls._RECORD.size <= len(content):
            length = cls._RECORD.unpack_from(content, at)[0]
            start = at + cls._RECORD.size
            name = content[start:start + length].decode("utf-8", "surrogateescape")
            found[path_in(top, name)] = content[at + 2:start]
            at = start + length
        return found

    @classmethod
    def record(cls, store: Store, made: Path, result: Path, listed: Listing, clock: Optional[int] = None,
               walked: Optional[Walk] = None) -> None:
        """Records the files of the result moved from `made` to `result`,
        as `listed` lists them, whose hashes this run keeps
        (store.digests), each as it lies now (as `walked` found it, when
        given: walk_result): the same file as hashed (device, inode, size,
        time of its data), of its own."""
        if not store.writable:
            return
        pieces = []
        top = str(result)
        # A file changed within the same tick of the file system's clock as
        # it is recorded could be written again in that tick, its times
        # kept: only files changed before `clock` (clock_past) are, or,
        # where that is not known, files whose data and inode were last
        # changed a while ago. Where a write in place keeps st_ctime
        # (changes_show), none is: the record is emptied.
        settled = time.time_ns() - _SETTLED
        files = (f"{relative}/{item.name}" if relative else item.name
                 for relative, items in listed for item in items if not item.folder and not item.link)
        moved = ((store.digests.moved(str(made), top, files) if walked is None
                  else _moved(store, str(made), files, walked)) if changes_show() else iter(()))
        for name, status, digest in moved:
            if status.st_nlink != 1 or not status.st_ino or not _settled(status, clock, settled):
                continue
            encoded = name.encode("utf-8", "surrogateescape")
            pieces.append(cls._RECORD.pack(len(encoded), *identity(status), digest) + encoded)
        store.put(PLACED, cls.key(result), b"".join(pieces))


def _moved(store: Store, made: str, names: Iterator[str], walked: Walk) -> Iterator[Tuple[str, os.stat_result, bytes]]:
    """Digests.moved, with each file's lstat as `walked` found it."""
    found = dict(walked)
    for name in names:
        status = found.get(name)
        digest = None if status is None else store.digests.as_moved(path_in(made, name), status)
        if status is not None and digest is not None:
            yield name, status, digest


# How long ago a file's data must have been written for its identity to be recorded, in nanoseconds.
_SETTLED = 1_000_000_000


# The device and inode of a result's folder and of its zip.
Moved = Tuple[Tuple[int, int], Tuple[int, int]]


def moved_in(folder: Path, zip_path: Path) -> Moved:
    """The device and inode of the folder and zip this run made, which the
    move into place keeps: what it records of OUT is only what it moved
    there, never what another run put there since."""
    made, zipped = os.lstat(folder), os.lstat(zip_path)
    return (made.st_dev, made.st_ino), (zipped.st_dev, zipped.st_ino)


def in_place(ours: Moved, folder: Path, zip_path: Path) -> bool:
    """Whether the folder and zip this run made (moved_in) lie in their
    places: the move put both there, as it puts back what stood there
    when it stops before the end."""
    try:
        return moved_in(folder, zip_path) == ours
    except OSError:
        return False


def clock_past(folder: Path) -> Optional[int]:
    """A time of the file system's clock where `folder` lies, past every
    change made there before it was asked: the inode change time of a new
    file made in `folder`, once that has moved past the one of a file made
    first. A file changed before it has an earlier change time; any change
    after it gives one no earlier. None when the clock does not move within
    a moment (a file system that keeps times to the second or coarser), or
    no file can be made there."""
    if not changes_show():
        return None
    first = None
    deadline = time.monotonic() + _CLOCK_WAIT
    while True:
        try:
            descriptor, path = tempfile.mkstemp(dir=folder, prefix=".velmaro-clock-")
        except OSError:
            return None
        try:
            changed = os.fstat(descriptor).st_ctime_ns
        finally:
            os.close(descriptor)
            try:
                os.unlink(path)
            except OSError:
                pass
        if first is None:
            first = changed
        elif changed > first:
            return changed
        if time.monotonic() > deadline:
            return None
        time.sleep(0.001)


# How long clock_past waits for the file system's clock to move, in seconds.
_CLOCK_WAIT = 0.1


def changes_show(system: str = os.name, version: Tuple[int, int] = sys.version_info[:2]) -> bool:
    """Whether a file's st_ctime is the time of its inode's last change,
    which any write moves on: not on Windows before Python 3.12, where it
    is the time the file was made."""
    return system != "nt" or version >= (3, 12)


def _settled(status: os.stat_result, clock: Optional[int], written_before: int) -> bool:
    """Whether a file whose lstat is `status` cannot change from now on
    without another identity: changed before `clock` (clock_past), or,
    where the clock is not known, its data and its inode last changed a
    while before (a file linked from the result before has a new change
    time, which a write within the same tick would keep)."""
    if clock is not None:
        return status.st_ctime_ns < clock
    return max(status.st_mtime_ns, status.st_ctime_ns) <= written_before


class WholeResult:
    """The result in OUT, its folder and zip, as the run that made it left
    it: the key of all it was made of (result_key), and a hash of the
    identity of each folder, file and link of it and of the zip (path,
    kind, mode, device, inode, size, the times of its data and of its
    inode's last change). A later run whose key is the same, finding each
    of them as recorded (none changed, added or removed), leaves the result
    as it is: it is what that run would make, byte for byte. Recorded only
    when each of them was last changed before the file system's clock moved
    on (clock_past): then any change since gives another identity. With
    them, the notes and warnings that making it gave, which a run that
    leaves it as it is says again."""

    def __init__(self, store: Store, folder: Path, zip_path: Path):
        self.store = store
        self.folder = str(folder)
        self.zip = str(zip_path)
        # What making the result noted, once unchanged() found it as recorded.
        self.noted: List[str] = []
        self.entry = key(RESULT, os.fsencode(os.path.abspath(folder)), os.fsencode(os.path.abspath(zip_path)))

    def _state(self, clock: Optional[int] = None, ours: Optional[Moved] = None,
               walked: Optional[Walk] = None) -> Optional[bytes]:
        """The hash of what the result holds, each item's identity (as
        `walked`, when given: walk_result); None when it is not whole (no
        folder or no zip), with `clock`, when an item changed at or after
        it, or with `ours`, when the folder or the zip is not the one this
        run moved there (another run's, since)."""
        digest = hashlib.sha256()
        try:
            tops = (os.lstat(self.folder) if walked is None else walked[0][1], os.lstat(self.zip))
            if not stat.S_ISDIR(tops[0].st_mode) or not stat.S_ISREG(tops[1].st_mode):
                return None
            if ours is not None and tuple((top.st_dev, top.st_ino) for top in tops) != ours:
                return None
            items = itertools.chain([("", tops[0])], _tree(self.folder)) if walked is None else iter(walked)
            for shown, status in itertools.chain(items, [("\0zip", tops[1])]):
                if clock is not None and status.st_ctime_ns >= clock:
                    return None
                name = shown.encode("utf-8", "surrogateescape")
                digest.update(_STATE.pack(len(name), status.st_mode, *identity(status)))
                digest.update(name)
        except OSError:
            return None
        return digest.digest()

    def unchanged(self, made_of: str) -> bool:
        """Whether the result is recorded as made of `made_of`, and is still
        as recorded; counted as reused when it is."""
        content = self.store.get(RESULT, self.entry, counted=False)
        if not content or len(content) < 2 * _DIGEST or content[:_DIGEST] != bytes.fromhex(made_of):
            return False
        if self._state() != content[_DIGEST:2 * _DIGEST]:
            return False
        noted = content[2 * _DIGEST:].decode("utf-8", "surrogateescape")
        self.noted = noted.split("\n") if noted else []
        self.store.count_reused(RESULT)
        return True

    def record(self, made_of: Optional[str], clock: Optional[int], ours: Moved, noted: Sequence[str] = (),
               walked: Optional[Walk] = None) -> None:
        """Records the result as it now lies (as `walked`, when given),
        made of `made_of`, with the notes that making it gave (a line each);
        when it cannot vouch for it (no key, no clock, an item changed since
        the clock, a folder or zip that is not `ours`), records none."""
        if not self.store.writable:
            return
        state = None if made_of is None or clock is None else self._state(clock, ours, walked)
        if made_of is None or state is None:
            self.store.put(RESULT, self.entry, b"")
            return
        said = "\n".join(noted).encode("utf-8", "surrogateescape")
        self.store.put(RESULT, self.entry, bytes.fromhex(made_of) + state + said)


# A result's item: its name's length, its st_mode and identity; then its name.
_STATE = struct.Struct("<HI5q")


# The folder of a result's installed dependencies, from its top ("/" between the parts).
DEPENDENCIES_FOLDER = "runtime/Lib/site-packages"


class DependencyFolder:
    """The installed dependencies' folder of the result in OUT
    (site-packages, with its byte code) as the run that made it left it:
    what it was made of (the installed dependencies' key, the byte code's
    target version and compiling interpreter, the umask that gave the
    byte code its mode), each folder's and file's path, mode and identity
    (device, inode, size, the times of its data and of its inode's last
    change), and each file's hash. A later run made of the same, finding
    the earlier folder as recorded, item for item (none changed, added or
    removed), takes it over whole: its files linked in one pass, with
    their byte code, none looked up or read, and passed by the path check
    as a whole when its key is the one the folder was checked with.
    Recorded only when each item was last changed before the file
    system's clock moved on (clock_past), each file is of its own (no
    other link), none is a link, the distribution laid no file of its own
    in the folder, and no code of the app's ran on it (Django's static
    files): then any change since gives another identity."""

    # What the folder was made of and the path check's key it was found
    # clean with; the number of items; then each item's name's length,
    # st_mode and identity, then its name; then each file's hash, in the
    # same order.
    _COUNT = struct.Struct("<I")

    def __init__(self, store: Store, result: Path, compiler: Tuple[str, str]):
        self.store = store
        self.result = result
        self.compiler = compiler
        self.entry = key(UNIT, os.fsencode(os.path.abspath(result)))
        # What the folder this run makes is made of, once the dependencies are resolved.
        self.made_of: Optional[bytes] = None
        # Set when the folder was taken over: the number of byte code files
        # it holds, and the .py files of each of its folders, as
        # precompile.sources counts them.
        self.taken = False
        self.folder: Optional[Path] = None
        self.byte_code_files = 0
        self.sources: Dict[str, int] = {}
        # The key of the path check's verdicts (Verdicts) that the folder
        # taken over was found clean for as a whole, and this run's.
        self.checked = bytes(_DIGEST)
        self.check_key: Optional[str] = None

    def key_of(self, dependencies: str) -> None:
        """Settles what the folder is made of: the installed dependencies of
        this key, compiled as the compiler given, with the umask now."""
        self.made_of = bytes.fromhex(key(UNIT, "made of", dependencies, *self.compiler, umask_now()))

    def take(self, earlier: EarlierResult, folder: Path) -> bool:
        """Makes the folder `folder` (which must not exist) the earlier
        result's folder of the dependencies, each file linked, when the
        earlier one is recorded as made of the same and is as recorded;
        False, with nothing made, otherwise."""
        if self.made_of is None or folder.exists():
            return False
        content = self.store.get(UNIT, self.entry, counted=False)
        if not content or len(content) < 2 * _DIGEST + self._COUNT.size or content[:_DIGEST] != self.made_of:
            return False
        top = earlier.file(DEPENDENCIES_FOLDER)
        if top is None:
            return False
        walked = _folder_state(top)
        if walked is None:
            return False
        state, items = walked
        (count,) = self._COUNT.unpack_from(content, 2 * _DIGEST)
        start = 2 * _DIGEST + self._COUNT.size
        files = sum(not stat.S_ISDIR(status.st_mode) for _, status in items)
        if (count != len(items) or len(content) != start + len(state) + files * _DIGEST
                or content[start:start + len(state)] != state):
            return False
        digests = memoryview(content)[start + len(state):]
        if not self._link(top, str(folder), items, digests):
            shutil.rmtree(folder, ignore_errors=True)
            self.sources.clear()
            return False
        self.taken = True
        self.folder = folder
        self.checked = content[_DIGEST:2 * _DIGEST]
        return True

    def _link(self, top: str, folder: str, items: List[Tuple[str, os.stat_result]], digests: memoryview) -> bool:
        """Lays out `items`, walked in `top`, into `folder`: each folder
        made, each file linked and checked to be the one walked; False at
        the first that is not (put there since)."""
        number = 0
        byte_code = 0
        add = self.store.digests.add
        try:
            os.makedirs(folder)
            for shown, status in items[1:]:
                target = path_in(folder, shown)
                if stat.S_ISDIR(status.st_mode):
                    os.mkdir(target)
                    continue
                os.link(path_in(top, shown), target)
                linked = os.lstat(target)
                if (linked.st_ino, linked.st_dev) != (status.st_ino, status.st_dev):
                    return False
                add(target, bytes(digests[number * _DIGEST:(number + 1) * _DIGEST]), linked)
                number += 1
                parent, _, name = shown.rpartition("/")
                if parent == "__pycache__" or parent.endswith("/__pycache__"):
                    byte_code += 1
                if name.endswith(".py"):
                    place = path_in(folder, parent) if parent else folder
                    self.sources[place] = self.sources.get(place, 0) + 1
        except OSError:
            return False
        self.byte_code_files = byte_code
        self.store.count_reused(UNIT)
        self.store.count_reused(LINKED, number - byte_code)
        self.store.count_reused(BYTE_CODE, byte_code)
        return True

    def covers(self, folder: Path) -> bool:
        """Whether `folder` is the folder taken over, with its byte code."""
        return self.taken and folder == self.folder

    def clean_for(self, check_key: str) -> bool:
        """Whether the folder taken over holds no file that the path check
        of this key would refuse: the run that made it checked each of its
        files with that key, and went on. Notes the key, for the record."""
        self.check_key = check_key
        return self.taken and self.checked == bytes.fromhex(check_key)

    def holds_more(self) -> None:
        """The folder holds more than the installed dependencies (files of
        the runtime laid out in it before): neither taken nor recorded."""
        self.taken = False
        self.made_of = None

    def code_ran(self) -> None:
        """Code of the app's ran on the folder: its byte code is made as a
        cold run makes it, and the folder is not recorded."""
        if self.taken:
            # Its byte code is not reused after all, nor the folder whole.
            self.store.count_reused(UNIT, -1)
            self.store.count_reused(BYTE_CODE, -self.byte_code_files)
        self.taken = False
        self.made_of = None

    def record(self, made: Path, clock: Optional[int], ours: Moved, walked: Optional[Walk] = None) -> None:
        """Records the folder as it now lies in the result moved into place
        from `made` (`ours`), as `walked` found it when given
        (walk_result), with the hash of each file that this run keeps;
        records none when it cannot vouch for it."""
        if not self.store.writable:
            return
        self.store.put(UNIT, self.entry, self._recorded(made, clock, ours, walked) or b"")

    def _recorded(self, made: Path, clock: Optional[int], ours: Moved, walked: Optional[Walk]) -> Optional[bytes]:
        if self.made_of is None or clock is None:
            return None
        if walked is None:
            walked = walk_result(self.result)
        if walked is None or (walked[0][1].st_dev, walked[0][1].st_ino) != ours[0]:
            return None
        items = _below(walked, DEPENDENCIES_FOLDER)
        state = None if items is None else _packed(items)
        if items is None or state is None:
            return None
        digests = []
        folder = path_in(str(made), DEPENDENCIES_FOLDER)
        for shown, status in items:
            if status.st_ctime_ns >= clock:
                return None
            if stat.S_ISDIR(status.st_mode):
                continue
            if status.st_nlink != 1:
                return None
            digest = self.store.digests.as_moved(path_in(folder, shown), status)
            if digest is None:
                return None
            digests.append(digest)
        checked = bytes.fromhex(self.check_key) if self.check_key is not None else bytes(_DIGEST)
        return self.made_of + checked + self._COUNT.pack(len(items)) + state + b"".join(digests)


def _below(walked: Walk, folder: str) -> Optional[Walk]:
    """The items of `walked` in its folder `folder` ("/" between its parts),
    that folder first (as ""), by their paths from it; None when it, or a
    folder on its way, is not a folder."""
    found = dict(walked)
    parts = folder.split("/")
    for number in range(1, len(parts) + 1):
        status = found.get("/".join(parts[:number]))
        if status is None or not stat.S_ISDIR(status.st_mode):
            return None
    prefix = folder + "/"
    start = len(prefix)
    return [("", found[folder])] + [(shown[start:], status) for shown, status in walked if shown.startswith(prefix)]


def _folder_state(top: str) -> Optional[Tuple[bytes, Walk]]:
    """Each item of the folder `top` (itself first, as ""), and the packed
    path, mode and identity of each; None when one is neither a folder
    nor a file (a link), or the folder cannot be walked."""
    items = walk_result(Path(top))
    if items is None or not stat.S_ISDIR(items[0][1].st_mode):
        return None
    state = _packed(items)
    return None if state is None else (state, items)


def _packed(items: Walk) -> Optional[bytes]:
    """The packed path, mode and identity of each item; None when one is
    neither a folder nor a file (a link)."""
    pieces = []
    for shown, status in items:
        if not (stat.S_ISDIR(status.st_mode) or stat.S_ISREG(status.st_mode)):
            return None
        name = shown.encode("utf-8", "surrogateescape")
        pieces.append(_STATE.pack(len(name), status.st_mode, *identity(status)))
        pieces.append(name)
    return b"".join(pieces)


def _tree(top: str) -> Iterator[Tuple[str, os.stat_result]]:
    """Each folder, file and link below `top`, in order of name, a folder
    before what it holds: its path from `top` ("/" between its parts) and
    its lstat; not through links to folders."""
    pending = [("", top)]
    while pending:
        shown, path = pending.pop()
        with os.scandir(path) as scanned:
            found = sorted((item.name, item.path, item.stat(follow_symlinks=False)) for item in scanned)
        below = []
        for name, item_path, status in found:
            item_shown = f"{shown}/{name}" if shown else name
            yield item_shown, status
            if stat.S_ISDIR(status.st_mode):
                below.append((item_shown, item_path))
        pending.extend(reversed(below))


def walk_result(folder: Path) -> Optional[Walk]:
    """Each folder, file and link of the result (or of a folder of one) as
    it lies, as _tree walks it, the folder itself first: one walk for the
    records made of it; None when it cannot be walked."""
    try:
        return [("", os.lstat(folder)), *_tree(str(folder))]
    except OSError:
        return None


def own_copies(folder: Path) -> None:
    """Gives each file of `folder` that shares its inode (a file of the
    earlier result linked into it) a copy of its own, its mode and times
    kept, so that code run on the folder (the project's, collecting
    Django's static files) writes in no file of the earlier result."""
    for shown, status in list(_tree(str(folder))):
        if not stat.S_ISREG(status.st_mode) or status.st_nlink == 1:
            continue
        path = path_in(str(folder), shown)
        descriptor, copy = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".velmaro-copy-")
        os.close(descriptor)
        try:
            shutil.copyfile(path, copy)
            shutil.copystat(path, copy)
            os.replace(copy, path)
        except BaseException:
            os.unlink(copy)
            raise


def tree_digest(folder: Path, digests: Digests) -> bytes:
    """A hash of what the folder holds: each folder, file and link's path
    and kind, each file's mode and hash (taken from `digests`, where they
    are kept), each link's target."""
    digest = hashlib.sha256()
    for shown, status in _tree(str(folder)):
        path = os.path.join(folder, *shown.split("/"))
        if stat.S_ISDIR(status.st_mode):
            content = b"D"
        elif stat.S_ISLNK(status.st_mode):
            content = b"L" + os.fsencode(os.readlink(path))
        elif stat.S_ISREG(status.st_mode):
            content = b"F" + struct.pack("<I", stat.S_IMODE(status.st_mode)) + digests.digest(path, status)
        else:
            content = b"S"
        name = shown.encode("utf-8", "surrogateescape")
        digest.update(struct.pack("<QQ", len(name), len(content)))
        digest.update(name)
        digest.update(content)
    return digest.digest()


def result_key(laid_out: bytes, dependencies: Optional[str], compiler: Tuple[str, str], plan: str,
               searched: List[bytes], windows: bool, root: str, date_time: Tuple[int, ...]) -> str:
    """The key of all a result is made of: what was laid out before the
    dependencies (launcher.exe, the runtime, the app, what the command
    writes; tree_digest), the installed dependencies' key, the target
    version and compiling interpreter of the byte code, the app's plan and
    the options that settle the rest, the paths the check looks for (as
    Verdicts keys them) and how names compare, and the zip's top folder,
    its entries' time and deflate's settings and version."""
    return key(RESULT, "laid out", laid_out, "dependencies", dependencies or "", "compiler", *compiler,
               "plan", plan, "searched", windows, len(searched), *searched,
               "zip", root, *date_time, zlib.ZLIB_RUNTIME_VERSION, zip_writer.LEVEL, -zlib.MAX_WBITS)


def _recorded_same(recorded: Optional[bytes], status: os.stat_result, digest: bytes) -> bool:
    """Whether the file whose lstat is `status` is the one recorded
    (Placed), with these bytes."""
    return recorded is not None and recorded == _PLACED_FILE.pack(*identity(status), digest)


_PLACED_FILE = struct.Struct("<5q32s")
# A zip's identity, and the hash of the record of what it holds.
_PLACED_ZIP = struct.Struct("<5q32s")
_ZIP_IDENTITY = struct.Struct("<5q")


class Source(NamedTuple):
    path: str  # on this machine
    pyc: str  # where compileall writes its byte code
    shown: str  # as the byte code names it
    shown_folder: str  # the folder of `shown`
    entry: bytes  # the key of its byte code
    earlier_pyc: Optional[str]  # its byte code's path in the earlier result
    mode: int  # its st_mode


Folder = Tuple[Path, str, bool]  # as precompile.compile_folders takes them


def _sources(folder: Path, shown_as: str, version: str, identity: str,
             digest: Callable[[str, Optional[os.stat_result]], bytes],
             earlier: Optional[EarlierResult] = None) -> List[Source]:
    """The files that compileall compiles in the folder (_walked), each
    keyed by the hash of its bytes. `digest` takes each file's lstat
    itself: none is kept for the thousands of files."""
    found = _walked(folder, shown_as, version, earlier)
    digests = batches.ordered(lambda source: digest(source.path, None), found, lambda source: 0)
    for number, hashed in enumerate(digests):
        found[number] = found[number]._replace(entry=bytes.fromhex(key(
            BYTE_CODE, version, identity, "checked-hash", 0, found[number].shown, hashed)))
    return found


def _walked(folder: Path, shown_as: str, version: str, earlier: Optional[EarlierResult] = None) -> List[Source]:
    """The files that compileall compiles in the folder, as it walks it:
    .py files, not in __pycache__, not through links to folders; with the
    place of their byte code in `earlier`, the earlier result; their
    entries not yet keyed."""
    return list(_walking(folder, shown_as, version, earlier))


def _walking(folder: Path, shown_as: str, version: str, earlier: Optional[EarlierResult] = None) \
        -> Iterator[Source]:
    """_walked's files, one by one as the folder is walked."""
    tag = "cpython-" + version.replace(".", "")
    for current, folders, files in os.walk(folder):
        folders[:] = sorted(name for name in folders if name != "__pycache__")
        relative = os.path.relpath(current, folder)
        parts = [] if relative == os.curdir else relative.split(os.sep)
        shown_folder = os.path.join(shown_as, *parts)
        for name in sorted(files):
            if not name.endswith(".py"):
                continue
            path = os.path.join(current, name)
            try:
                mode = os.stat(path).st_mode
            except OSError:
                continue
            if not stat.S_ISREG(mode):
                continue
            base, dot, rest = name.rpartition(".")
            pyc_name = f"{base or rest}{dot}{tag}.pyc"
            pyc = os.path.join(current, "__pycache__", pyc_name)
            earlier_pyc = None if earlier is None else earlier.file("/".join([shown_as, *parts, "__pycache__",
                                                                               pyc_name]))
            yield Source(path, pyc, os.path.join(shown_folder, name), shown_folder, b"", earlier_pyc, mode)


def _index_key(version: str, identity: str, folders: List[Folder]) -> str:
    """The key of the index of the byte code made for these folders (as
    the byte code names them), for this version and compiler."""
    return key(BYTE_CODE, "index", version, identity, *(shown_as for _, shown_as, _ in folders))


class ByteCodeIndex:
    """Where the byte code of a run's folders lies in the cache: for each
    file, its source's key, and its place, length and hash (bytes_digest)
    in one of the packs that the index names, entries of byte code files
    one after the other. One entry for all of them, read at once, and a
    few packs, instead of an entry for each file; each file read from a
    pack is checked by its hash."""

    # The number of packs; each pack's key; then each file's record.
    _COUNT = struct.Struct("<I")
    RECORD = struct.Struct("<32sIQI32s")

    def __init__(self, store: Store, entry: str):
        self.store = store
        self.entry = entry
        content = store.get(BYTE_CODE, entry, counted=False) or b""
        self.packs: List[_Pack] = []
        # Each source's key, to where its record starts in `content`.
        self._records: Dict[bytes, int] = {}
        self._content = content
        if len(content) < self._COUNT.size:
            return
        (count,) = self._COUNT.unpack_from(content)
        start = self._COUNT.size + count * _DIGEST
        if start > len(content) or (len(content) - start) % self.RECORD.size:
            store.damaged_entry(BYTE_CODE, entry)
            return
        self.packs = [_Pack(store, content[at:at + _DIGEST].hex(), BYTE_CODE_PACK)
                      for at in range(self._COUNT.size, start, _DIGEST)]
        for at in range(start, len(content), self.RECORD.size):
            self._records[content[at:at + _DIGEST]] = at

    def empty(self) -> bool:
        """Whether the index holds no source's byte code."""
        return not self._records

    def keys(self) -> Set[str]:
        """The keys of the sources whose byte code the index holds."""
        return {entry.hex() for entry in self._records}

    def record(self, entry: bytes) -> Optional[Tuple[bytes, int, int, int, bytes]]:
        """The record of the source of this key (its key, its pack's number,
        place, length and hash); None when the index has none."""
        at = self._records.get(entry)
        if at is None:
            return None
        record = self.RECORD.unpack_from(self._content, at)
        return record if record[1] < len(self.packs) else None

    def read(self, entry: bytes) -> Optional[Tuple[bytes, bytes]]:
        """The byte code of the source of this key, with its hash; None
        when the index or its pack lacks it."""
        record = self.record(entry)
        if record is None:
            return None
        _, pack, at, length, digest = record
        data = self.packs[pack].read(at, length, digest)
        return None if data is None else (data, digest)

    def kept(self, entry: bytes) -> bool:
        """Whether the source's byte code is in a pack that stays whole: none
        of its files was found missing or damaged."""
        record = self.record(entry)
        return record is not None and not self.packs[record[1]].failed

    def close(self) -> None:
        for pack in self.packs:
            pack.close()

    def save(self, sources: "Sources", taken: int = 0) -> None:
        """Stores the byte code of the sources not kept, read from where it
        was compiled or laid out, in a new pack, and the index of all the
        sources: those of packs kept whole by their records, the others by
        the new pack's. Each file's hash is kept for the check and the zip;
        nothing is stored when nothing is new. `taken` more of the earlier
        records are kept, for the byte code of a folder taken over whole
        (DependencyFolder), which is not among the sources."""
        writer = None
        # The new pack's records, their pack's number set once the others are counted.
        added = bytearray()
        for pyc, entry in sources:
            if self.kept(entry):
                continue
            if writer is None:
                writer = self.store.writer(BYTE_CODE_PACK)
            try:
                with open(pyc, "rb") as file:
                    content = file.read()
                    status = os.fstat(file.fileno())
            except OSError:
                continue  # not compiled: passed over, as compileall does
            digest = bytes_digest(content)
            # Hashed once: the check and the zip take the hash of the file as read here.
            self.store.digests.add(pyc, digest, status)
            if writer is not None:
                added += self.RECORD.pack(entry, 0, writer.length, len(content), digest)
                writer.write(content)
        if writer is None:
            return
        pack = writer.finish(lambda digest: key(BYTE_CODE_PACK, digest.hex())) if added else None
        if pack is None:
            writer.abort()
            return
        kept = self._kept(sources, taken)
        # The packs kept, numbered anew in the order their files come, then the new one.
        numbers: Dict[int, int] = {}
        for record in kept:
            numbers.setdefault(record[1], len(numbers))
        packs = [bytes.fromhex(str(self.packs[old].entry)) for old in numbers]
        packs.append(bytes.fromhex(key(BYTE_CODE_PACK, pack.hex())))
        for at in range(0, len(added), self.RECORD.size):
            struct.pack_into("<I", added, at + _DIGEST, len(numbers))
        records = b"".join(self.RECORD.pack(entry, numbers[number], at, length, digest)
                           for entry, number, at, length, digest in kept)
        self.store.put(BYTE_CODE, self.entry, self._COUNT.pack(len(packs)) + b"".join(packs) + records + added)

    def _kept(self, sources: "Sources", taken: int = 0) -> List[Tuple[bytes, int, int, int, bytes]]:
        """The records kept: the sources' in packs kept whole, then the
        earlier files of other sources (an edit undone, another app of the
        same folders, a folder taken over whole), at most as many as the
        sources and `taken`, the ones the earlier run kept first."""
        if not self._records:
            return []
        own = set()
        kept = []
        for _, entry in sources:
            own.add(entry)
            record = self.record(entry)
            if record is not None and not self.packs[record[1]].failed:
                kept.append(record)
        earlier = (self.RECORD.unpack_from(self._content, at) for at in self._records.values())
        kept += itertools.islice((record for record in earlier if record[0] not in own and record[1] < len(self.packs)
                                  and not self.packs[record[1]].failed), len(sources) + taken)
        return kept


class Sources:
    """The byte code files of a run's sources, each with its source's key,
    kept compact: their paths in a list, the keys in one bytes object."""

    def __init__(self) -> None:
        self._pycs: List[str] = []
        self._keys = bytearray()

    def add(self, pyc: str, entry: bytes) -> None:
        self._pycs.append(pyc)
        self._keys += entry

    def __len__(self) -> int:
        return len(self._pycs)

    def __iter__(self) -> Iterator[Tuple[str, bytes]]:
        for number, pyc in enumerate(self._pycs):
            yield pyc, bytes(self._keys[number * _DIGEST:(number + 1) * _DIGEST])


def byte_code(store: Store, folders: List[Folder], version: str, interpreter: str,
              earlier: Optional[EarlierResult] = None, taken: Optional[DependencyFolder] = None) \
        -> Tuple[List[Folder], Callable[[], None]]:
    """Lays out the byte code found in the cache: linked from `earlier`, the
    earlier result, where that has it (as _link_same takes a file), else
    written; returns what compileall has still to compile (whole folders, or
    single files with the folder their byte code names), and what stores
    its byte code once made (on the store's thread, where the index held
    nothing: done once the store is settled). The folder `taken` over whole
    holds its byte code already: the index keeps its files' records."""
    identity = compiler_identity(interpreter)
    if not identity:
        return folders, lambda: None
    index = ByteCodeIndex(store, _index_key(version, identity, folders))
    kept = 0
    if taken is not None and any(taken.covers(folder) for folder, _, _ in folders):
        folders = [item for item in folders if not taken.covers(item[0])]
        kept = taken.byte_code_files
    if index.empty():
        return _all_compiled(store, index, folders, version, identity)
    # The sources' hashes are those that storing the dependencies keeps.
    store.settle()
    left: List[Folder] = []
    every = Sources()
    from_cache = _ByteCodeFromCache(store, index, earlier.placed if earlier is not None else {})
    for folder, shown_as, must_compile in folders:
        if not folder.is_dir():  # a module at the top of a project: compiled as it is
            left.append((folder, shown_as, must_compile))
            continue
        sources = _sources(folder, shown_as, version, identity, store.digests.digest, earlier)
        found = batches.ordered(from_cache, sources, lambda source: 0)
        missing = [source for source, written in zip(sources, found) if not written]
        for source in sources:
            every.add(source.pyc, source.entry)
        if len(missing) > _FEW:
            left.append((folder, shown_as, must_compile))
        else:
            left += [(Path(source.path), source.shown_folder, must_compile) for source in missing]

    def store_made() -> None:
        try:
            # What was not found, and what was taken from a pack found short of
            # a file: stored again, so that the new pack holds it whole.
            index.save(every, kept)
        finally:
            index.close()

    return left, store_made


def _all_compiled(store: Store, index: ByteCodeIndex, folders: List[Folder], version: str, identity: str) \
        -> Tuple[List[Folder], Callable[[], None]]:
    """byte_code for an index that holds nothing: every file is compiled,
    and the sources are keyed while they are, on the store's thread
    (Store.meanwhile), after storing the dependencies, by the hashes that
    it keeps: none is read for them before. The byte code made is stored
    on that thread as well, held until the store goes on (Store.go_on)."""
    left: List[Folder] = []
    for folder, shown_as, must_compile in folders:
        if not folder.is_dir():
            left.append((folder, shown_as, must_compile))
            continue
        # Walked no further than tells a folder to compile whole from one
        # whose files are compiled one by one.
        found = list(itertools.islice(_walking(folder, shown_as, version), _FEW + 1))
        if len(found) > _FEW:
            left.append((folder, shown_as, must_compile))
        else:
            left += [(Path(source.path), source.shown_folder, must_compile) for source in found]

    every = Sources()

    def keyed(called_off: Callable[[], bool]) -> None:
        for folder, shown_as, _ in folders:
            if called_off():
                return
            if folder.is_dir():
                for source in _sources(folder, shown_as, version, identity, store.digests.digest):
                    store.count_missed(BYTE_CODE)
                    every.add(source.pyc, source.entry)

    store.meanwhile(keyed)

    def save(called_off: Callable[[], bool]) -> None:
        try:
            if not called_off():
                index.save(every)
        finally:
            index.close()

    def store_made() -> None:
        # Stored on the store's thread too, once the check has started the
        # processes that read the files.
        store.meanwhile(save, held=True)

    return left, store_made


class _ByteCodeFromCache:
    """Lays out byte code from the cache, linked from the earlier result
    when that holds it with the mode compileall gives, else written."""

    def __init__(self, store: Store, index: ByteCodeIndex, placed: Mapping[str, bytes]):
        self.store = store
        self.index = index
        self.placed = placed
        # Read where no other thread makes files: it is set back at once.
        self.umask = os.umask(0o022)
        os.umask(self.umask)
        self.folders: Set[str] = set()

    def __call__(self, source: Source) -> bool:
        """Lays out the source's byte code; False when it is not in the cache."""
        found = self.index.read(source.entry)
        if found is None:
            self.store.count_missed(BYTE_CODE)
            return False
        content, digest = found
        self.store.count_reused(BYTE_CODE)
        folder = os.path.dirname(source.pyc)
        if folder not in self.folders:
            os.makedirs(folder, exist_ok=True)
            self.folders.add(folder)
        mode = (source.mode | 0o200) & 0o666
        laid_out = (None if source.earlier_pyc is None
                    else _link_same(source.earlier_pyc, source.pyc, digest, mode & ~self.umask,
                                    self.placed.get(source.earlier_pyc)))
        if laid_out is None:
            laid_out = _write_pyc(source, content, mode)
        # compileall, run after, writes a file anew (another inode), never over it.
        self.store.digests.add(source.pyc, digest, laid_out)
        return True


def _write_pyc(source: Source, content: bytes, mode: int) -> os.stat_result:
    """Writes byte code where compileall would, with the mode it gives (the
    source's, writable by its owner, less the umask), in a new file, as
    compileall does: one a wheel shipped there may be a link to the earlier
    result's. Returns the status of the file written."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    try:
        descriptor = os.open(source.pyc, flags, mode)
    except FileExistsError:
        os.unlink(source.pyc)
        descriptor = os.open(source.pyc, flags, mode)
    try:
        view = memoryview(content)
        while view:
            view = view[os.write(descriptor, view):]
        return os.fstat(descriptor)
    finally:
        os.close(descriptor)


def significant(searched: List[leaks.Needle]) -> List[bytes]:
    """The needles' texts that decide a verdict: one that another starts,
    followed by a byte that ends a name, is found wherever that one is (the
    run's own folder in OUT, which each run names anew)."""
    texts = sorted({needle.text for needle in searched})
    kept = []
    for text in texts:
        if not any(len(other) < len(text) and text.startswith(other) and text[len(other)] not in leaks.NAME_BYTES
                   for other in texts):
            kept.append(text)
    return kept


class Verdicts:
    """The machine-path check's verdicts that files name no place: one
    entry for the places looked for (and the kind of names), holding the
    hashes of the files found clean, each with whether it is a wheel's
    direct_url.json. The hash of each file's bytes is kept by the store's
    digests, for the zip."""

    def __init__(self, store: Store, searched: List[leaks.Needle], windows: bool,
                 taken: Optional[DependencyFolder] = None):
        self.store = store
        self.key = key(VERDICT, windows, *significant(searched))
        content = store.get(VERDICT, self.key, counted=False) or b""
        self.known = {content[start:start + _DIGEST] for start in range(0, len(content), _DIGEST)}
        self.found: Set[bytes] = set()
        self.taken = taken
        # The files found clean as the folder taken over whole, not one by one.
        self.clean_whole = 0

    def clean_folder(self) -> Optional[str]:
        """The folder (from the top, "/" between its parts) whose files are
        all clean as a whole: the dependencies' folder taken over from the
        earlier result, found clean with this key (DependencyFolder); None
        when there is none."""
        if self.taken is None or not self.taken.clean_for(self.key):
            return None
        return DEPENDENCIES_FOLDER

    def clean_as_folder(self, count: int) -> None:
        """Counts `count` files found clean with their folder."""
        self.clean_whole += count
        self.store.count_reused(VERDICT, count)

    def entry(self, path: str, shown: str) -> Optional[bytes]:
        """The file's verdict entry; None for a link, checked each time."""
        status = os.lstat(path)
        if stat.S_ISLNK(status.st_mode):
            return None
        return self._entry(shown, self.store.digests.digest(path, status))

    @staticmethod
    def _entry(shown: str, digest: bytes) -> bytes:
        wheel_record = shown.endswith(".dist-info/direct_url.json")
        return hashlib.sha256((b"U" if wheel_record else b"F") + digest).digest()

    def kept(self) -> Optional[Digests]:
        """With no verdict known, the store's kept hashes: the check takes
        each file's as it reads it, or hashes its bytes as it reads them,
        instead of each file's hash being looked up or worked out before."""
        return None if self.known else self.store.digests

    def hashed(self, path: str, shown: str, digest: bytes, status: Optional[os.stat_result]) -> bytes:
        """The entry of a file by the hash that the check took as it read
        it; kept for the zip when worked out from the bytes read, `status`
        being the file's as they were."""
        if status is not None:
            self.store.digests.add(path, digest, status)
        return self._entry(shown, digest)

    def clean(self, entry: Optional[bytes]) -> bool:
        if entry is None or entry not in self.known:
            return False
        self.found.add(entry)
        self.store.count_reused(VERDICT)
        return True

    def record(self, entry: Optional[bytes]) -> None:
        if entry is not None:
            self.found.add(entry)
            self.store.count_missed(VERDICT)

    def finish(self) -> None:
        """Stores the verdicts of this run's files, when they are news; with
        a folder found clean whole, whose files' verdicts were not made, the
        earlier ones as well, at most twice as many as that folder's files
        more than this run's."""
        found = self.found
        if self.clean_whole and len(self.found | self.known) <= len(self.found) + 2 * self.clean_whole:
            found = self.found | self.known
        if found != self.known:
            self.store.put(VERDICT, self.key, b"".join(sorted(found)))


class EarlierZip:
    """The zip that this run replaces, and what its entries are, as the run
    that wrote it there recorded them (by its place, and deflate's settings
    and version): an entry whose file has the same bytes has its data copied
    from it, checked against the record's sha256. Where no recorded zip
    lies at the target (another OUT or NAME: a second app), the zip that
    runs with this cache wrote last, wherever it lies, is taken instead, its entries
    matched by their paths below its top folder; never kept whole, as it
    is not the zip replaced."""

    # Each entry: its name's length, its file's hash (file_digest), its
    # data's sha256, how it is stored, its CRC-32, its data's length and
    # place; its name.
    _RECORD = struct.Struct("<H32s32sHIQQ")
    # Before each record gathered: whether its file's hash is in it, or is
    # yet to be looked up (and its data copied from the earlier zip or not).
    _KNOWN, _COPIED, _MADE = 0, 1, 2
    # The records gathered that are held in memory, at most: beyond, they
    # are handed to the store's thread, which looks up their files' hashes
    # and writes them to the record while the zip goes on, so that memory
    # does not grow with the number of files (one block gathered, one
    # written).
    _HELD = 512 << 10

    def __init__(self, store: Store, target: Path, root: str, digests: Mapping[str, bytes]):
        self.store = store
        self.path = str(target)
        self.prefix = root + "/"
        self.digests = digests
        self.key = key(ZIP_INDEX, os.fsencode(os.path.abspath(target)), zlib.ZLIB_RUNTIME_VERSION, zip_writer.LEVEL,
                       -zlib.MAX_WBITS)
        self.place = os.path.abspath(target)
        self.index: Dict[str, Tuple[bytes, zip_writer.Written]] = {}
        # Whether the zip read lies at the target: only then may it be kept whole.
        self.in_place = True
        # The new zip's records, written to the cache once the zip is.
        self.made: Optional[EntryWriter] = None
        self._gathered = bytearray()
        # The block of records handed over to be written, until it is.
        self._writing: Optional["concurrent.futures.Future[None]"] = None
        self._opened = False
        # The identity the zip read has when its record is that of the zip
        # the run that wrote the record left there (ZIP_PLACED).
        self._vouched: Optional[bytes] = None
        # The hash of the record this run saves.
        self.saved: Optional[bytes] = None
        if target.is_file() and not target.is_symlink():
            content = store.get(ZIP_INDEX, self.key, counted=False) or b""
            self._read(content, self.prefix)
            self._vouched = self._vouched_for(self.place, content) if self.index else None
        if not self.index:
            self._read_last()

    @staticmethod
    def latest_key() -> str:
        return key(LATEST, zlib.ZLIB_RUNTIME_VERSION, zip_writer.LEVEL, -zlib.MAX_WBITS)

    def _read_last(self) -> None:
        """The record of the zip made last, when it still lies where it was made."""
        pointer = self.store.get(LATEST, self.latest_key(), counted=False)
        if not pointer:
            return
        root, _, place = pointer.partition(b"\0")
        path = os.fsdecode(place)
        if path == self.place or not os.path.isfile(path) or os.path.islink(path):
            return
        content = self.store.get(ZIP_INDEX, key(ZIP_INDEX, place, zlib.ZLIB_RUNTIME_VERSION, zip_writer.LEVEL,
                                                -zlib.MAX_WBITS), counted=False)
        if content:
            self.path = path
            self.in_place = False
            self._read(content, root.decode("utf-8", "surrogateescape") + "/")
            self._vouched = self._vouched_for(path, content)

    @staticmethod
    def placed_key(place: str) -> str:
        return key(ZIP_PLACED, os.fsencode(os.path.abspath(place)))

    def _vouched_for(self, place: str, content: bytes) -> Optional[bytes]:
        """The identity that the zip at `place` had as the run that wrote
        its record `content` left it, when that run vouched for it."""
        vouched = self.store.get(ZIP_PLACED, self.placed_key(place), counted=False)
        if not vouched or len(vouched) != _PLACED_ZIP.size or vouched[-_DIGEST:] != bytes_digest(content):
            return None
        return vouched[:-_DIGEST]

    def trusts(self, status: os.stat_result) -> bool:
        """Whether the zip read, whose fstat is `status`, is still the one
        its record tells of, as the run that wrote it left it: its entries'
        data is then copied as it is, unread."""
        return self._vouched is not None and self._vouched == _ZIP_IDENTITY.pack(*identity(status))

    @classmethod
    def vouch(cls, store: Store, place: Path, saved: Optional[bytes], clock: Optional[int],
              ours: Tuple[int, int]) -> None:
        """Records the identity of the zip now at `place`, whose record
        hashes to `saved`, when it is the zip this run moved there (`ours`:
        its device and inode) and was last changed before `clock`
        (clock_past): any change since gives another identity."""
        if not store.writable:
            return
        try:
            status = os.lstat(place)
        except OSError:
            status = None
        vouched = (saved is not None and clock is not None and status is not None and stat.S_ISREG(status.st_mode)
                   and (status.st_dev, status.st_ino) == ours and status.st_ctime_ns < clock)
        store.put(ZIP_PLACED, cls.placed_key(str(place)),
                  _PLACED_ZIP.pack(*identity(status), saved) if vouched and status and saved else b"")

    def _read(self, content: bytes, prefix: str) -> None:
        """The record's entries, their names below `prefix` taken to be below this zip's."""
        at = 0
        while at + self._RECORD.size <= len(content):
            length, digest, data, compress_type, crc, size, offset = self._RECORD.unpack_from(content, at)
            at += self._RECORD.size
            name = content[at:at + length].decode("utf-8", "surrogateescape")
            at += length
            if name.startswith(prefix):
                self.index[self.prefix + name[len(prefix):]] = (digest, zip_writer.Written(size, data, compress_type,
                                                                                        crc, offset))

    def _digest(self, entry: zip_writer.Entry) -> Optional[bytes]:
        return self.digests.get(entry.name[len(self.prefix):]) if entry.path is not None else None

    def find(self, entry: zip_writer.Entry) -> Optional[zip_writer.Written]:
        known = self.index.get(entry.name)
        if known is None:
            return None
        digest = self._digest(entry)
        if digest is None or known[0] != digest:
            return None
        return known[1]

    def record(self, entry: zip_writer.Entry, written: zip_writer.Written, copied: bool) -> None:
        known = self.index.get(entry.name) if copied else None
        # Data copied from the earlier zip is that of the file it was found
        # for (find): the hash it was found by, not asked for again.
        digest = known[0] if known is not None and known[1]._replace(offset=written.offset) == written else None
        if not self._opened:
            self._opened = True
            self.made = self.store.writer(ZIP_INDEX)
        if self.made is None:
            digest = digest or self._digest(entry)
            if digest is not None:
                (self.store.count_reused if copied else self.store.count_missed)(EARLIER_ZIP)
            return
        if digest is not None:
            (self.store.count_reused if copied else self.store.count_missed)(EARLIER_ZIP)
        elif entry.path is None:
            return
        # Gathered, the file's hash looked up by the store's thread: on the
        # zip's writing thread, each lookup (an lstat) would wait its turn
        # at the interpreter's lock behind the deflating threads.
        name = entry.name.encode("utf-8", "surrogateescape")
        self._gathered.append(self._KNOWN if digest is not None else self._COPIED if copied else self._MADE)
        self._gathered += self._RECORD.pack(len(name), digest or bytes(_DIGEST), written.digest,
                                            written.compress_type, written.crc, written.length, written.offset)
        self._gathered += name
        if len(self._gathered) >= self._HELD:
            self._hand_over()

    def _hand_over(self) -> None:
        """Hands the records gathered to the store's thread, to be written
        once those handed over before are."""
        gathered, self._gathered = self._gathered, bytearray()
        self._written()
        self._writing = self.store.thread().submit(self._write, gathered)

    def _written(self) -> None:
        """Waits for the block handed over to be written."""
        writing, self._writing = self._writing, None
        if writing is not None:
            writing.result()

    def _write(self, gathered: bytearray) -> None:
        """Writes a block of records gathered to the record, each with its
        file's hash; a record whose file's hash is not kept (or not for
        the file as it is now) left out."""
        assert self.made is not None
        piece = bytearray()
        at = 0
        while at < len(gathered):
            kind = gathered[at]
            record = gathered[at + 1:at + 1 + self._RECORD.size]
            end = at + 1 + self._RECORD.size + self._RECORD.unpack_from(record)[0]
            name = bytes(gathered[at + 1 + self._RECORD.size:end])
            at = end
            if kind != self._KNOWN:
                digest = self.digests.get(name.decode("utf-8", "surrogateescape")[len(self.prefix):])
                if digest is None:
                    continue
                (self.store.count_reused if kind == self._COPIED else self.store.count_missed)(EARLIER_ZIP)
                record[2:2 + _DIGEST] = digest
            piece += record
            piece += name
            if len(piece) >= _PIECE:
                self.made.write(piece)
                piece = bytearray()
        self.made.write(piece)

    def save(self) -> None:
        """Records what the zip just written holds, for the run after, and
        that it is the one made last."""
        if not self._opened:
            self.store.put(ZIP_INDEX, self.key, b"")
            self.saved = bytes_digest(b"")
        elif self.made is not None:
            self._hand_over()
            self._written()
            self.saved = self.made.finish(self.key)
            self.made = None
        self.store.put(LATEST, self.latest_key(),
                       self.prefix[:-1].encode("utf-8", "surrogateescape") + b"\0" + os.fsencode(self.place))

    def abandon(self) -> None:
        """Leaves no record of a zip not written whole."""
        self._gathered = bytearray()
        if self._writing is not None:
            self._writing.cancel()
            concurrent.futures.wait([self._writing])
            self._writing = None
        if self.made is not None:
            self.made.abort()
            self.made = None


def save_tree(store: Store, kind: str, entry: str, folder: Path, meanwhile: bool = False) -> None:
    """Stores a folder as a list of its folders and files, each file read
    once: the small ones' bytes one after the other in one entry of their
    own (a pack); each larger one only by its hash and the place where the
    result being made will hold it (Store.shipped_path), not copied, or
    else as an entry of its own by its hash, by a few threads of their own
    meanwhile. The list is written as the folder is walked, so that memory
    does not grow with its files. A folder with a link or a special file is
    not stored.

    With `meanwhile`, the folder is listed now, and its files are stored by
    the store's thread (Store.meanwhile) while the run goes on: what the run
    adds to the folder after (its byte code, in __pycache__ folders) is not
    in the list; until the store is settled, nothing may change what the
    folder holds. A folder that holds byte code already, which the run
    writes over, is stored at once."""
    if not store.writable:
        return
    if meanwhile:
        listed = _listed(folder)
        if listed is None:
            return
        if not any(name == "__pycache__/" or name.endswith("/__pycache__/") for name in listed):
            store.meanwhile(functools.partial(_save_tree, store, kind, entry, folder, listed))
            return
    _save_tree(store, kind, entry, folder)


class _ChangedError(Exception):
    """A folder listed to be stored holds another kind of file since, or
    its storing was called off."""


def _save_tree(store: Store, kind: str, entry: str, folder: Path, listed: Optional[List[str]] = None,
               called_off: Callable[[], bool] = lambda: False) -> None:
    """save_tree's storing: of what `listed` names (_listed), when given,
    each file's status taken as it is read; stopped when `called_off`."""
    listing = store.writer(kind)
    pack = store.writer(BLOB)
    if listing is None or pack is None:
        for writer in (listing, pack):
            if writer is not None:
                writer.abort()
        return
    pack_key = key(BLOB, "pack", kind, entry)
    large: List[Tuple[Dict[str, Union[str, int]], "concurrent.futures.Future[Optional[bytes]]"]] = []
    walked = _walk(folder) if listed is None else _relisted(folder, listed, called_off)
    # A few threads: many writing to one file system at once slow each other.
    with concurrent.futures.ThreadPoolExecutor(_WRITERS) as pool:
        try:
            if not _store_listing(store, listing, pack, pool, large, walked):
                return
            for line, stored in large:
                digest = stored.result()
                if digest is None or called_off():
                    return
                line["digest"] = digest.hex()
                listing.write(b"," + json.dumps(line).encode())
            listing.write(b"," + json.dumps({"pack": pack_key}).encode() + b"]")
            if pack.finish(pack_key):
                listing.finish(entry)
        except _ChangedError:
            return
        finally:
            for _, stored in large:
                stored.cancel()
            pack.abort()
            listing.abort()


def _walk(folder: Path) -> Iterator[Tuple[str, str, os.stat_result]]:
    """Each folder and file below `folder`, a folder before what it holds,
    each folder's in order of name: its path, its name from `folder` and
    its lstat."""
    for current, folders, names in os.walk(folder):
        folders.sort()
        relative = Path(current).relative_to(folder).as_posix()
        for name in folders + sorted(names):
            path = os.path.join(current, name)
            yield path, name if relative == "." else f"{relative}/{name}", os.lstat(path)


def _listed(folder: Path) -> Optional[List[str]]:
    """The names from `folder` of what it holds, in _walk's order, a
    folder's with a "/" at its end, read from the folders alone (no file's
    status taken); None when it holds a link or a special file."""
    found: List[str] = []
    # The folders still to list, the next one last.
    waiting = [""]
    while waiting:
        relative = waiting.pop()
        folders, files = [], []
        with os.scandir(path_in(str(folder), relative) if relative else folder) as listing:
            for item in listing:
                if item.is_dir(follow_symlinks=False):
                    folders.append(item.name)
                elif item.is_file(follow_symlinks=False):
                    files.append(item.name)
                else:
                    return None
        prefix = f"{relative}/" if relative else ""
        folders.sort()
        found += [f"{prefix}{name}/" for name in folders]
        found += [prefix + name for name in sorted(files)]
        waiting += [prefix + name for name in reversed(folders)]
    return found


def _relisted(folder: Path, listed: List[str], called_off: Callable[[], bool]) \
        -> Iterator[Tuple[str, str, os.stat_result]]:
    """What _walk gives, for the names `listed` (_listed), each one's lstat
    taken now; _ChangedError when one is no longer of its kind, or the storing
    is called off."""
    base = str(folder)
    for name in listed:
        if called_off():
            raise _ChangedError()
        shown = name.rstrip("/")
        path = path_in(base, shown)
        status = os.lstat(path)
        if stat.S_ISDIR(status.st_mode) != name.endswith("/") or stat.S_ISLNK(status.st_mode):
            raise _ChangedError()
        yield path, shown, status


def _store_listing(store: Store, listing: EntryWriter, pack: EntryWriter,
                   pool: concurrent.futures.ThreadPoolExecutor,
                   large: List[Tuple[Dict[str, Union[str, int]], "concurrent.futures.Future[Optional[bytes]]"]],
                   walked: Iterator[Tuple[str, str, os.stat_result]]) -> bool:
    """Writes the list of the folders and the small files that `walked`
    gives (_walk), their bytes written to `pack`, each read once; hands
    each large file to `pool`, its line to `large`, to be listed once
    stored. False when the folder holds a link or a special file."""
    listing.write(b"[")
    for path, shown, status in walked:
        line: Dict[str, Union[str, int]]
        if stat.S_ISDIR(status.st_mode):
            line = {"folder": shown}
        elif not stat.S_ISREG(status.st_mode):
            return False
        elif status.st_size >= PACKED:
            line = {"file": shown, "mode": stat.S_IMODE(status.st_mode), "size": status.st_size}
            shipped = store.shipped_path(path)
            if shipped is None:
                large.append((line, pool.submit(_store_file, store, path, shown, status)))
                continue
            # Not copied: the result holds it, where it will lie.
            digest = store.digests.digest(path, status)
            line.update(digest=digest.hex(), shipped=shipped)
        else:
            with open(path, "rb") as file:
                # One byte more tells a file that has grown since it was listed.
                data = file.read(status.st_size + 1)
            if len(data) >= PACKED:
                return False
            digest = bytes_digest(data)
            line = {"file": shown, "mode": stat.S_IMODE(status.st_mode), "size": len(data),
                    "digest": digest.hex(), "at": pack.length}
            pack.write(data)
            _known_digest(store, path, shown, digest, status)
        listing.write((b"," if listing.length > 1 else b"") + json.dumps(line).encode())
    return True


# Files smaller than this are stored one after the other in their folder's
# pack; each larger one is an entry of its own, shared by every folder
# that holds it.
PACKED = 256 << 10
_WRITERS = 4


def _store_file(store: Store, path: str, shown: str, status: os.stat_result) -> Optional[bytes]:
    """Stores a file's bytes, named by their hash, read once and hashed as
    they are copied; returns the hash, None when the cache cannot be
    written. `status` is its lstat, taken before it is read."""
    digest = store.put_file(BLOB, lambda digest: key(BLOB, digest.hex()), path)
    if digest is not None:
        _known_digest(store, path, shown, digest, status)
    return digest


def _store_pack(store: Store, pack: str, files: List[Tuple[str, Dict[str, Union[str, int]]]]) -> bool:
    """Stores the files' bytes one after the other in the entry `pack`,
    each read once, with its place and hash in its line; False when the
    cache cannot be written."""
    writer = store.writer(BLOB)
    if writer is None:
        return False
    try:
        for path, line in files:
            with open(path, "rb") as file:
                # One byte more tells a file that has grown since it was listed.
                data = file.read(int(line["size"]) + 1)
            digest = bytes_digest(data)
            line.update(size=len(data), digest=digest.hex(), at=writer.length)
            writer.write(data)
            _known_digest(store, path, str(line["file"]), digest)
    except BaseException:
        writer.abort()
        raise
    return writer.finish(pack) is not None


def _known_digest(store: Store, path: str, shown: str, digest: bytes,
                  status: Optional[os.stat_result] = None) -> None:
    """Tells the run the hash of a file laid out (whose lstat is `status`,
    when given), but of byte code, which the compile step writes over."""
    if "__pycache__" not in shown.split("/"):
        store.digests.add(path, digest, status)


def restore_tree(store: Store, kind: str, entry: str, folder: Path, donor: Optional[EarlierResult] = None) -> bool:
    """Makes the stored folder at `folder`, which must not exist, each file
    a copy, or a link to the file of the same path and bytes in `donor` (the
    earlier result, removed once this run's takes its place); False, with
    nothing left, when an entry is missing or damaged."""
    listed = store.get(kind, entry)
    if listed is None:
        return False
    folder.mkdir(parents=True)
    pack: Optional[_Pack] = None
    try:
        lines = json.loads(listed)
        for line in lines:
            if "folder" in line:
                (folder / line["folder"]).mkdir()
        pack = _Pack(store, next((str(line["pack"]) for line in lines if "pack" in line), None))
        files = [line for line in lines if "file" in line]
        # Each file read, even past a damaged one: all that are damaged go at once.
        made = all(list(batches.ordered(functools.partial(_restore_file, store, folder, donor, pack), files,
                                        lambda line: int(line.get("size", 0)))))
        if not made:
            shutil.rmtree(folder)
            store.reused[kind] -= 1
            store.missed[kind] += 1
            return False
    except BaseException:
        shutil.rmtree(folder, ignore_errors=True)
        raise
    finally:
        if pack is not None:
            pack.close()
    return True


class _Pack:
    """A folder's pack of small files (or of byte code files, of `kind`),
    opened when a file is first taken from it; each file read from it is
    checked by its hash."""

    def __init__(self, store: Store, entry: Optional[str], kind: str = BLOB):
        self.store = store
        self.entry = entry
        self.kind = kind
        self._lock = threading.Lock()
        self._opened = False
        self._descriptor: Optional[int] = None
        self._damaged = False

    def read(self, at: int, size: int, digest: bytes) -> Optional[bytes]:
        """The file's bytes, from `at` in the pack; None when the pack is
        missing or they are not the bytes of that hash."""
        with self._lock:
            if not self._opened:
                self._opened = True
                if self.entry is not None:
                    self._descriptor = self.store.open_entry(self.kind, self.entry)
            descriptor = self._descriptor
        if descriptor is None:
            self._damaged = True
            return None
        try:
            data = os.pread(descriptor, size, CONTENT + at)
        except OSError:
            data = b""
        if len(data) == size and bytes_digest(data) == digest:
            return data
        with self._lock:
            if not self._damaged and self.entry is not None:
                self._damaged = True
                self.store.damaged_entry(self.kind, self.entry)
        return None

    @property
    def failed(self) -> bool:
        """Whether the pack was found missing, or a file of it damaged."""
        return self._damaged

    def close(self) -> None:
        if self._descriptor is not None:
            os.close(self._descriptor)
            self._descriptor = None


def _restore_file(store: Store, folder: Path, donor: Optional[EarlierResult], pack: _Pack,
                  line: Dict[str, Union[str, int]]) -> bool:
    target = os.path.join(folder, str(line["file"]))
    digest, mode = bytes.fromhex(str(line["digest"])), int(line["mode"])
    source = None if donor is None else donor.file(str(line["file"]))
    linked = None if source is None or donor is None else _link_same(source, target, digest, mode,
                                                                      donor.placed.get(source))
    if linked is not None:
        store.count_reused(LINKED)
    elif "shipped" in line:
        if not _copy_same(str(line["shipped"]), target, digest, mode):
            store.count_missed(SHIPPED)
            return False
        store.count_reused(SHIPPED)
    elif "at" in line:
        data = pack.read(int(line["at"]), int(line["size"]), digest)
        if data is None:
            return False
        with open(target, "xb") as output:
            output.write(data)
        os.chmod(target, mode)
    elif store.get_file(BLOB, key(BLOB, line["digest"]), Path(target)):
        os.chmod(target, mode)
    else:
        return False
    _known_digest(store, target, str(line["file"]), digest, linked)
    return True


def _copy_same(source: str, target: str, digest: bytes, mode: int) -> bool:
    """Copies `source` to a new file `target` when it has these bytes,
    checked as they are copied, with this mode; False, with nothing left,
    otherwise (missing, changed, or not a file)."""
    try:
        descriptor = os.open(source, os.O_RDONLY | getattr(os, "O_BINARY", 0))
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return False
        hashed = TreeHash()
        with open(target, "xb") as output:
            for piece in iter(functools.partial(os.read, descriptor, _PIECE), b""):
                hashed.update(piece)
                output.write(piece)
        if hashed.digest() != digest:
            os.unlink(target)
            return False
        os.chmod(target, mode)
        return True
    except OSError:
        try:
            os.unlink(target)
        except OSError:
            pass
        return False
    finally:
        os.close(descriptor)


def _link_same(source: str, target: str, digest: bytes, mode: int,
               recorded: Optional[bytes] = None) -> Optional[os.stat_result]:
    """Links `target` to `source` when that is a file of its own (no other
    link to it: nothing outside the earlier result shares it) with these
    bytes and this mode, and returns the link's lstat; None, with nothing
    made, otherwise. Its bytes are read and hashed, unless it is still the
    file `recorded` (Placed) with these bytes."""
    try:
        status = os.lstat(source)
    except OSError:
        return None
    if not stat.S_ISREG(status.st_mode) or status.st_nlink != 1 or stat.S_IMODE(status.st_mode) != mode:
        return None
    if not _recorded_same(recorded, status, digest):
        try:
            descriptor = os.open(source, os.O_RDONLY | getattr(os, "O_BINARY", 0))
        except OSError:
            return None
        try:
            status = os.fstat(descriptor)
            if (not stat.S_ISREG(status.st_mode) or status.st_nlink != 1 or stat.S_IMODE(status.st_mode) != mode
                    or file_digest(descriptor, status.st_size) != digest):
                return None
        except OSError:
            return None
        finally:
            os.close(descriptor)
    try:
        os.link(source, target)
    except OSError:
        return None
    linked = os.lstat(target)
    if (linked.st_ino, linked.st_dev) != (status.st_ino, status.st_dev):
        # A link, or another file put in its place since it was read.
        os.unlink(target)
        return None
    return linked


def wheel_sha256(store: Store, path: Path, worked_out: Callable[[Path], str]) -> str:
    """The sha256 of a wheel (hex), kept by its place with its identity
    (device, inode, size, the times of its data and of its inode's last
    change; of the file a link leads to): taken from the cache while the
    wheel still has that identity, else worked out and kept, when the
    wheel was last changed a while before (a change in the same tick of
    the file system's clock could keep its times)."""
    entry = key(WHEEL_HASH, os.fsencode(os.path.abspath(path)))
    before = os.stat(path)
    kept = store.get(WHEEL_HASH, entry, counted=False)
    if kept and len(kept) == _ZIP_IDENTITY.size + 2 * _DIGEST and kept[:_ZIP_IDENTITY.size] == _ZIP_IDENTITY.pack(
            *identity(before)):
        return kept[_ZIP_IDENTITY.size:].decode("ascii")
    digest = worked_out(path)
    after = os.stat(path)
    if (identity(after) == identity(before) and after.st_ctime_ns <= time.time_ns() - _SETTLED and store.writable
            and changes_show()):
        store.put(WHEEL_HASH, entry, _ZIP_IDENTITY.pack(*identity(after)) + digest.encode("ascii"))
    return digest


def umask_now() -> int:
    """The process's umask, which gives the files it makes their modes: a
    cold run's files have the modes it leaves them. Read where no other
    thread makes files: it is set back at once."""
    umask = os.umask(0o022)
    os.umask(umask)
    return umask


def distribution_key(source: Path) -> Optional[str]:
    """The unpacked distribution's key: the hash of its zip and the umask
    that gives its files their modes; None for a folder, which is copied as
    it is."""
    if not source.is_file():
        return None
    return key(DISTRIBUTION, file_digest(source), "umask", umask_now())


def resolved_key(target: Tuple[str, str, str], markers: Dict[str, str], pins: str, built: Tuple[str, ...],
                 hashes: Tuple[str, ...], uv_version: str, settings: List[Union[bytes, str]],
                 wheels: Sequence[Union[bytes, str]] = ()) -> str:
    """The key of the installed dependencies: the set resolved for the
    target (each pin with the hashes of its files), the projects built from
    source, the hashes the requirements ask for, the target (platform,
    version, full version, markers), the uv that installs them, its
    settings (uv.settings), what the --wheels folder they came from
    holds (each wheel's file name and hash), if any, and the umask that
    gives their files their modes."""
    return key(DEPENDENCIES, "resolved", *target, json.dumps(markers, sort_keys=True), pins, "built", *built,
               "hashes", *hashes, "uv", uv_version, "settings", *settings, "wheels", *wheels, "umask", umask_now())


def made_or_reused(store: Optional[Store], kind: str, entry: Optional[str], folder: Path,
                   make: Callable[[], None], donor: Optional[EarlierResult] = None, meanwhile: bool = False) -> None:
    """The folder from the cache (its files linked from `donor` where they
    are the same), else made and stored (`meanwhile`: see save_tree)."""
    if store is None or entry is None or folder.exists():
        make()
        return
    if restore_tree(store, kind, entry, folder, donor):
        return
    make()
    save_tree(store, kind, entry, folder, meanwhile)


_KINDS = ((EARLIER_ZIP, messages.REUSED_EARLIER_ZIP), (DEFLATED, messages.REUSED_CHUNKS),
          (BYTE_CODE, messages.REUSED_BYTE_CODE), (VERDICT, messages.REUSED_VERDICTS))


def note(store: Store) -> Optional[str]:
    """What the run took from the cache, for its closing note; None when nothing."""
    parts = []
    for kind, text in ((DISTRIBUTION, messages.REUSED_DISTRIBUTION), (DEPENDENCIES, messages.REUSED_DEPENDENCIES),
                       (UNIT, messages.REUSED_DEPENDENCY_FOLDER)):
        if store.reused[kind]:
            parts.append(text)
    if store.reused[RESULT]:
        parts.append(messages.REUSED_RESULT)
    if store.reused[LINKED]:
        parts.append(messages.REUSED_LINKED.format(count=store.reused[LINKED]))
    for kind, text in _KINDS:
        reused, missed = store.reused[kind], store.missed[kind]
        if reused or missed:
            parts.append(text.format(reused=reused, total=reused + missed))
    if not any(store.reused.values()):
        return None
    return messages.CACHE_REUSED.format(path=store.root, what=", ".join(parts))


def finish(store: Store, reporter: report.Reporter) -> None:
    """Keeps the cache within its bound, and tells what was reused, as the
    last of the steps' lines."""
    store.prune()
    told = note(store)
    if told is not None:
        reporter.step().end(told)
    if store.damaged:
        reporter.note(messages.CACHE_DAMAGED.format(count=store.damaged, path=store.root))
    if store.unwritable is not None:
        reporter.note(messages.CACHE_UNWRITABLE.format(path=store.root, reason=store.unwritable))
