"""The reproducible zip of the program folder: entries sorted by path, one
fixed time, fixed permissions, names flagged as UTF-8.

Files are read and deflated in chunks of CHUNK bytes, by several threads at
once (zlib lets go of the interpreter's lock while it works), and written in
order by one. Each chunk is deflated on its own, primed with the 32 KiB of
the file before it, as one stream would have them; all but the last end on a
byte boundary, so the chunks joined are one deflate stream. What each chunk
becomes depends on the file's bytes alone, never on the threads: the same
folder gives the same zip whatever their number. A file that deflate does
not make smaller is stored (a file of many chunks is then written again,
as it is, over its deflated bytes). Small files go to the threads in
batches of up to CHUNK bytes, and at most _AHEAD batches for each thread
are under way (_MOST_AHEAD in all), so memory stays the same whatever the
size of the largest file and the number of processors.

Where the system forks processes cheaply (Linux), batches of files of one
chunk are deflated by as many processes instead: on many small files the
threads' own work (opening, reading, a compressor each) takes turns at the
interpreter's lock, and so does the writer's. Each process gives back what
the entry holds, never the file's bytes as well, so the zip is the same.

The standard zipfile takes no data deflated elsewhere; its ZipInfo makes the
local headers, and the central directory is written here, with ZIP64 records
where an entry, an offset or the count of entries needs them.
"""
import collections
import concurrent.futures
import concurrent.futures.process
import contextlib
import errno
import functools
import hashlib
import itertools
import os
import re
import stat
import struct
import time
import typing
import zipfile
import zlib
from pathlib import Path
from typing import (BinaryIO, Callable, Deque, Dict, Generator, Iterator, List, NamedTuple, Optional, Protocol, Tuple,
                    Union)

from velmaro_package import batches, messages
from velmaro_package.processes import processors
from velmaro_package.inputs import names
from velmaro_package.errors import PackageError

# The earliest and the latest time a zip entry can hold: 1980-01-01 00:00:00
# and 2107-12-31 23:59:59 (UTC: entries hold no time zone, they are read as UTC).
_EARLIEST = 315532800
_LATEST = 4354819199
_UTF8_NAMES = 0x800
_UNIX = 3
_DIRECTORY_ATTRIBUTE = 0x10  # MS-DOS directory bit
_FILE_MODE = 0o100644
_FOLDER_MODE = 0o040755
# What int() takes beyond this (spaces, "+", "_", digits of other scripts)
# is not the decimal integer that SOURCE_DATE_EPOCH is.
_EPOCH = re.compile("-?[0-9]+")

# zip's usual level: 9 gains well under 1% for two to three times the work.
LEVEL = 6
CHUNK = 1 << 20
_DICTIONARY = 32 << 10  # deflate's window
# Chunks read ahead for each thread: enough to keep them busy, few enough
# that memory does not grow with the folder.
_AHEAD = 4
# And in all, whatever the number of processors: each chunk under way is
# held as read and as deflated, up to 2 MiB.
_MOST_AHEAD = 32
# Small files deflated by one task, at most.
_BATCH = 256
# Data of an entry shorter than this, at its start, is hashed by the writer itself.
_HASHED_HERE = 64 << 10
# The buffer of the zip written and of the earlier zip read: many small
# entries in one system call.
_BUFFER = 1 << 20

# Beyond these, an entry or the archive needs ZIP64 records. zipfile counts
# sizes and offsets past 2 GiB as such, for readers that take them as signed.
_ZIP64_LIMIT = zipfile.ZIP64_LIMIT
# From this count on: a count field of 0xFFFF tells many readers to look for
# the ZIP64 record, so 65,535 entries get one too.
_COUNT_LIMIT = 0xFFFF
_ZIP64_VERSION = 45
_DEFLATE_VERSION = 20
_STORE_VERSION = 10
_CENTRAL = struct.Struct("<4s4B4HL2L5H2L")
_END64 = struct.Struct("<4sQ2H2L4Q")
_LOCATOR64 = struct.Struct("<4sLQL")
_END = struct.Struct("<4s4H2LH")


def entry_seconds(source_date_epoch: Optional[str]) -> int:
    """The time of every entry in seconds since 1970: SOURCE_DATE_EPOCH when
    set, else 1980-01-01; a time before 1980 is 1980-01-01, one after 2107 is
    refused."""
    seconds = _EARLIEST
    if source_date_epoch:
        if not _EPOCH.fullmatch(source_date_epoch):
            raise PackageError(messages.BAD_EPOCH.format(value=source_date_epoch))
        # int() refuses thousands of digits; 13 are past 2107 already.
        magnitude = int(source_date_epoch.lstrip("-").lstrip("0")[:13] or "0")
        seconds = max(-magnitude if source_date_epoch.startswith("-") else magnitude, _EARLIEST)
        if seconds > _LATEST:
            raise PackageError(messages.LATE_EPOCH.format(value=source_date_epoch))
    return seconds


def entry_time(source_date_epoch: Optional[str]) -> Tuple[int, int, int, int, int, int]:
    """The time of every entry, as a zip entry holds it (UTC)."""
    return time.gmtime(entry_seconds(source_date_epoch))[:6]


class Entry(NamedTuple):
    name: str  # in the zip
    path: Optional[str]  # None for a folder
    size: int


def entries(folder: Path, root: str, listing: Optional[names.Listing] = None) -> List[Entry]:
    """The entries of the zip, in order of name: the folder as `root/`, then
    everything in it."""
    found = [Entry(names.text(root + "/"), None, 0)]
    for relative, items in listing if listing is not None else names.listing(folder):
        prefix = f"{root}/{relative}/" if relative else f"{root}/"
        place = os.path.join(folder, relative)
        for item in items:
            # The name in the zip as the file system's bytes are, read as UTF-8.
            if item.folder:
                found.append(Entry(names.text(prefix + item.name + "/"), None, 0))
            else:
                found.append(Entry(names.text(prefix + item.name), os.path.join(place, item.name), item.size))
    return sorted(found)


class Piece(NamedTuple):
    """A folder entry, or a chunk of a file entry: CHUNK bytes from `offset`,
    or what is left."""
    entry: Entry
    offset: int
    last: bool  # the file's last chunk; True for a folder


class Chunk(NamedTuple):
    data: bytes  # as read
    deflated: bytes
    primer: bytes  # the bytes before it, as read for it: the end of the chunk before
    known: Optional[str] = None  # its key among the chunks deflated before, when kept track of
    # The sha256 of `deflated`, when kept track of: worked out where it was
    # deflated, not on the zip's writing thread.
    digest: Optional[bytes] = None


class Whole(NamedTuple):
    """A file of one chunk as its entry holds it: deflated, or as read where
    deflate does not make it smaller."""
    crc: int  # of the file
    deflated: bool
    data: bytes  # what follows the entry's header
    digest: Optional[bytes] = None  # the sha256 of `data`, when worked out where it was made


def as_whole(chunk: Optional[Chunk], hashed: bool = False) -> Optional[Whole]:
    """The entry's bytes of a file whose one chunk is `chunk`, with their
    sha256 when `hashed`; None for a folder."""
    if chunk is None:
        return None
    deflated = len(chunk.deflated) < len(chunk.data)
    data = chunk.deflated if deflated else chunk.data
    return Whole(zlib.crc32(chunk.data), deflated, data,
                 hashlib.sha256(data).digest() if hashed else None)


Made = Union[Chunk, Whole, None]


def pieces(entry: Entry) -> Iterator[Piece]:
    """The folder entry, or each chunk of the file entry, an empty file being one."""
    offset = 0
    while True:
        yield Piece(entry, offset, offset + CHUNK >= entry.size)
        offset += CHUNK
        if offset >= entry.size:
            return


class Known(Protocol):
    """Chunks deflated before, by what they depend on: their bytes, the
    bytes before them, and whether they end the file. Each chunk is known
    by where a zip written before holds it, as that zip's writer placed it,
    not by a copy of its bytes."""

    def key(self, primer: bytes, data: bytes, last: bool) -> Optional[str]:
        """The chunk's key; None for one not kept track of."""

    def get(self, key: str) -> Optional[bytes]:
        """The chunk deflated before, checked; None when not known."""

    def placed(self, key: str, deflated: bytes, offset: int, digest: Optional[bytes] = None) -> None:
        """The chunk, deflated as `deflated` (whose sha256 is `digest`, when
        given), lies at `offset` in the zip being written."""


class Written(NamedTuple):
    """A file's data as a zip holds it after its local header: `length`
    bytes with this sha256, from `offset` in that zip, stored or deflated,
    and the CRC-32 of the file."""
    length: int
    digest: bytes
    compress_type: int
    crc: int
    offset: int


class Earlier(Protocol):
    """An earlier zip of the same folder, and what its entries are: an
    entry whose file is the same is copied from it, its bytes checked."""
    path: str

    def find(self, entry: Entry) -> Optional[Written]: ...

    def record(self, entry: Entry, written: Written, copied: bool) -> None: ...


def deflate(piece: Piece, known: Optional[Known] = None) -> Optional[Chunk]:
    """A chunk of a file read and deflated, primed with the bytes before it
    in the file; taken from `known` when deflated before."""
    entry = piece.entry
    if entry.path is None:
        return None
    length = min(CHUNK, entry.size - piece.offset)
    start = max(0, piece.offset - _DICTIONARY)
    wanted = piece.offset + length - start
    with open(entry.path, "rb") as file:
        if start:
            file.seek(start)
        # One byte more at the end tells a file that has grown since it was listed.
        data = file.read(wanted + piece.last)
    if len(data) != wanted:
        raise PackageError(messages.ZIP_FILE_CHANGED.format(path=entry.path))
    dictionary, data = data[:piece.offset - start], data[piece.offset - start:]
    name = known.key(dictionary, data, piece.last) if known is not None else None
    deflated = known.get(name) if known is not None and name is not None else None
    if deflated is not None:
        return Chunk(data, deflated, dictionary, name)
    if dictionary:
        compressor = zlib.compressobj(LEVEL, zlib.DEFLATED, -zlib.MAX_WBITS, zdict=dictionary)
    else:
        compressor = zlib.compressobj(LEVEL, zlib.DEFLATED, -zlib.MAX_WBITS)
    # A sync flush ends the chunk on a byte boundary, without ending the stream.
    deflated = compressor.compress(data) + compressor.flush(zlib.Z_FINISH if piece.last else zlib.Z_SYNC_FLUSH)
    return Chunk(data, deflated, dictionary, name, hashlib.sha256(deflated).digest() if name is not None else None)


def deflate_all(batch: List[Piece], known: Optional[Known] = None) -> List[Made]:
    """The work of one thread at a time: a batch of pieces."""
    return [deflate(piece, known) for piece in batch]


def whole_files(batch: List[Piece], hashed: bool = False) -> List[Made]:
    """The work of one process at a time: a batch of files of one chunk,
    each entry's data hashed there when `hashed` (sparing the zip's
    writing thread, which all the entries pass)."""
    return [as_whole(deflate(piece), hashed) for piece in batch]


def _is_whole(batch: List[Piece]) -> bool:
    """Whether each piece of the batch is a whole file (or a folder)."""
    return all(piece.last and not piece.offset for piece in batch)


def _batches(listed: List[Entry]) -> Iterator[List[Piece]]:
    """The pieces in order, in batches of about CHUNK bytes: one chunk of a
    large file, or many small files, so that each task is worth a thread."""
    batch: List[Piece] = []
    size = 0
    for entry in listed:
        for piece in pieces(entry):
            length = min(CHUNK, entry.size - piece.offset)
            if batch and (size + length > CHUNK or len(batch) >= _BATCH):
                yield batch
                batch, size = [], 0
            batch.append(piece)
            size += length
    if batch:
        yield batch


def _work(listed: List[Entry], pool: concurrent.futures.ThreadPoolExecutor, window: int,
          known: Optional[Known] = None, processes: Optional[concurrent.futures.ProcessPoolExecutor] = None) \
        -> Generator[Tuple[Piece, Made], None, None]:
    """Each piece in order with its chunk read and deflated, by the pool
    (batches of files of one chunk by `processes`, when given), at most
    `window` batches ahead of the one given out."""
    pending: Deque[Tuple[List[Piece], "concurrent.futures.Future[List[Made]]"]] = collections.deque()
    try:
        for batch in _batches(listed):
            while len(pending) >= window:
                yield from _done(*pending.popleft())
            if processes is not None and _is_whole(batch):
                future: "concurrent.futures.Future[List[Made]]" = _submit(
                    processes, functools.partial(whole_files, hashed=known is not None), batch)
            else:
                future = pool.submit(functools.partial(deflate_all, known=known), batch)
            pending.append((batch, future))
        while pending:
            yield from _done(*pending.popleft())
    finally:
        # Stopped early: what has not begun is not done.
        for _, future in pending:
            future.cancel()


def _submit(processes: concurrent.futures.ProcessPoolExecutor, work: Callable[[List[Piece]], List[Made]],
            batch: List[Piece]) -> "concurrent.futures.Future[List[Made]]":
    """A batch handed to the processes, which may have ended already."""
    try:
        return processes.submit(work, batch)
    except concurrent.futures.process.BrokenProcessPool:
        raise PackageError(messages.ZIP_WORKER_ENDED) from None


def _done(batch: List[Piece], future: "concurrent.futures.Future[List[Made]]") -> Iterator[Tuple[Piece, Made]]:
    try:
        return zip(batch, future.result())
    except concurrent.futures.process.BrokenProcessPool:
        raise PackageError(messages.ZIP_WORKER_ENDED) from None


class _Writer:
    """Writes entries one after the other, then the central directory."""

    def __init__(self, output: BinaryIO, date_time: Tuple[int, int, int, int, int, int],
                 earlier: Optional[Earlier] = None,
                 hasher: Optional[concurrent.futures.Executor] = None, known: Optional[Known] = None,
                 trusted: bool = False):
        self.output = output
        # Whether the earlier zip is the one its record tells of: its
        # entries' data is then copied as it is, neither read here nor hashed.
        self.trusted = trusted
        self.known = known
        self.position = 0
        self.date_time = date_time
        self.written: List[zipfile.ZipInfo] = []
        self.earlier = earlier
        # The sha256 of the entry's data, when an earlier zip is kept track
        # of: worked out by `hasher`'s one thread while the data is written.
        self.data_digest: Optional["hashlib._Hash"] = None
        self.hasher = hasher
        self.hashing: Deque["concurrent.futures.Future[None]"] = collections.deque()
        # A range of the earlier zip, open as `_source`, still to be copied
        # to its place in the output: its offset, its length, that place.
        # Copied at once when the next bytes are written, so that the
        # entries that follow each other in both zips are one copy.
        self._later: Optional[List[int]] = None
        self._source: Optional[BinaryIO] = None

    def write(self, data: bytes) -> None:
        if self._later is not None:
            self._copy_now()
        self.output.write(data)
        self.position += len(data)

    def write_data(self, data: bytes) -> None:
        self.write(data)
        self.hash_data(data)

    def hash_data(self, data: bytes) -> None:
        """Adds data of the entry to its sha256, when one is worked out."""
        if self.data_digest is None:
            return
        if self.hasher is None or (not self.hashing and len(data) < _HASHED_HERE):
            # Small data is hashed sooner than handed over.
            self.data_digest.update(data)
            return
        self.hashing.append(self.hasher.submit(self.data_digest.update, data))
        if len(self.hashing) > _AHEAD:
            self.hashing.popleft().result()

    def data_hashed(self) -> bytes:
        """The sha256 of the entry's data written so far."""
        while self.hashing:
            self.hashing.popleft().result()
        assert self.data_digest is not None
        return self.data_digest.digest()

    def begin(self, entry: Entry) -> zipfile.ZipInfo:
        """The entry's ZipInfo, at the place its header goes."""
        if self.earlier is not None and entry.path is not None:
            self.data_digest = hashlib.sha256()
        return self.info(entry)

    def end(self, entry: Entry, info: zipfile.ZipInfo, header: bytes, copied: bool = False,
            digest: Optional[bytes] = None) -> None:
        """The entry is written, its data's sha256 `digest` when given; an
        earlier zip's record is told what it is."""
        self.written.append(info)
        if self.data_digest is not None and self.earlier is not None:
            offset = info.header_offset + len(header)
            self.earlier.record(entry, Written(self.position - offset, digest or self.data_hashed(),
                                               info.compress_type, info.CRC, offset), copied)
        self.data_digest = None

    def copy_earlier(self, entry: Entry, written: Written, source: BinaryIO) -> bool:
        """The entry with its data copied from the earlier zip open as
        `source`, when that data has its sha256; False, with nothing
        written, otherwise."""
        info = self.begin(entry)
        header = self.header(info, written.compress_type, written.crc, written.length)
        start = self.position
        if self.trusted:
            at = written.offset - len(header)
            if isinstance(self.output, _Compared):
                self.write(header)
                self.output.pass_over(written.offset, written.length)
                self.position += written.length
            elif at >= 0 and _bytes_at(source, at, len(header)) == header:
                # The earlier zip holds this very header before the data: copied with it.
                self._copy_later(source, at, len(header) + written.length)
            else:
                self.write(header)
                self._copy_later(source, written.offset, written.length)
            self.end(entry, info, header, copied=True, digest=written.digest)
            return True
        source.seek(written.offset)
        self.write(header)
        # Compared with the earlier zip at the very place it is read from,
        # the data is only hashed, not read a second time.
        passed_over = isinstance(self.output, _Compared) and self.output.passes_over(written.offset, written.length)
        left = written.length
        while left:
            data = source.read(min(left, CHUNK))
            if not data:
                break
            if passed_over:
                self.position += len(data)
                self.hash_data(data)
            else:
                self.write_data(data)
            left -= len(data)
        if self.data_hashed() != written.digest or left:
            self.output.seek(start)
            self.output.truncate()
            self.position = start
            self.data_digest = None
            return False
        self.end(entry, info, header, copied=True)
        return True

    def _copy_later(self, source: BinaryIO, offset: int, length: int) -> None:
        """Copies `length` bytes of `source` from `offset` to where the output
        is now, with the range before it when that ends where this starts in
        both."""
        later = self._later
        if later is not None and later[0] + later[1] == offset and later[2] + later[1] == self.position:
            later[1] += length
        else:
            self._copy_now()
            self._later, self._source = [offset, length, self.position], source
        self.position += length

    def _copy_now(self) -> None:
        """Copies the range still to be copied (_copy_later): by the file
        system where it can (copy_file_range), else read and written,
        unhashed."""
        if self._later is None or self._source is None:
            return
        (offset, length, where), source = self._later, self._source
        self._later = None
        self.output.flush()
        left = length
        copy = getattr(os, "copy_file_range", None)
        while left and copy is not None:
            try:
                done = copy(source.fileno(), self.output.fileno(), left, offset + length - left, where + length - left)
            except OSError:
                break
            if not done:
                break
            left -= done
        self.output.seek(where + length - left)
        if left:
            source.seek(offset + length - left)
        while left:
            data = source.read(min(left, CHUNK))
            if not data:
                # Shorter than when it was found to be the zip its record tells of.
                raise PackageError(messages.ZIP_EARLIER_CHANGED.format(path=getattr(source, "name", "")))
            self.output.write(data)
            left -= len(data)

    def info(self, entry: Entry) -> zipfile.ZipInfo:
        info = zipfile.ZipInfo(entry.name, self.date_time)
        info.create_system = _UNIX
        info.flag_bits |= _UTF8_NAMES
        if entry.path is None:
            info.external_attr = (_FOLDER_MODE << 16) | _DIRECTORY_ATTRIBUTE
        else:
            info.external_attr = _FILE_MODE << 16
        info.file_size = entry.size
        info.compress_type = zipfile.ZIP_STORED
        info.CRC = info.compress_size = 0
        info.header_offset = self.position
        return info

    def header(self, info: zipfile.ZipInfo, compress_type: int, crc: int, compressed: int) -> bytes:
        info.compress_type = compress_type
        info.CRC = crc
        info.compress_size = compressed
        version = _DEFLATE_VERSION if compress_type == zipfile.ZIP_DEFLATED else _STORE_VERSION
        info.extract_version = info.create_version = version
        # ZIP64 decided by the file's size, so that the header has one length
        # before and after the data; the data is never larger than the file.
        return info.FileHeader(info.file_size > _ZIP64_LIMIT)

    def whole(self, entry: Entry, whole: Optional[Whole]) -> None:
        """An entry whose bytes are all at hand: the header, then the bytes
        as deflate made them, or as they are where that is not smaller."""
        info = self.begin(entry)
        if whole is None:
            header = self.header(info, zipfile.ZIP_STORED, 0, 0)
            self.write(header)
        else:
            kind = zipfile.ZIP_DEFLATED if whole.deflated else zipfile.ZIP_STORED
            header = self.header(info, kind, whole.crc, len(whole.data))
            self.write(header)
            if whole.digest is None:
                self.write_data(whole.data)
            else:
                self.write(whole.data)
        self.end(entry, info, header, digest=whole.digest if whole is not None else None)

    def large(self, entry: Entry, chunks: Iterator[Chunk]) -> Iterator[int]:
        """An entry of many chunks: the header, then each deflated chunk as
        it comes (telling the bytes done), and the header again with the
        sizes; stored as it is unless deflate made it smaller."""
        info = self.begin(entry)
        self.write(self.header(info, zipfile.ZIP_STORED, 0, 0))
        start = self.position
        crc = 0
        before = b""
        for chunk in chunks:
            # Inflating a chunk looks back into the one before as it was
            # written; deflate looked back into what was read for it.
            if chunk.primer != before[len(before) - len(chunk.primer):]:
                raise PackageError(messages.ZIP_FILE_CHANGED.format(path=entry.path))
            before = chunk.data
            if chunk.known is not None and self.known is not None:
                # Told at once, not held: should the file end stored, the
                # place no longer holds these bytes, which its reader checks.
                self.known.placed(chunk.known, chunk.deflated, self.position, chunk.digest)
            self.write_data(chunk.deflated)
            crc = zlib.crc32(chunk.data, crc)
            yield len(chunk.data)
        if self.position - start < entry.size:
            header = self.header(info, zipfile.ZIP_DEFLATED, crc, self.position - start)
        else:
            self.output.seek(start)
            self.output.truncate()
            self.position = start
            if self.data_digest is not None:
                self.data_hashed()
                self.data_digest = hashlib.sha256()
            self.copy(entry, crc)
            header = self.header(info, zipfile.ZIP_STORED, crc, entry.size)
        self.output.seek(info.header_offset)
        self.output.write(header)
        self.output.seek(self.position)
        self.end(entry, info, header)

    def copy(self, entry: Entry, crc: int) -> None:
        """Writes the file as it is, as it was when deflated."""
        assert entry.path is not None
        copied = 0
        with open(entry.path, "rb") as file:
            for data in iter(lambda: file.read(CHUNK), b""):
                self.write_data(data)
                copied = zlib.crc32(data, copied)
        if copied != crc:
            raise PackageError(messages.ZIP_FILE_CHANGED.format(path=entry.path))

    def finish(self) -> None:
        start = self.position
        for info in self.written:
            self.write(_central_record(info))
        end = self.position
        count, size = len(self.written), end - start
        if count >= _COUNT_LIMIT or start > _ZIP64_LIMIT or size > _ZIP64_LIMIT:
            self.write(_END64.pack(b"PK\x06\x06", _END64.size - 12, _ZIP64_VERSION, _ZIP64_VERSION,
                                   0, 0, count, count, size, start))
            self.write(_LOCATOR64.pack(b"PK\x06\x07", 0, end, 1))
            count, size, start = min(count, _COUNT_LIMIT), min(size, 0xFFFFFFFF), min(start, 0xFFFFFFFF)
        self.write(_END.pack(b"PK\x05\x06", 0, 0, count, count, size, start, 0))


def _bytes_at(source: BinaryIO, offset: int, length: int) -> bytes:
    if hasattr(os, "pread"):
        return os.pread(source.fileno(), length, offset)
    source.seek(offset)
    return source.read(length)


def _central_record(info: zipfile.ZipInfo) -> bytes:
    """The entry's record in the central directory, with a ZIP64 field for
    the sizes and the offset that need one, as zipfile writes them."""
    dt = info.date_time
    dosdate = (dt[0] - 1980) << 9 | dt[1] << 5 | dt[2]
    dostime = dt[3] << 11 | dt[4] << 5 | (dt[5] // 2)
    large = []
    file_size, compress_size, offset = info.file_size, info.compress_size, info.header_offset
    if file_size > _ZIP64_LIMIT or compress_size > _ZIP64_LIMIT:
        large += [file_size, compress_size]
        file_size = compress_size = 0xFFFFFFFF
    if offset > _ZIP64_LIMIT:
        large.append(offset)
        offset = 0xFFFFFFFF
    extra = struct.pack(f"<HH{len(large)}Q", 1, 8 * len(large), *large) if large else b""
    version = max(info.extract_version, _ZIP64_VERSION if large else 0)
    name = info.filename.encode("utf-8")
    return _CENTRAL.pack(b"PK\x01\x02", version, info.create_system, version, 0, info.flag_bits,
                         info.compress_type, dostime, dosdate, info.CRC, compress_size, file_size,
                         len(name), len(extra), 0, 0, 0, info.external_attr, offset) + name + extra


def _until_last(first: Made, work: Iterator[Tuple[Piece, Made]]) -> Iterator[Chunk]:
    """The chunks of one file: the first, then those that follow in `work`
    up to its last."""
    assert isinstance(first, Chunk)
    yield first
    for piece, chunk in work:
        assert isinstance(chunk, Chunk)
        yield chunk
        if piece.last:
            return


def write_zip(folder: Path, zip_path: Path, root: str, date_time: Tuple[int, int, int, int, int, int],
              listing: Optional[names.Listing] = None, workers: Optional[int] = None,
              progress: Callable[[int, int], None] = lambda done, total: None, known: Optional[Known] = None,
              earlier: Optional[Earlier] = None, hasher: Optional[concurrent.futures.Executor] = None) -> None:
    """Writes `folder` into a new zip at `zip_path`, under the name `root`,
    deflating with `workers` threads (one for each processor by default),
    or taking the chunks `known` has, or the entries `earlier` has;
    `progress` is told the bytes done and the total as it goes. The
    entries' data is hashed for `earlier` by `hasher`, one thread (one of
    its own when not given), while it is written."""
    listed = entries(folder, root, listing)
    workers = min(workers or processors(), _MOST_AHEAD)
    source = _open_earlier(earlier)
    trusts = getattr(earlier, "trusts", None)
    trusted = source is not None and trusts is not None and trusts(os.fstat(source.fileno()))
    found = {} if source is None or earlier is None else {
        entry.name: written for entry in listed for written in [earlier.find(entry)] if written is not None}
    small = sum(entry.path is not None and entry.size <= CHUNK and entry.name not in found for entry in listed)
    try:
        with concurrent.futures.ThreadPoolExecutor(workers) as pool, \
                (contextlib.nullcontext(hasher) if hasher is not None
                 else concurrent.futures.ThreadPoolExecutor(1)) as hashing, \
                batches.processes(workers, small) or contextlib.nullcontext() as processes:
            def write(output: BinaryIO, told: Optional[Earlier]) -> None:
                _write_entries(_Writer(output, date_time, told, hashing, known, trusted), listed, found, source, pool,
                               min(_AHEAD * workers, _MOST_AHEAD), known, progress, processes)

            # An earlier zip that lies elsewhere (in_place false) lends its
            # entries, but is never kept whole: the two would share storage.
            if (source is not None and earlier is not None and getattr(earlier, "in_place", True)
                    and all(entry.path is None or entry.name in found for entry in listed)
                    and _kept_whole(earlier, source, zip_path, write)):
                return
            with open(zip_path, "xb", buffering=_BUFFER) as output:
                write(output, earlier)
    finally:
        if source is not None:
            source.close()


def _write_entries(writer: "_Writer", listed: List[Entry], found: Dict[str, Written], source: Optional[BinaryIO],
                   pool: concurrent.futures.ThreadPoolExecutor, window: int, known: Optional[Known],
                   progress: Callable[[int, int], None],
                   processes: Optional[concurrent.futures.ProcessPoolExecutor] = None) -> None:
    """Each entry, copied from the earlier zip where it is found there, else
    read and deflated by the pool (files of one chunk by `processes`, when
    given); then the central directory."""
    total = sum(entry.size for entry in listed)
    done = 0
    work = _work([entry for entry in listed if entry.name not in found], pool, window, known, processes)
    try:
        for entry in listed:
            written = found.get(entry.name)
            if written is None:
                piece, chunk = next(work)
                assert piece.entry == entry
            elif source is not None and writer.copy_earlier(entry, written, source):
                done += entry.size
                progress(done, total)
                continue
            else:
                # Not as the earlier zip had it: made here, on its own.
                piece = next(pieces(entry))
                chunk = deflate(piece, known)
            if piece.last:
                writer.whole(entry, chunk if not isinstance(chunk, Chunk) else as_whole(chunk))
                done += entry.size
            else:
                rest = ((piece, deflate(piece, known)) for piece in itertools.islice(pieces(entry), 1, None))
                for count in writer.large(entry, _until_last(chunk, work if written is None else rest)):
                    done += count
                    progress(done, total)
            progress(done, total)
    finally:
        work.close()
    writer.finish()


class _DiffersError(Exception):
    """What would be written is not what the earlier zip holds there."""


class _Compared:
    """Stands for the new zip: each write is checked against the earlier
    zip's bytes at the same place."""

    def __init__(self, compared: BinaryIO):
        self.compared = compared

    def write(self, data: bytes) -> int:
        if self.compared.read(len(data)) != data:
            raise _DiffersError()
        return len(data)

    def passes_over(self, offset: int, length: int) -> bool:
        """Whether the next `length` bytes are the earlier zip's from
        `offset`, the place compared next: then they are passed over, and
        the same, unread. Not data shorter than the buffer: compared in it,
        it costs no read of its own."""
        if length < _BUFFER or self.compared.tell() != offset:
            return False
        self.compared.seek(offset + length)
        return True

    def pass_over(self, offset: int, length: int) -> None:
        """The next `length` bytes are the earlier zip's from `offset`, the
        place compared next: passed over, unread."""
        if self.compared.tell() != offset:
            raise _DiffersError()
        self.compared.seek(offset + length)

    def seek(self, *_: int) -> int:
        raise _DiffersError()

    def truncate(self, *_: int) -> int:
        raise _DiffersError()


class _Kept:
    """The earlier zip's record, told what a comparing pass found only once
    the earlier zip is taken whole."""

    def __init__(self, earlier: Earlier):
        self.earlier = earlier
        self.path = earlier.path
        self.told: List[Tuple[Entry, Written, bool]] = []

    def find(self, entry: Entry) -> Optional[Written]:
        return self.earlier.find(entry)

    def record(self, entry: Entry, written: Written, copied: bool) -> None:
        self.told.append((entry, written, copied))


def _kept_whole(earlier: Earlier, source: BinaryIO, zip_path: Path,
                write: Callable[[BinaryIO, Optional[Earlier]], None]) -> bool:
    """When the new zip would be the earlier one, byte for byte (each entry
    copied from it to where it lies in it, the data checked by its hash as
    ever), the earlier zip is linked at `zip_path` instead of written again;
    it is removed when the new one takes its place. Not when anything else
    shares it (another link)."""
    if os.fstat(source.fileno()).st_nlink != 1:
        return False
    kept = _Kept(earlier)
    try:
        with open_zip(earlier.path) as compared:
            write(typing.cast(BinaryIO, _Compared(compared)), kept)
            if compared.read(1):
                return False
            os.link(earlier.path, zip_path)
    except (_DiffersError, OSError):
        return False
    for told in kept.told:
        earlier.record(*told)
    return True


def _open_earlier(earlier: Optional[Earlier]) -> Optional[BinaryIO]:
    """The earlier zip, open for reading; None when there is none to read."""
    if earlier is None:
        return None
    try:
        return open_zip(earlier.path)
    except OSError:
        return None


def open_zip(path: Union[str, bytes, Path]) -> BinaryIO:
    """A zip made earlier, open for reading: OSError when what lies at
    its place is not a file (a named pipe, a device, a folder, or a link to
    one), whose reading could wait, or go on, for ever."""
    descriptor = os.open(path, os.O_RDONLY | getattr(os, "O_BINARY", 0) | getattr(os, "O_NONBLOCK", 0))
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL), os.fsdecode(path))
        return os.fdopen(descriptor, "rb", buffering=_BUFFER)
    except BaseException:
        os.close(descriptor)
        raise
