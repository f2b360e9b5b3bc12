#!/usr/bin/env python3
"""Tests of the packaging command on large apps: the zip writer (the same
bytes whatever the number of threads, each entry stored or deflated by its
own bytes, files of many chunks), memory that stays flat with a large file,
ZIP64 for more than 65,535 entries, checked by zipfile, unzip and 7z, and
the progress of the long steps, on a terminal, in a log, and with --quiet."""
import concurrent.futures
import contextlib
import errno
import fcntl
import hashlib
import io
import multiprocessing
import multiprocessing.synchronize
import os
import pty
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from unittest import mock
import zipfile
import zlib
from pathlib import Path


import fixtures
from fixtures import DEMO, SCRIPT, SOURCE, TIMEOUT, PackageTest
from velmaro_package import batches, report
from velmaro_package.archive import zip_writer

DATE = (2023, 11, 14, 22, 12, 0)
CHUNK = zip_writer.CHUNK


def text_bytes(count, seed):
    """Bytes that deflate makes smaller, as source and data files are."""
    words = [b"import", b"def", b"return", b"self", b"value", b"\n    ", b"(", b")", b":", b"name", b"# the"]
    chooser = random.Random(seed)
    data = bytearray()
    while len(data) < count:
        data += chooser.choice(words) + b" "
    return bytes(data[:count])


def noise(count, seed):
    """Bytes that deflate cannot make smaller, as in compressed files."""
    return random.Random(seed).randbytes(count)


def write_tree(folder, files):
    for path, data in files.items():
        target = folder / path
        target.parent.mkdir(parents=True, exist_ok=True)
        if data is None:
            target.mkdir()
        else:
            target.write_bytes(data)
    return folder


# path: bytes, or None for an empty folder
TREE = {
    "app/__main__.py": text_bytes(5000, 1),
    "app/empty.txt": b"",
    "app/one.txt": b"x",
    "app/static/logo.png": noise(3000, 2),
    "app/static/empty": None,
    "lib/model.bin": text_bytes(CHUNK, 3) + noise(CHUNK, 4) + text_bytes(CHUNK // 2, 5),
    "lib/exact.dll": text_bytes(CHUNK, 6),
    "lib/one-more.dll": text_bytes(CHUNK + 1, 7),
    "lib/weights.npz": noise(2 * CHUNK + 17, 8),
    "lib/zeros.bin": bytes(3 * CHUNK),
}


class Writer(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="zip-test-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.folder = write_tree(self.scratch / "tree", TREE)

    def write(self, name, workers):
        path = self.scratch / name
        zip_writer.write_zip(self.folder, path, "My App", DATE, workers=workers)
        return path

    def test_same_bytes_for_any_number_of_workers(self):
        zips = {workers: self.write(f"{workers}.zip", workers).read_bytes() for workers in (1, 2, 3, 8)}
        with fixtures.with_processes(self):
            zips.update({f"{workers} processes": self.write(f"{workers}-processes.zip", workers).read_bytes()
                         for workers in (2, 8)})
        self.assertEqual(len(set(zips.values())), 1, "the zip depends on the number of threads or processes")
        with zipfile.ZipFile(self.scratch / "1.zip") as made:
            self.assertIsNone(made.testzip())
            infos = made.infolist()
            self.assertEqual([info.filename for info in infos], sorted(info.filename for info in infos))
            files = {info.filename[len("My App/"):]: made.read(info) for info in infos if not info.is_dir()}
            folders = sorted(info.filename for info in infos if info.is_dir())
        self.assertEqual(files, {path: data for path, data in TREE.items() if data is not None})
        self.assertEqual(folders, ["My App/", "My App/app/", "My App/app/static/", "My App/app/static/empty/",
                                   "My App/lib/"])
        checked = subprocess.run(["unzip", "-t", str(self.scratch / "1.zip")], capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_threads_where_processes_cannot_be_had(self):
        """Where the system has no semaphores for processes (a container
        without /dev/shm), the threads deflate everything: the same zip."""
        alone = self.write("alone.zip", 1).read_bytes()
        unable = OSError(errno.ENOSYS, "Function not implemented")
        with mock.patch.object(batches, "PROCESSES_FROM", 0), \
                mock.patch.object(multiprocessing.synchronize.SemLock, "__init__", side_effect=unable):
            self.assertEqual(self.write("threads.zip", 4).read_bytes(), alone)

    def test_each_entry_stored_or_deflated_by_its_own_bytes(self):
        with zipfile.ZipFile(self.write("made.zip", 2)) as made:
            kinds = {info.filename[len("My App/"):]: info.compress_type for info in made.infolist()
                     if not info.is_dir()}
            smaller = all(info.compress_size < info.file_size for info in made.infolist()
                          if info.compress_type == zipfile.ZIP_DEFLATED)
        stored, deflated = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED
        self.assertEqual(kinds, {
            "app/__main__.py": deflated, "app/empty.txt": stored, "app/one.txt": stored,
            "app/static/logo.png": stored, "lib/model.bin": deflated, "lib/exact.dll": deflated,
            "lib/one-more.dll": deflated, "lib/weights.npz": stored, "lib/zeros.bin": deflated})
        self.assertTrue(smaller)

    def test_chunks_make_one_stream(self):
        """A file of many chunks inflates as one deflate stream."""
        with zipfile.ZipFile(self.write("made.zip", 2)) as made:
            info = made.getinfo("My App/lib/model.bin")
            with open(self.scratch / "made.zip", "rb") as raw:
                raw.seek(info.header_offset + 26)
                name_length, extra_length = zip_writer.struct.unpack("<HH", raw.read(4))
                raw.seek(name_length + extra_length, 1)
                data = raw.read(info.compress_size)
        inflater = zlib.decompressobj(-zlib.MAX_WBITS)
        self.assertEqual(inflater.decompress(data), TREE["lib/model.bin"])
        self.assertTrue(inflater.eof and not inflater.unused_data)

    def test_a_file_changed_while_zipped_is_refused(self):
        """A file that changes while its chunks are read gives an error, not
        a zip whose entry does not inflate, or holds other bytes than the
        folder. One thread reads the chunks in order; the file changes just
        before the chunk at `offset` is read."""
        def rewrite(path):
            path.write_bytes(text_bytes(path.stat().st_size, 99))

        def grow(path):
            with open(path, "ab") as file:
                file.write(b"more")

        def shrink(path):
            os.truncate(path, path.stat().st_size - 1)

        cases = [("lib/model.bin", CHUNK, rewrite, 1), ("lib/model.bin", 2 * CHUNK, grow, 1),
                 ("app/__main__.py", 0, grow, 1), ("lib/model.bin", 2 * CHUNK, shrink, 1),
                 # Deflated in a process: the error comes back from it.
                 ("app/__main__.py", 0, grow, 4), ("app/static/logo.png", 0, shrink, 4)]
        for relative, offset, change, workers in cases:
            with self.subTest(path=relative, change=change.__name__, offset=offset, workers=workers), \
                    fixtures.with_processes(self) if workers > 1 else contextlib.nullcontext():
                path = self.folder / relative
                path.write_bytes(TREE[relative])
                deflate = zip_writer.deflate

                def changing(piece, *rest):
                    if piece.entry.path == str(path) and piece.offset == offset:
                        change(path)
                    return deflate(piece, *rest)

                made = self.scratch / "changed.zip"
                made.unlink(missing_ok=True)
                with mock.patch.object(zip_writer, "deflate", changing), \
                        self.assertRaisesRegex(zip_writer.PackageError, "changed while it was being zipped"):
                    zip_writer.write_zip(self.folder, made, "My App", DATE, workers=workers)

    def test_a_deflating_process_that_ends(self):
        """A process that ends before it gives back its work (killed, out of
        memory) stops the zip with one line, and the processes are ended."""
        parent, deflate = os.getpid(), zip_writer.deflate

        def ending(piece, *rest):
            if os.getpid() != parent:
                os._exit(9)
            return deflate(piece, *rest)

        made = self.scratch / "ended.zip"
        with fixtures.with_processes(self), mock.patch.object(zip_writer, "deflate", ending), \
                self.assertRaisesRegex(zip_writer.PackageError, "^zipping stopped: a process deflating the files "):
            zip_writer.write_zip(self.folder, made, "My App", DATE, workers=3)
        self.assertEqual(multiprocessing.active_children(), [])

    def test_deflating_processes_ended_before_work_is_handed_out(self):
        """The processes end (killed, out of memory) before the zip hands
        them work: the zip stops with the same one line."""
        pool = batches.processes

        def broken(workers, items):
            started = pool(workers, items)
            for child in multiprocessing.active_children():
                os.kill(child.pid, signal.SIGKILL)
            with contextlib.suppress(concurrent.futures.process.BrokenProcessPool):
                while True:
                    started.submit(int).result()
            return started

        made = self.scratch / "broken.zip"
        with mock.patch.multiple(batches, PROCESSES_FROM=0, processes=broken), \
                self.assertRaisesRegex(zip_writer.PackageError, "^zipping stopped: a process deflating the files "):
            zip_writer.write_zip(self.folder, made, "My App", DATE, workers=3)
        self.assertEqual(multiprocessing.active_children(), [])

    def test_an_earlier_zip_is_kept_only_as_each_byte_is_found(self):
        """A zip whose entries are all in the earlier one is that zip kept
        (linked), once each byte is compared with it or read from it at its
        own place. Here the earlier zip's record puts the large entry's data
        further on than the new zip has it, after bytes of another run: the
        zip is written anew, holding the data from where the record says."""
        folder = write_tree(self.scratch / "one", {"lib/weights.npz": noise(2 * CHUNK + 17, 8)})
        cold = self.scratch / "cold.zip"
        zip_writer.write_zip(folder, cold, "app", DATE)
        made = cold.read_bytes()
        with zipfile.ZipFile(cold) as read:
            info = read.getinfo("app/lib/weights.npz")
        start = info.header_offset + 30 + len(info.filename) + len(info.extra)
        data = made[start:start + info.compress_size]
        other = noise(4096, 9)

        class Earlier:
            def __init__(self, path, offset):
                self.path, self.offset = str(path), offset

            def find(self, entry):
                return zip_writer.Written(len(data), hashlib.sha256(data).digest(), info.compress_type, info.CRC,
                                       self.offset) if entry.path is not None else None

            def record(self, entry, written, copied):
                pass

        cases = [("as the record says", made, start, True),
                 ("other bytes where the new zip has the data", made[:start] + other + made[start:],
                  start + len(other), False)]
        for what, earlier_bytes, offset, kept in cases:
            with self.subTest(what):
                earlier = self.scratch / "earlier.zip"
                earlier.write_bytes(earlier_bytes)
                new = self.scratch / "new.zip"
                new.unlink(missing_ok=True)
                zip_writer.write_zip(folder, new, "app", DATE, earlier=Earlier(earlier, offset))
                self.assertEqual(new.read_bytes(), made)
                self.assertEqual(os.path.samefile(new, earlier), kept)

    def test_each_entry_recorded_as_its_data_lies_in_the_zip(self):
        """What the next run is told of each entry (its data's place, length,
        sha256, how it is stored, its CRC-32) is that entry's data as the zip
        holds it, whether the sha256 is worked out as the data is written (by
        threads) or where a small file is deflated (by processes)."""
        class Known:
            def key(self, primer, data, last):
                return None

            def get(self, key):
                return None

            def placed(self, key, deflated, offset):
                pass

        class Earlier:
            path = str(self.scratch / "none.zip")

            def __init__(self):
                self.told = {}

            def find(self, entry):
                return None

            def record(self, entry, written, copied):
                self.told[entry.name] = written

        for workers in (1, 4):
            with self.subTest(workers=workers), \
                    fixtures.with_processes(self) if workers > 1 else contextlib.nullcontext():
                made, earlier = self.scratch / f"recorded-{workers}.zip", Earlier()
                zip_writer.write_zip(self.folder, made, "My App", DATE, workers=workers, known=Known(),
                                  earlier=earlier)
                data = made.read_bytes()
                with zipfile.ZipFile(made) as read:
                    infos = {info.filename: info for info in read.infolist() if not info.is_dir()}
                self.assertEqual(set(earlier.told), set(infos))
                for name, written in earlier.told.items():
                    info = infos[name]
                    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
                    self.assertEqual((written.offset, written.length, written.compress_type, written.crc),
                                     (start, info.compress_size, info.compress_type, info.CRC), name)
                    self.assertEqual(written.digest, hashlib.sha256(data[start:start + written.length]).digest(),
                                     name)

    def test_zip64_end_record_from_65535_entries(self):
        """A count of 0xFFFF in the end record is where readers look for the
        ZIP64 one: it is written from 65,535 entries on, and every reader
        finds all the entries on either side of that count."""
        for count, zip64 in ((65534, False), (65535, True), (65536, True)):
            with self.subTest(entries=count):
                path = self.scratch / f"{count}.zip"
                with open(path, "wb") as output:
                    writer = zip_writer._Writer(output, DATE)
                    for index in range(count):
                        writer.whole(zip_writer.Entry(f"app/{index:05d}/", None, 0), None)
                    writer.finish()
                with zipfile.ZipFile(path) as made:
                    self.assertEqual(len(made.infolist()), count)
                    self.assertEqual(made.infolist()[-1].filename, f"app/{count - 1:05d}/")
                data = path.read_bytes()
                self.assertEqual(b"PK\x06\x06" in data[-200:], zip64)
                for tool in tools_that_test_zips():
                    checked = subprocess.run([*tool, str(path)], stdin=subprocess.DEVNULL, capture_output=True,
                                             text=True, timeout=TIMEOUT)
                    self.assertEqual(checked.returncode, 0, tool[0] + ": " + checked.stdout[-2000:])

    def test_memory_stays_flat_with_a_large_file(self):
        """The check and the zip of a 300 MiB file, in a process of their own:
        its peak memory stays far below the file's size, with a thread for
        each processor here and with as many as a machine of 96 processors
        would have."""
        big = self.folder / "lib" / "big.bin"
        with open(big, "wb") as file:
            for index in range(300):
                file.write(bytes(CHUNK) if index % 10 else noise(CHUNK, index))
        for workers in (None, 96):
            with self.subTest(workers=workers):
                made = self.scratch / f"big-{workers}.zip"
                probe = (
                    "import resource, sys\n"
                    f"sys.path.insert(0, {str(SOURCE)!r})\n"
                    "from pathlib import Path\n"
                    "from velmaro_package.archive import zip_writer\n"
                    "from velmaro_package.folder import leaks\n"
                    f"folder = Path({str(self.folder)!r})\n"
                    "leaks.check(folder, [leaks.Place('--out', '/srv/builds/out')])\n"
                    f"zip_writer.write_zip(folder, Path({str(made)!r}), 'app', (1980, 1, 1, 0, 0, 0), "
                    f"workers={workers})\n"
                    "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
                result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                                        timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stderr)
                peak_mib = int(result.stdout) / 1024
                self.assertLess(peak_mib, 150, f"peak memory {peak_mib:.0f} MiB for a 300 MiB file")
                with zipfile.ZipFile(made) as read:
                    self.assertEqual(read.getinfo("app/lib/big.bin").file_size, 300 * CHUNK)


def in_session(session):
    """The processes left in a session, by their ids."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # Its fields after the name in parentheses: state, parent, group, session.
                fields = stat.read().rpartition(")")[2].split()
        except (OSError, ValueError):
            continue
        if entry.isdigit() and int(fields[3]) == session:
            found.append(int(entry))
    return found


def tools_that_test_zips():
    tools = [["unzip", "-tq"]]
    if shutil.which("7z"):
        tools.append(["7z", "t"])
    return tools


class ManyEntries(PackageTest):
    def test_more_than_65535_entries(self):
        """An app of 70,000 files: the zip needs ZIP64, and zipfile, unzip
        and (where it is installed) 7z accept it."""
        app = self.scratch / "many" / "app"
        shutil.copytree(DEMO, app, ignore=shutil.ignore_patterns("__pycache__"))
        for group in range(70):
            folder = app / "data" / f"{group:02d}"
            folder.mkdir(parents=True)
            for index in range(1000):
                (folder / f"{index:03d}.json").write_bytes(b'{"n": %d}' % index)
        out = self.scratch / "out"
        result = self.package("--quiet", app=app, out=out)
        self.assertPackaged(result)
        zip_path = out / "app.zip"
        with zipfile.ZipFile(zip_path) as made:
            names = made.namelist()
            self.assertGreater(len(names), 70000)
            self.assertEqual(made.read("app/app/data/69/999.json"), b'{"n": 999}')
        with open(zip_path, "rb") as raw:
            raw.seek(-200, os.SEEK_END)
            self.assertIn(b"PK\x06\x06", raw.read(), "no ZIP64 end record")
        if not shutil.which("7z"):
            print("7z is not installed (Debian: p7zip-full): not checked with it", file=sys.stderr)
        for tool in tools_that_test_zips():
            with self.subTest(tool[0]):
                checked = subprocess.run([*tool, str(zip_path)], stdin=subprocess.DEVNULL, capture_output=True,
                                         text=True, timeout=TIMEOUT)
                self.assertEqual(checked.returncode, 0, checked.stdout[-2000:] + checked.stderr)


def seen(output):
    """The lines a terminal shows for the output: each carriage return goes
    back to the line's start, and what follows is written over it."""
    lines = []
    for line in output.split("\n"):
        cells = []
        position = 0
        for character in line:
            if character == "\r":
                position = 0
                continue
            cells[position:position + 1] = [character]
            position += 1
        lines.append("".join(cells).rstrip(" "))
    return lines


class Progress(PackageTest):
    """Each long step on standard error: a line updated in place on a
    terminal, one line as it ends in a log, nothing with --quiet."""

    def app_with_note(self):
        """An app whose run tells a note and a warning besides the steps."""
        app = self.scratch / "noted" / "app"
        shutil.copytree(DEMO, app, ignore=shutil.ignore_patterns("__pycache__"))
        outside = self.scratch / "outside.txt"
        outside.write_text("shared")
        os.symlink(outside, app / "shared.txt")
        (app / ("n" * 190 + ".txt")).write_text("long")
        return app

    def test_steps_in_a_log_and_with_quiet(self):
        app = self.app_with_note()
        logged = self.package("--wheels", str(self.wheels), app=app, out=self.scratch / "logged")
        self.assertPackaged(logged)
        self.assertEqual([line.split(":")[0] for line in logged.progress],
                         ["uv", "uv", "compiling", "checking", "zipping"])
        self.assertIn("note: --app", logged.stderr)
        self.assertIn("warning: ", logged.stderr)
        quiet = self.package("--quiet", "--wheels", str(self.wheels), app=app, out=self.scratch / "quiet")
        self.assertPackaged(quiet)
        self.assertEqual((quiet.progress, quiet.stderr), ([], ""))
        self.assertEqual(len(quiet.stdout.splitlines()), 1)
        failed = self.package("--quiet", "--wheels", str(self.wheels), app=app, out=self.scratch / "quiet")
        self.assertEqual(failed.returncode, 1)
        self.assertEqual((failed.stdout, failed.progress), ("", []))
        self.assertTrue(failed.stderr.startswith("package: ") and failed.stderr.count("\n") == 1, failed.stderr)

    def on_a_terminal(self, app, *args):
        """Runs the command with a terminal as its standard error; its
        status, standard output and what the terminal got."""
        command = [sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(app),
                   "--out", str(self.scratch / "out"), "--launcher", str(self.launcher()), *args]
        leader, follower = pty.openpty()
        try:
            # A cache of the test's own, as the fixtures give each run.
            run = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=follower,
                                   env=dict(os.environ, XDG_CACHE_HOME=str(self.cache_home()),
                                            **fixtures.uv_environment()))
            os.close(follower)
            shown = b""
            while True:
                try:
                    data = os.read(leader, 65536)
                except OSError:  # the terminal's other end closed
                    break
                if not data:
                    break
                shown += data
            stdout, _ = run.communicate(timeout=TIMEOUT)
        finally:
            os.close(leader)
        return run.returncode, stdout.decode(), shown.decode().replace("\r\n", "\n")

    def large_app(self):
        """An app that takes a while to zip, with enough small files for
        processes to deflate them."""
        app = self.scratch / "large" / "app"
        shutil.copytree(DEMO, app, ignore=shutil.ignore_patterns("__pycache__"))
        (app / "pages").mkdir()
        for index in range(batches.PROCESSES_FROM + 100):
            (app / "pages" / f"{index:04d}.html").write_bytes(text_bytes(2000, index))
        # Written a piece at a time: the memory test's probe, started from
        # this process, counts this process's peak as its own.
        with open(app / "weights.npz", "wb") as weights:
            for index in range(100):
                weights.write(noise(CHUNK, index))
        return app

    def test_ctrl_c_while_zipping(self):
        """Ctrl+C (to the run's whole group) while the files are deflated:
        one line, OUT as it was, and no deflating process left, nor a word
        of theirs."""
        out = self.scratch / "out"
        out.mkdir()
        (out / "kept.txt").write_text("kept")
        before = fixtures.snapshot(out)
        run = subprocess.Popen([sys.executable, str(SCRIPT), "--python", str(self.embed), "--app",
                                str(self.large_app()), "--out", str(out), "--launcher", str(self.launcher())],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
        assert run.stderr is not None
        said = b""
        while b"\nchecking: " not in b"\n" + said:
            line = run.stderr.readline()
            self.assertTrue(line, said)
            said += line
        os.killpg(run.pid, signal.SIGINT)
        stdout, stderr = run.communicate(timeout=TIMEOUT)
        self.assertEqual((run.returncode, stdout, stderr.decode()),
                         (1, b"", f"package: interrupted; nothing was changed in {out}\n"))
        self.assertEqual(fixtures.snapshot(out), before)
        self.assertEqual(in_session(run.pid), [])

    def test_ctrl_c_leaves_idle_processes_quiet(self):
        """Ctrl+C reaches every process of the run's group: workers that
        wait for work leave it to the run, and say nothing of it."""
        probe = (
            "import os, signal, sys, time\n"
            f"sys.path.insert(0, {str(SOURCE)!r})\n"
            "from velmaro_package import batches\n"
            "from velmaro_package.folder import staging\n"
            "staging.interrupt_on_signals()\n"
            "pool = batches.processes(4, batches.PROCESSES_FROM)\n"
            "pool.submit(int).result()\n"
            "try:\n"
            "    os.killpg(0, signal.SIGINT)\n"
            "    time.sleep(5)\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted', file=sys.stderr)\n"
            "pool.shutdown()\n")
        result = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=TIMEOUT,
                                start_new_session=True)
        self.assertEqual((result.returncode, result.stderr), (0, "interrupted\n"))

    def probe(self, probe):
        """Runs `probe` in a session of its own, given a short time: a probe
        that hangs fails, and leaves no process of it behind."""
        run = subprocess.Popen([sys.executable, "-c", f"import sys\nsys.path.insert(0, {str(SOURCE)!r})\n" + probe],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
        try:
            stdout, stderr = run.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            run.communicate()
            self.fail("the probe hung")
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGKILL)
        return run.returncode, stdout, stderr

    def test_ctrl_c_while_a_worker_is_forked(self):
        """Ctrl+C that reaches a worker as it is forked, before it has set
        its own handlers, is left to the run: the worker goes on, quietly."""
        probe = (
            "import os, signal\n"
            "from velmaro_package.folder import staging\n"
            "staging.interrupt_on_signals()\n"
            "child = os.fork()\n"
            "if child == 0:\n"
            "    try:\n"
            "        os.kill(os.getpid(), signal.SIGINT)\n"
            "    except KeyboardInterrupt:\n"
            "        os._exit(3)\n"
            "    os._exit(0)\n"
            "print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))\n")
        self.assertEqual(self.probe(probe), (0, "0\n", ""))

    def test_ctrl_c_as_the_workers_are_started(self):
        """Ctrl+C that comes while the pool forks its workers lands once
        they are started: the interrupted run still ends them, and ends."""
        probe = (
            "import os, signal, time\n"
            "from velmaro_package import batches\n"
            "from velmaro_package.folder import staging\n"
            "staging.interrupt_on_signals()\n"
            "fork, forked = os.fork, []\n"
            "def interrupted_fork():\n"
            "    if len(forked) == 2:\n"
            "        os.kill(os.getpid(), signal.SIGINT)\n"
            "    forked.append(fork())\n"
            "    return forked[-1]\n"
            "os.fork = interrupted_fork\n"
            "try:\n"
            "    with batches.processes(4, batches.PROCESSES_FROM) as pool:\n"
            "        pool.submit(int).result()\n"
            "        time.sleep(5)\n"
            "except KeyboardInterrupt:\n"
            "    print('interrupted')\n")
        self.assertEqual(self.probe(probe), (0, "interrupted\n", ""))

    def test_a_worker_killed_while_the_others_wait(self):
        """A worker killed (out of memory) while the others wait for work
        breaks the pool, which then ends the others: nothing hangs."""
        probe = (
            "import concurrent.futures, multiprocessing, os, signal\n"
            "from velmaro_package import batches\n"
            "pool = batches.processes(4, batches.PROCESSES_FROM)\n"
            "pool.submit(int).result()\n"
            "os.kill(multiprocessing.active_children()[0].pid, signal.SIGKILL)\n"
            "try:\n"
            "    while True:\n"
            "        pool.submit(int).result()\n"
            "except concurrent.futures.process.BrokenProcessPool:\n"
            "    print('broken')\n"
            "pool.shutdown()\n"
            "print(len(multiprocessing.active_children()))\n")
        self.assertEqual(self.probe(probe), (0, "broken\n0\n", ""))

    def test_a_terminal_closed_while_zipping(self):
        """The terminal goes away (its window closed, the connection lost)
        while the zip step's line is drawn: the hang-up ends the run, and the
        cleaning up, which can no longer take that line away, still leaves
        OUT as it was, and no process of the run behind (the app has enough
        small files for processes to deflate them)."""
        out = self.scratch / "out"
        command = [sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(self.large_app()),
                   "--out", str(out), "--launcher", str(self.launcher())]
        leader, follower = pty.openpty()
        try:
            # The terminal is the run's own, as a shell's is: closing its
            # other end hangs it up, then sends the run the hang-up signal.
            run = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower,
                                   start_new_session=True,
                                   preexec_fn=lambda: fcntl.ioctl(2, termios.TIOCSCTTY, 0))
            os.close(follower)
            shown = b""
            while b"\rzipping: " not in shown:
                data = os.read(leader, 65536)
                self.assertTrue(data, shown)
                shown += data
        finally:
            os.close(leader)
        self.assertEqual(run.wait(timeout=TIMEOUT), 1)
        self.assertFalse(out.exists(), sorted(path.name for path in out.iterdir()) if out.exists() else None)
        self.assertEqual(in_session(run.pid), [])

    def test_notes_on_a_terminal(self):
        """A note and a warning reach the terminal too, each on a line of
        its own between the steps' lines."""
        status, _, shown = self.on_a_terminal(self.app_with_note(), "--wheels", str(self.wheels))
        self.assertEqual(status, 0, shown)
        lines = seen(shown)
        self.assertEqual(len([line for line in lines if line.startswith("note: --app ")]), 1, shown)
        self.assertEqual(len([line for line in lines if line.startswith("warning: ")]), 1, shown)

    def test_steps_on_a_terminal(self):
        status, stdout, shown = self.on_a_terminal(DEMO, "--wheels", str(self.wheels))
        self.assertEqual(status, 0, shown)
        self.assertTrue(stdout.startswith("made "))
        lines = [line for line in shown.split("\n") if line]
        # Each drawn over its line, as it goes, then as it ended.
        self.assertTrue(all(line.startswith("\r") for line in lines), shown)
        self.assertEqual([line.split(":")[0] for line in seen(shown) if line],
                         ["uv", "uv", "compiling", "checking", "zipping"], shown)
        self.assertRegex(seen(shown)[-2], r"^zipping: [0-9.]+ kB of [0-9.]+ kB in [0-9.]+ s, [0-9.]+ [kM]B/s$")

    def test_a_shorter_line_covers_a_longer_one(self):
        stream = io.StringIO()
        stream.isatty = lambda: True
        step = report.Reporter(stream).step()
        step.update("checking: 1.2 GB of 5.1 GB")
        step.end("checking: done")
        self.assertEqual(seen(stream.getvalue()), ["checking: done", ""])

    def test_a_redraw_is_due_only_where_it_shows(self):
        """A step told of each file makes its text only when it would be
        drawn: on a terminal, once the interval has passed."""
        def stream(terminal):
            made = io.StringIO()
            made.isatty = lambda: terminal
            return made

        cases = [("quiet", None, None, False), ("a log", stream(False), None, False),
                 ("a terminal, never drawn", stream(True), None, True),
                 ("a terminal, just drawn", stream(True), 0.0, False),
                 ("a terminal, drawn an interval ago", stream(True), report.INTERVAL, True)]
        for what, output, drawn_ago, due in cases:
            with self.subTest(what):
                step = report.Reporter(output).step()
                if drawn_ago is not None:
                    step.drawn_at = time.monotonic() - drawn_ago
                self.assertEqual(step.due(), due)
                step.update("checking: 1 kB of 2 kB")
                self.assertEqual(output is not None and "checking" in output.getvalue(), due)

    def test_an_error_on_a_line_of_its_own(self):
        """A step that fails leaves no line half drawn before the error."""
        app = self.scratch / "planted" / "app"
        shutil.copytree(DEMO, app, ignore=shutil.ignore_patterns("__pycache__"))
        (app / "settings.txt").write_text(f"ROOT = {app}\n")
        status, stdout, shown = self.on_a_terminal(app)
        self.assertEqual((status, stdout), (1, ""), shown)
        self.assertIn("\rchecking: ", shown)
        error = (f"package: the result failed its check: app/settings.txt holds {app}, the path of --app "
                 "on this machine\n")
        self.assertRegex(shown, r"\r *\r" + re.escape(error) + "$")
        self.assertEqual(seen(shown)[-2:], [error.rstrip("\n"), ""])


def main():
    unittest.main(argv=fixtures.options(), verbosity=2)


if __name__ == "__main__":
    main()
