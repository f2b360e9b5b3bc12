#!/usr/bin/env python3
"""Tests of the cache of earlier runs: each result the same bytes as a cold
run after edits, new and rebuilt wheels, another target, epoch or name;
a second app with the same dependencies, which compiles none of them;
the earlier dependencies' folder taken over whole only as it was left;
damaged entries never used; two runs at once; --no-cache with a read-only
cache; a full disk under the cache; no links into the cache; and the
store's own rules: where it lies, its bound, verification by hash,
storing while the run goes on, and the hashes the first check takes."""
import contextlib
import errno
import hashlib
import io
import json
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zipfile
import zlib
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fixtures as base  # noqa: E402
from fixtures import CacheTest, DEMO, TIMEOUT, make_embed, make_wheel, reused, snapshot, text  # noqa: E402
from velmaro_package import cli, messages, report  # noqa: E402
from velmaro_package.archive import step as archive_step, zip_writer  # noqa: E402
from velmaro_package.cache import reuse, storage  # noqa: E402
from velmaro_package.errors import PackageError  # noqa: E402
from velmaro_package.deps import install  # noqa: E402
from velmaro_package.folder import leaks, staging  # noqa: E402
from velmaro_package.inputs import names  # noqa: E402

HOST_VERSION = f"3.{base.HOST_MINOR}"
LINKED = re.compile(r"([0-9,]+) of their files unchanged in the earlier result")
SITE_PACKAGES = Path("runtime", "Lib", "site-packages")


def edit_zip_entry(path, name, at=0):
    """Changes one byte of an entry's data in a zip, in place, `at` bytes into it."""
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo(name)
    with open(path, "r+b") as file:
        file.seek(info.header_offset + 26)
        name_length, extra_length = struct.unpack("<HH", file.read(4))
        file.seek(info.header_offset + 30 + name_length + extra_length + at)
        byte = file.read(1)
        file.seek(-1, os.SEEK_CUR)
        file.write(bytes([byte[0] ^ 0x01]))


def can_mount():
    """Whether this process may mount file systems in a namespace of its own."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    return probe.returncode == 0


class SameBytes(CacheTest):
    maxDiff = None
    def test_each_change_gives_a_cold_runs_bytes(self):
        wheels = self.scratch / "wheels"
        wheels.mkdir()
        make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
        other_minor = base.OTHER_MINOR
        other = make_embed(self.scratch / "other.zip", minor=other_minor)

        def edit():
            with open(self.app / "pkg" / "mod.py", "a") as file:
                file.write("# one more line\n")

        def undo():
            # Back to bytes of an earlier run: the byte code is in the cache,
            # the earlier zip holds that of the edit.
            path = self.app / "pkg" / "mod.py"
            path.write_text(path.read_text().removesuffix("# one more line\n"))

        def new_wheel():
            make_wheel(wheels, "extradep", {"extradep/__init__.py": "X = 1\n"})

        # A file between others in the zip, removed in one of the runs: the
        # entries around it lie apart in the earlier zip.
        (self.app / "pkg" / "notes.txt").write_text("notes\n")

        def file_removed():
            (self.app / "pkg" / "notes.txt").unlink()

        def rebuilt_wheel():
            # The same name and version, other contents.
            (wheels / "extradep-1.0-py3-none-any.whl").unlink()
            make_wheel(wheels, "extradep", {"extradep/__init__.py": "X = 2\n", "extradep/more.py": "Y = 3\n"})

        earlier = self.scratch / "out-same" / "app"
        dependency = Path("runtime", "Lib", "site-packages", "tinydep", "__init__.py")

        def result_edited():
            # What the user changed in an earlier result does not come back:
            # a file of the app, its byte code, a dependency, its folder's
            # mode, and the zip.
            (earlier / "app" / "pkg" / "mod.py").write_text("EDITED = True\n")
            (earlier / "app" / "pkg" / "__pycache__" / f"mod.cpython-3{base.HOST_MINOR}.pyc").write_bytes(b"edited")
            with open(earlier / dependency, "a") as file:
                file.write("EDITED = True\n")
            os.chmod(earlier / "runtime" / "Lib" / "site-packages" / "tinydep_extra" / "extra_module.py", 0o600)
            edit_zip_entry(earlier.with_name("app.zip"), "app/app/__main__.py")

        def result_shared():
            # A file of the earlier result that the user linked elsewhere
            # is not linked into the new one: the two would share storage.
            os.link(earlier / dependency, self.scratch / "kept-by-the-user.py")

        elsewhere = self.scratch / "elsewhere"

        def folders_elsewhere():
            # Folders of the earlier result moved out, links to them left in
            # their place: their files, of the same bytes, are not linked
            # into the new result, which would share them with the user's.
            for folder in (dependency.parent, Path("app", "pkg")):
                moved = elsewhere / folder.name
                shutil.move(earlier / folder, moved)
                (earlier / folder).symlink_to(moved, target_is_directory=True)

        def byte_code_inodes(folder):
            return {path.relative_to(folder): path.stat().st_ino for path in folder.rglob("*.pyc")}

        def inodes(out):
            return {path.relative_to(out): path.lstat().st_ino for path in out.rglob("*")}

        def touched():
            # Nothing changed but the earlier result's folder's times: it is
            # not left as it is, but made again from the cache.
            os.utime(earlier)

        nothing = None
        # what changes, the options of the run, the kinds that must all be reused
        copied = "zip entries copied from the earlier zip"
        cases = [
            ("first run", nothing, {}, ()),
            ("nothing changed", nothing, {}, ()),
            ("nothing changed, the earlier result touched", touched, {},
             (copied, "byte code files", "path check verdicts")),
            ("a one-line edit", edit, {}, ()),
            ("the edit undone", undo, {}, ("byte code files",)),
            ("the edit made again", edit, {}, ("byte code files",)),
            ("a file of the app removed", file_removed, {}, (copied,)),
            ("a new wheel", new_wheel, {}, ()),
            ("a wheel rebuilt with other contents", rebuilt_wheel, {}, ()),
            ("an earlier result edited", result_edited, {}, ("byte code files",)),
            ("a file of the earlier result linked elsewhere", result_shared, {}, (copied,)),
            ("folders of the earlier result, links to folders elsewhere", folders_elsewhere, {}, ()),
            # The entries' time is in their headers, written anew: their data is copied.
            ("another SOURCE_DATE_EPOCH", nothing, {"env": {"SOURCE_DATE_EPOCH": "1700000000"}}, (copied,)),
            # The zip's entries are copied from the zip made last, the earlier --name's.
            ("another --name", nothing, {"name": "other"}, (copied, "byte code files")),
            ("another target version", nothing, {"python": other}, ()),
        ]
        for what, change, options, all_reused in cases:
            with self.subTest(what):
                if change is not None:
                    change()
                options = dict(options)
                name = options.pop("name", "app")
                before = byte_code_inodes(earlier) if earlier.is_dir() else {}
                before_all = inodes(earlier.parent) if earlier.is_dir() else {}
                args = ["--wheels", str(wheels), "--name", name]
                # Each run in place of the one before, as a packager does.
                result = self.package(*args, "--force", out=self.scratch / "out-same", **options)
                self.assertSameAsCold(result, *args, name=name, **options)
                self.assertNotIn("damaged", result.stderr)
                counts = reused(result)
                for kind in all_reused:
                    self.assertEqual(counts[kind][0], counts[kind][1], f"{kind} not all reused: {result.stderr}")
                if what == "a one-line edit":
                    done, total = counts["byte code files"]
                    self.assertEqual(done, total - 1, result.stderr)
                    # The module and its byte code are made again, the rest copied.
                    done, total = counts[copied]
                    self.assertEqual(done, total - 2, result.stderr)
                # Left as it is only when it is what this run makes, and is as the run before left it.
                self.assertEqual(messages.REUSED_RESULT in "".join(result.progress), what == "nothing changed",
                                 result.progress)
                if what == "nothing changed":
                    self.assertEqual(inodes(earlier.parent), before_all)
                if what in ("nothing changed, the earlier result touched", "an earlier result edited",
                            "a file of the earlier result linked elsewhere"):
                    linked = int(LINKED.search("".join(result.progress) + result.stderr).group(1).replace(",", ""))
                    installed = result.out / name / "runtime" / "Lib" / "site-packages"
                    files = sum(len(files) for current, _, files in os.walk(installed)
                                if "__pycache__" not in Path(current).parts)
                    # The edited and the shared file are written anew, the rest linked.
                    self.assertEqual(linked, files - (0 if what.startswith("nothing changed") else
                                                      2 if what == "an earlier result edited" else 1))
                if what == "a wheel rebuilt with other contents":
                    # Its new contents, not those of the wheel of that name that uv read first.
                    self.assertTrue((result.out / name / "runtime" / "Lib" / "site-packages" / "extradep"
                                     / "more.py").is_file(), "the rebuilt wheel's contents did not ship")
                if what == "an earlier result edited":
                    done, total = counts[copied]
                    self.assertEqual(done, total - 1, result.stderr)
                if what == "a file of the earlier result linked elsewhere":
                    self.assertEqual(os.stat(self.scratch / "kept-by-the-user.py").st_nlink, 1)
                if what == "nothing changed, the earlier result touched":
                    # The byte code too is the earlier result's, linked.
                    self.assertEqual(byte_code_inodes(result.out / name), before)
                if what.startswith("folders of the earlier result"):
                    moved = [path for path in elsewhere.rglob("*") if path.is_file()]
                    self.assertTrue(any(path.suffix == ".pyc" for path in moved), moved)
                    for path in moved:
                        self.assertEqual(path.stat().st_nlink, 1, f"{path} is shared with the result")
                for current, _, files in os.walk(result.out / name):
                    for file in files:
                        self.assertEqual(os.lstat(os.path.join(current, file)).st_nlink, 1,
                                         "a file of the result is a link")

    def test_a_wheel_rewritten_with_its_size_and_times_kept_is_hashed_again(self):
        """The sha256 of a --wheels folder's wheel is kept by its identity:
        a wheel rewritten in place, its size and times set back, is hashed
        again, and its new contents ship."""
        wheels = self.scratch / "wheels"
        wheels.mkdir()
        other = self.scratch / "other-wheel"
        other.mkdir()
        files = dict(base.TINYDEP_FILES, **{"tinydep/__init__.py": "VALUE = 'from tinydep, 1'\n"})
        wheel = make_wheel(wheels, "tinydep", files)
        rewritten = make_wheel(other, "tinydep", dict(files, **{"tinydep/__init__.py": "VALUE = 'from tinydep, 2'\n"}))
        self.assertEqual(wheel.stat().st_size, rewritten.stat().st_size)
        out = self.scratch / "out-wheel"
        args = ("--wheels", str(wheels))
        # Hashed a while after it was written: its hash is kept.
        time.sleep(reuse._SETTLED / 1e9 + 0.1)
        for _ in range(2):
            self.assertMade(self.package(*args, "--force", out=out))
        self.assertTrue(self.entries(reuse.WHEEL_HASH), "no wheel's hash was kept")
        status = wheel.stat()
        with open(wheel, "r+b") as file:
            file.write(rewritten.read_bytes())
        os.utime(wheel, ns=(status.st_atime_ns, status.st_mtime_ns))
        self.assertEqual((wheel.stat().st_size, wheel.stat().st_mtime_ns), (status.st_size, status.st_mtime_ns))
        result = self.package(*args, "--force", out=out)
        self.assertSameAsCold(result, *args)
        installed = out / "app" / "runtime" / "Lib" / "site-packages" / "tinydep" / "__init__.py"
        self.assertIn("from tinydep, 2", installed.read_text())
        # Where st_ctime is when a file was made (Windows before Python
        # 3.12, stubbed in here), no wheel's hash is kept.
        settled = wheel.stat().st_ctime_ns + 10 * reuse._SETTLED
        for shows in (False, True):
            with self.subTest(changes_show=shows):
                shutil.rmtree(self.store_root / storage._LAYOUT / reuse.WHEEL_HASH, ignore_errors=True)
                with mock.patch.object(time, "time_ns", lambda: settled), \
                        mock.patch.object(reuse, "changes_show", lambda: shows):
                    reuse.wheel_sha256(storage.Store(self.store_root), wheel, lambda path: "0" * 64)
                self.assertEqual(bool(self.entries(reuse.WHEEL_HASH)), shows)

    def test_another_umask_gives_a_cold_runs_modes(self):
        """The runtime and the installed dependencies, stored by a run under
        one umask, then wanted by a run under another: each file has the
        mode a cold run under that umask gives it, and the cache serves the
        runs under each umask."""
        wheels = self.scratch / "wheels"
        wheels.mkdir()
        make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
        self.assertMade(self.package("--wheels", str(wheels)))
        umask = ("sh", "-c", 'umask 027 && exec "$@"', "sh")
        for run in range(2):
            with self.subTest(run=run):
                result = self.package("--wheels", str(wheels), wrap=umask)
                self.assertSameAsCold(result, "--wheels", str(wheels), wrap=umask)
                self.assertEqual("the unpacked distribution" in "".join(result.progress), run == 1, result.progress)
        self.assertSameAsCold(self.package("--wheels", str(wheels)), "--wheels", str(wheels))

    def test_an_edit_that_keeps_size_and_time_is_seen(self):
        """A file edited with its size and time kept is another file:
        its byte code, its zip entry and its check are made again."""
        module = self.app / "pkg" / "mod.py"
        original = b"def answer():\n    return 42\n" + b"#" * 200 + b"\n"
        module.write_bytes(original)
        out = self.scratch / "out-fixed"
        self.assertMade(self.package("--force", out=out))
        status = module.stat()

        def same_size_and_time(data):
            module.write_bytes(data + b"#" * (len(original) - len(data) - 1) + b"\n")
            os.utime(module, ns=(status.st_atime_ns, status.st_mtime_ns))
            self.assertEqual(module.stat().st_size, len(original))

        same_size_and_time(b"def answer():\n    return 43\n")
        self.assertSameAsCold(self.package("--force", out=out))
        # The path check's verdict, in the same OUT: now the file names it.
        same_size_and_time(f"P = {str(out)!r}\n".encode())
        result = self.package("--force", out=out)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the path of --out on this machine", result.stderr)

    def test_an_earlier_result_edited_with_size_and_time_kept_is_seen(self):
        """A file of the earlier result, dependency or byte code, rewritten
        in place with its size and time kept: the run's record of the files
        it left is not taken for it, and it is not linked into the new one."""
        wheels = self.scratch / "wheels"
        wheels.mkdir()
        make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
        out = self.scratch / "out-kept"
        earlier = out / "app"
        dependency = earlier / "runtime" / "Lib" / "site-packages" / "tinydep" / "__init__.py"
        byte_code = earlier / "app" / "pkg" / "__pycache__" / f"mod.cpython-3{base.HOST_MINOR}.pyc"
        args = ("--wheels", str(wheels))
        for turn, path in enumerate((None, None, byte_code, dependency)):
            with self.subTest(edited=path and path.name):
                if path is not None:
                    status = path.stat()
                    data = path.read_bytes()
                    with open(path, "r+b") as file:
                        file.write(bytes([data[0] ^ 0x20]))
                    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))
                    self.assertEqual((path.stat().st_size, path.stat().st_mtime_ns),
                                     (status.st_size, status.st_mtime_ns))
                result = self.package(*args, "--force", out=out)
                self.assertSameAsCold(result, *args)
                if path is not None:
                    self.assertEqual(path.read_bytes(), data)
                elif turn == 1:
                    # The first run's files are recorded, changed before the file system's clock moved on,
                    # and with nothing changed the second leaves them as they are.
                    recorded = reuse.Placed.read(storage.Store(self.store_root), earlier)
                    self.assertIn(str(dependency), recorded)
                    self.assertIn(str(byte_code), recorded)
                    self.assertIn(messages.REUSED_RESULT, "".join(result.progress))
                installed = earlier / "runtime" / "Lib" / "site-packages"
                files = sum(len(files) for current, _, files in os.walk(installed)
                            if "__pycache__" not in Path(current).parts)
                linked = LINKED.search("".join(result.progress) + result.stderr)
                if path is None:
                    self.assertIsNone(linked, result.stderr)
                else:
                    self.assertEqual(int(linked.group(1)), files - (path == dependency), result.stderr)


# Run before the command (python -c SPIED SOURCE python scripts/package ...),
# it runs the command with its compile step spied on: what compileall is
# given to compile, by the name its byte code shows (every .py file under a
# folder given, and each file given on its own), one line each in the file
# COMPILED_LOG names.
SPIED = (
    "import os, sys\n"
    "sys.path.insert(0, sys.argv[1])\n"
    "sys.argv[:4] = [sys.argv[3]]  # the command's own arguments\n"
    "from velmaro_package import cli\n"
    "from velmaro_package.folder import precompile\n"
    "real = precompile.compile_folders\n"
    "def spied(folders, *args, **kwargs):\n"
    "    shown = []\n"
    "    for folder, shown_as, _ in folders:\n"
    "        if folder.is_file():\n"
    "            shown.append(shown_as + '/' + folder.name)\n"
    "            continue\n"
    "        for current, names, files in os.walk(folder):\n"
    "            names[:] = [name for name in names if name != '__pycache__']\n"
    "            below = os.path.relpath(current, folder).replace(os.sep, '/')\n"
    "            shown += [shown_as + ('' if below == '.' else '/' + below) + '/' + name\n"
    "                      for name in files if name.endswith('.py')]\n"
    "    with open(os.environ['COMPILED_LOG'], 'a') as log:\n"
    "        log.writelines(name + '\\n' for name in shown)\n"
    "    return real(folders, *args, **kwargs)\n"
    "precompile.compile_folders = spied\n"
    "sys.exit(cli.main())\n"
)


def compiled_sources(log):
    """What the spied command's compile step was given, by shown name."""
    return set(log.read_text().splitlines()) if log.exists() else set()


class AcrossApps(CacheTest):
    """A second app with the same dependencies, in another OUT and NAME,
    takes their byte code from the cache: the compile step compiles its own
    new files alone, and its result is a cold run's."""

    def package(self, *args, spied=None, **kwargs):
        if spied is None:
            return super().package(*args, **kwargs)
        kwargs["env"] = dict(kwargs.get("env") or {}, COMPILED_LOG=str(spied))
        return super().package(*args, wrap=(sys.executable, "-c", SPIED, str(base.SOURCE)), **kwargs)

    def test_a_second_app_compiles_none_of_the_dependencies(self):
        wheels = self.scratch / "wheels"
        wheels.mkdir()
        make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
        # More modules than are compiled one by one, and an empty
        # __init__.py, as most packages have.
        many = {f"manydep/mod{index:02d}.py": f"VALUE = {index}\n" for index in range(60)}
        many["manydep/__init__.py"] = ""
        make_wheel(wheels, "manydep", many)
        requirements = self.scratch / "requirements.txt"
        # Options in the file: pip installs the dependencies anew at each run, as from the index.
        requirements.write_text(f"--no-index\n--find-links {wheels}\ntinydep\nmanydep\n")
        second = self.scratch / "second" / "app"
        shutil.copytree(DEMO, second)
        (second / "pkg").mkdir()
        own = {"app/pkg/__init__.py": "", "app/pkg/own.py": "OWN = 2\n",
               # The bytes of a dependency's module, at another path.
               "app/pkg/vendored.py": many["manydep/mod07.py"]}
        for path, source in own.items():
            (second / Path(path).relative_to("app")).write_text(source)
        first = self.app
        cases = (("--wheels", ["--wheels", str(wheels)]),
                 ("--requirements installed anew", ["--requirements", str(requirements)]))
        for index, (what, args) in enumerate(cases):
            with self.subTest(what):
                # A cache of its own.
                self.cache_home = self.scratch / f"cache-home-{index}"
                self.app = first
                log = self.scratch / f"compiled-{self.runs}.log"
                self.assertMade(self.package(*args, spied=log))
                dependencies = {path for path in compiled_sources(log) if path.startswith("runtime/")}
                self.assertIn("runtime/Lib/site-packages/manydep/__init__.py", dependencies)
                self.app = second
                log = self.scratch / f"compiled-{self.runs}.log"
                result = self.package(*args, "--name", "second", spied=log)
                self.assertSameAsCold(result, *args, "--name", "second", name="second")
                self.assertEqual(compiled_sources(log), set(own), result.stderr)
                done, total = reused(result)["byte code files"]
                self.assertEqual(total - done, len(own), result.stderr)

    def test_a_second_app_copies_the_zip_entries_of_the_first(self):
        """Another OUT, with the same dependencies: the zip takes the data of
        the same files from the zip made last, wherever it lies, checked as
        ever; with the same NAME and inputs too, the zip is still a file of
        its own, never the first one's."""
        wheels = self.scratch / "wheels"
        wheels.mkdir()
        make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
        args = ("--wheels", str(wheels))
        first = self.package(*args, out=self.scratch / "first")
        self.assertMade(first)
        first_zip = first.out / "app.zip"
        before = first_zip.read_bytes()
        copied = "zip entries copied from the earlier zip"
        # what, --name, whether the app's own module changed
        cases = (("another OUT, the same NAME and app", "app", False),
                 ("another OUT and NAME, an edited app", "second", True))
        for what, name, edited in cases:
            with self.subTest(what):
                if edited:
                    with open(self.app / "pkg" / "mod.py", "a") as file:
                        file.write("# one more line\n")
                result = self.package(*args, "--name", name)
                self.assertSameAsCold(result, *args, "--name", name, name=name)
                done, total = reused(result)[copied]
                # All but the edited module and its byte code.
                self.assertEqual(done, total - 2 * edited, result.stderr)
                for made in (result.out / f"{name}.zip", first_zip):
                    self.assertEqual(os.stat(made).st_nlink, 1, f"{made} is shared")
                self.assertEqual(first_zip.read_bytes(), before)


class ForcedRuns(CacheTest):
    """Each run in place of the one before, with a wheel."""

    def setUp(self):
        super().setUp()
        self.wheels = self.scratch / "wheels"
        self.wheels.mkdir()
        make_wheel(self.wheels, "tinydep", base.TINYDEP_FILES)

    def package(self, *args, **kwargs):
        # In place of the run before: the path check's verdicts hold for one OUT.
        kwargs.setdefault("out", self.scratch / "out-fixed")
        if (kwargs["out"] / "app").is_dir():
            # Its times changed, the earlier result is not left as it is,
            # nor its dependencies' folder taken over whole, but made again
            # from the cache, whose entries are read.
            os.utime(kwargs["out"] / "app")
            if (kwargs["out"] / "app" / SITE_PACKAGES).is_dir():
                os.utime(kwargs["out"] / "app" / SITE_PACKAGES)
        return super().package(*args, "--force", "--wheels", str(self.wheels), **kwargs)


class Damaged(ForcedRuns):
    def damage(self, path, how):
        data = path.read_bytes()
        if how == "truncated":
            path.write_bytes(data[:len(data) - 3])
        elif how == "changed":
            path.write_bytes(data[:-1] + bytes([data[-1] ^ 0x01]))
        elif how == "missing":
            path.unlink()
        elif how == "emptied":
            path.write_bytes(b"")

    def test_damaged_entries_are_never_used(self):
        first = self.package()
        self.assertMade(first)
        for kind in (reuse.DEFLATED, reuse.BYTE_CODE, reuse.BYTE_CODE_PACK, reuse.VERDICT, reuse.DISTRIBUTION,
                     reuse.DEPENDENCIES, reuse.BLOB, reuse.ZIP_INDEX, reuse.RESULT):
            for how in ("truncated", "changed", "missing"):
                with self.subTest(kind=kind, how=how):
                    entries = self.entries(kind)
                    self.assertTrue(entries, kind)
                    for path in entries:
                        self.damage(path, how)
                    if kind == reuse.DEFLATED:
                        # Else the earlier zip's entries are copied, and no chunk is read.
                        (self.scratch / "out-fixed" / "app.zip").unlink()
                    result = self.package()
                    self.assertSameAsCold(result)
                    if how != "missing":
                        # A folder is made again from its first damaged file on.
                        count = r"[0-9]+" if kind == reuse.BLOB else str(len(entries))
                        self.assertRegex(result.stderr, re.escape(messages.CACHE_DAMAGED.format(
                            count=0, path=self.store_root)).replace("0", count, 1))
                    else:
                        self.assertNotIn("damaged", result.stderr)
                    # Made again: the next run takes them all.
                    if how == "changed":
                        again = self.package()
                        counts = reused(again)
                        self.assertTrue(all(done == total for done, total in counts.values()), counts)
                        self.assertIn("the unpacked distribution, the installed dependencies", "".join(again.progress))

    def test_byte_code_of_packs_made_in_turn(self):
        """After an edit the index names two packs; the first one damaged,
        its files go into a new pack, and the index names each file's pack
        and place rightly: the next run takes them all, none damaged."""
        module = self.app / "pkg" / "mod.py"
        self.assertMade(self.package())
        first = self.entries(reuse.BYTE_CODE_PACK)
        self.assertEqual(len(first), 1)
        module.write_text(module.read_text() + "# one more line\n")
        self.assertEqual(self.package().returncode, 0)
        self.assertEqual(len(self.entries(reuse.BYTE_CODE_PACK)), 2)
        self.damage(first[0], "changed")
        result = self.package()
        self.assertSameAsCold(result)
        self.assertIn("damaged", result.stderr)
        again = self.package()
        self.assertSameAsCold(again)
        self.assertNotIn("damaged", again.stderr)
        done, total = reused(again)["byte code files"]
        self.assertEqual(done, total, again.stderr)

    def test_an_entry_in_another_entrys_place_is_not_used(self):
        """A whole entry, valid for its own key, copied over the others."""
        self.assertMade(self.package())
        # The byte code's index and its pack, each in the other's place.
        for kinds in ((reuse.DEFLATED,), (reuse.BYTE_CODE, reuse.BYTE_CODE_PACK),
                      (reuse.BYTE_CODE_PACK, reuse.BYTE_CODE), (reuse.BLOB,)):
            with self.subTest(kinds=kinds):
                entries = [entry for kind in kinds for entry in self.entries(kind)]
                self.assertGreater(len(entries), 1)
                for path in entries[1:]:
                    shutil.copyfile(entries[0], path)
                if kinds[0] == reuse.DEFLATED:
                    (self.scratch / "out-fixed" / "app.zip").unlink()
                self.assertSameAsCold(self.package())


class ChunksWhereTheZipLies(CacheTest):
    """The cache keeps no copy of the deflated chunks, only where the zip
    holds them: another zip is made from them while they are as placed,
    and a chunk whose place no longer holds its bytes is deflated again."""

    def test_chunks_are_taken_from_the_zip_only_as_they_were_placed(self):
        out = self.scratch / "out-chunks"
        self.assertMade(self.package(out=out))
        with zipfile.ZipFile(out / "app.zip") as archive:
            info = archive.getinfo("app/app/big.txt")
        self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
        # What the cache holds of the chunks is small: no copy of their bytes.
        self.assertLess(sum(path.stat().st_size for path in self.entries(reuse.DEFLATED)), 1000)
        # With no zip made last to copy whole entries from, the chunks are
        # taken from where that zip holds them.
        for entry in self.entries(reuse.LATEST):
            entry.unlink()
        result = self.package("--name", "other", out=out)
        self.assertSameAsCold(result, "--name", "other", name="other")
        self.assertEqual(reused(result)["zip chunks"], (3, 3), result.stderr)
        # A byte of the first chunk changed where the zip made last holds it.
        edit_zip_entry(out / "other.zip", "other/app/big.txt")
        result = self.package("--name", "third", out=out)
        self.assertSameAsCold(result, "--name", "third", name="third")
        self.assertNotIn("damaged", result.stderr)
        self.assertEqual(reused(result)["zip chunks"], (2, 3), result.stderr)
        with zipfile.ZipFile(result.out / "third.zip") as archive:
            self.assertIsNone(archive.testzip())


class EarlierResult(ForcedRuns):
    """The result a run replaces: its files and zip entries that are the
    same are taken from it, anything else in it is not."""

    def test_a_damaged_earlier_zip_is_not_copied(self):
        zip_path = self.scratch / "out-fixed" / "app.zip"

        def truncated():
            with open(zip_path, "r+b") as file:
                file.truncate(zip_path.stat().st_size // 2)

        def another():
            zip_path.unlink()
            with zipfile.ZipFile(zip_path, "w") as archive:
                archive.writestr("app/app/__main__.py", "print('another')\n")

        def a_byte_changed():
            # In the data of a large entry, where nothing but its hash tells.
            edit_zip_entry(zip_path, "app/app/weights.bin", at=4096)

        def a_link():
            # To the zip of another result: never read through.
            zip_path.unlink()
            zip_path.symlink_to(self.scratch / "cold-kept.zip")

        def a_pipe():
            # Which nothing writes to: opened as a file, it would be waited on for ever.
            zip_path.unlink()
            os.mkfifo(zip_path)

        # Data that deflate cannot make smaller: stored, longer than the buffers the zip is read with.
        (self.app / "weights.bin").write_bytes(random.Random(7).randbytes(3 << 20))
        self.assertMade(self.package())
        shutil.copyfile(zip_path, self.scratch / "cold-kept.zip")
        for what, damage in (("cut in half", truncated), ("another zip", another),
                             ("a byte changed", a_byte_changed), ("a link", a_link), ("a named pipe", a_pipe)):
            with self.subTest(what):
                damage()
                result = self.package()
                self.assertSameAsCold(result)
                done, total = reused(result)["zip entries copied from the earlier zip"]
                self.assertLess(done, total if what not in ("a link", "a named pipe") else 1)
                self.assertMade(self.package())

    def test_the_earlier_zip_is_copied_unread_only_as_it_was_left(self):
        """The zip that the run before left in OUT, vouched for by its
        identity and the hash of its record, has its entries copied as they
        are, unread; a zip written since, even with its size and times set
        back, or a record that tells of another zip, is read and checked."""
        zip_path = self.scratch / "out-fixed" / "app.zip"
        (self.app / "weights.bin").write_bytes(random.Random(7).randbytes(3 << 20))

        def trusted():
            store = storage.Store(self.store_root)
            earlier = reuse.EarlierZip(store, zip_path, "app", {})
            return bool(earlier.index) and earlier.trusts(os.stat(zip_path))

        def written_with_times_kept():
            status = zip_path.stat()
            edit_zip_entry(zip_path, "app/app/weights.bin", at=4096)
            os.utime(zip_path, ns=(status.st_atime_ns, status.st_mtime_ns))

        def record_of_another_zip():
            # As a run that failed once its zip was written, before it took
            # its place, leaves the record: of its own zip, not of this one.
            store = storage.Store(self.store_root)
            earlier = reuse.EarlierZip(store, zip_path, "app", {})
            content = store.get(reuse.ZIP_INDEX, earlier.key)
            store.put(reuse.ZIP_INDEX, earlier.key, content + content[:reuse.EarlierZip._RECORD.size])

        for what, change in (("written, its size and times kept", written_with_times_kept),
                             ("a record of another zip", record_of_another_zip)):
            with self.subTest(what):
                self.assertMade(self.package())
                self.assertMade(self.package())
                self.assertTrue(trusted(), "the zip the run before left is not vouched for")
                change()
                self.assertFalse(trusted())
                result = self.package()
                self.assertSameAsCold(result)
                with zipfile.ZipFile(zip_path) as made:
                    self.assertIsNone(made.testzip())

    def test_a_failed_run_leaves_the_earlier_result_as_it_was(self):
        self.assertMade(self.package())
        earlier = self.scratch / "out-fixed"
        before = snapshot(earlier)
        # The check refuses the app at the end, after the dependencies were laid out.
        (self.app / "leak.txt").write_text(str(earlier))
        result = self.package()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the path of --out on this machine", result.stderr)
        self.assertEqual(snapshot(earlier), before)
        for current, _, files in os.walk(earlier):
            for file in files:
                self.assertEqual(os.lstat(os.path.join(current, file)).st_nlink, 1, file)


class LeftAsItIs(CacheTest):
    """A run whose inputs are those of the result in OUT, which is as the
    run before left it, leaves it as it is: the same files, the same zip,
    nothing written. Anything else, in the inputs or in the result, and the
    run makes it again, a cold run's bytes."""

    def test_only_an_unchanged_result_of_the_same_inputs_is_left(self):
        module = self.app / "pkg" / "mod.py"
        original = module.read_bytes()

        def app_file_same_size_and_times():
            status = module.stat()
            module.write_bytes(original.replace(b"42", b"43"))
            os.utime(module, ns=(status.st_atime_ns, status.st_mtime_ns))

        def result_file_same_size_and_times(result):
            path = result / "app" / "pkg" / "mod.py"
            status = path.stat()
            with open(path, "r+b") as file:
                file.write(b"#")
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))

        def zip_same_size_and_times(result):
            path = result.with_name("app.zip")
            status = path.stat()
            edit_zip_entry(path, "app/app/pkg/mod.py")
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))

        def zip_replaced(result):
            path = result.with_name("app.zip")
            copy = path.with_name("copy.zip")
            shutil.copy2(path, copy)
            os.replace(copy, path)

        # (what, a change of the inputs, of the earlier result, the run's
        # environment, whether the result is left as it is)
        cases = [
            ("nothing changed", None, None, {}, True),
            ("an app file changed, its size and times kept", app_file_same_size_and_times, None, {}, False),
            ("a file added to the earlier result", None, lambda result: (result / "added.txt").write_text("x"),
             {}, False),
            ("a file of the earlier result removed", None,
             lambda result: (result / "app" / "pkg" / "mod.py").unlink(), {}, False),
            ("a file of the earlier result written, its size and times kept", None,
             result_file_same_size_and_times, {}, False),
            ("the earlier zip written, its size and times kept", None, zip_same_size_and_times, {}, False),
            ("the earlier zip replaced by a copy", None, zip_replaced, {}, False),
            ("another SOURCE_DATE_EPOCH", None, None, {"SOURCE_DATE_EPOCH": "1700000000"}, False),
            ("another launcher.exe", lambda: self.launcher.write_bytes(b"MZ another launcher"), None, {},
             False),
        ]
        launcher = self.launcher.read_bytes()
        for what, change_app, change_result, env, left in cases:
            with self.subTest(what):
                module.write_bytes(original)
                self.launcher.write_bytes(launcher)
                out = self.scratch / f"out-{len(what)}-{what[:12].replace(' ', '-')}"
                self.assertMade(self.package("--force", out=out))
                if change_app is not None:
                    change_app()
                if change_result is not None:
                    change_result(out / "app")
                before = {path: path.lstat() for path in out.rglob("*")}
                before_bytes = snapshot(out)
                result = self.package("--force", out=out, env=env)
                self.assertMade(result)
                self.assertEqual(messages.REUSED_RESULT in "".join(result.progress), left, result.progress)
                if left:
                    # The very same files, untouched.
                    self.assertEqual({path: storage.identity(path.lstat()) for path in out.rglob("*")},
                                     {path: storage.identity(status) for path, status in before.items()})
                    self.assertEqual(snapshot(out), before_bytes)
                self.assertSameAsCold(result, env=env)

    def test_a_result_left_as_it_is_says_again_what_making_it_noted(self):
        """The notes and warnings of the steps that a result left as it is
        skips (byte code left out, a path too long for Windows, a WSGI app
        without waitress) still hold for what ships: such a run says them
        again, the lines of a cold run in their order, even when the run that
        made the result showed nothing (--quiet)."""
        deep = self.app / ("d" * 60) / ("e" * 60) / ("f" * 60)
        deep.mkdir(parents=True)
        (deep / ("g" * 30 + ".txt")).write_text("x")
        other = make_embed(self.scratch / "other.zip", minor=base.OTHER_MINOR)
        # No python3.X of the other version to compile with.
        no_interpreter = {"PATH": str(self.scratch / "no-python")}
        long_path = messages.LONG_PATHS.split("{")[0] + "app/app/ddd"
        service = self.scratch / "src" / "service"
        service.mkdir()
        (service / "__init__.py").write_text("")
        (service / "web.py").write_text("def app(environ, start_response):\n    return []\n")
        # (what, the app, the distribution, the options, the first run's own,
        # the environment, a note of a skipped step)
        cases = [
            ("a path too long", self.app, self.embed, (), (), {}, long_path),
            ("byte code left out", self.app, other, (), (), no_interpreter, messages.COMPILE_SKIPPED.split("{")[0]),
            ("a WSGI app without waitress", service, self.embed, ("--wsgi", "service.web:app"), (), {},
             messages.WSGI_WITHOUT_WAITRESS.split("{")[0]),
            ("made with --quiet", self.app, self.embed, (), ("--quiet",), {}, long_path),
        ]
        for what, app, python, args, first_args, env, noted in cases:
            with self.subTest(what):
                self.app = app
                cold = self.package(*args, python=python, env=env, cached=False,
                                    out=self.scratch / f"cold-notes-{len(what)}")
                self.assertMade(cold)
                shown = cold.stderr.splitlines()
                self.assertTrue(any(line.startswith(noted) for line in shown), shown)
                out = self.scratch / f"out-notes-{len(what)}"
                first = self.package("--force", *args, *first_args, out=out, python=python, env=env)
                self.assertEqual(first.returncode, 0, first.stderr)
                again = self.package("--force", *args, out=out, python=python, env=env)
                self.assertMade(again)
                self.assertIn(messages.REUSED_RESULT, "".join(again.progress))
                self.assertEqual(again.stderr.splitlines(), shown)

    def test_a_result_another_run_put_in_place_is_not_recorded_as_this_ones(self):
        """Two runs into one OUT, with other inputs: the second moves its
        result into place after the first did and before the first records
        what it made (while the first removes the result it replaced). The
        first must not record the second's result as made of its own inputs:
        a later run with the first's inputs gives a cold run's bytes."""
        out = self.scratch / "shared"
        self.assertMade(self.package("--force", out=out))
        first_epoch = "1710000000"
        original = reuse.clock_past

        def other_run_in_between(folder):
            self.assertMade(self.package("--force", out=out))
            return original(folder)

        said, errors = io.StringIO(), io.StringIO()
        # In this process, so that the other run comes exactly there.
        with mock.patch.dict(os.environ, {"XDG_CACHE_HOME": str(self.cache_home), "SOURCE_DATE_EPOCH": first_epoch}), \
                mock.patch.object(reuse, "clock_past", other_run_in_between), \
                contextlib.redirect_stdout(said), contextlib.redirect_stderr(errors):
            os.environ.pop(storage.SIZE_VARIABLE, None)
            status = cli.main(["--python", str(self.embed), "--app", str(self.app), "--out", str(out),
                               "--launcher", str(self.launcher), "--force", "--quiet"])
        self.assertEqual((status, errors.getvalue()), (0, ""))
        env = {"SOURCE_DATE_EPOCH": first_epoch}
        self.assertSameAsCold(self.package("--force", out=out, env=env), env=env)

    def test_the_result_is_vouched_for_only_once_the_clock_moved_on(self):
        """A file changed in the same tick of the file system's clock as
        the result is recorded could be changed again with the same
        identity: the record is only made once the clock is past every
        change, and the files recorded are those changed before it."""
        self.assertMade(self.package("--force", out=self.scratch / "out"))
        store = storage.Store(self.store_root)
        result = self.scratch / "out" / "app"
        whole = reuse.WholeResult(store, result, result.with_name("app.zip"))
        made_of = "ab" * 32
        newest = max(path.lstat().st_ctime_ns for path in [result, *result.rglob("*"), result.with_name("app.zip")])
        clock = reuse.clock_past(self.scratch / "out")
        self.assertIsNotNone(clock)
        self.assertGreater(clock, newest)
        zip_path = result.with_name("app.zip")
        ours = reuse.moved_in(result, zip_path)
        # A folder or zip another run moved there since is not this run's.
        other_folder = (ours[0][0], ours[0][1] + 1), ours[1]
        other_zip = ours[0], (ours[1][0], ours[1][1] + 1)
        for recorded_at, moved, vouched in ((newest, ours, False), (clock, ours, True), (clock, other_folder, False),
                                            (clock, other_zip, False)):
            with self.subTest(recorded_at=recorded_at - newest, ours=moved == ours):
                whole.record(made_of, recorded_at, moved)
                self.assertEqual(whole.unchanged(made_of), vouched)
        self.assertFalse(whole.unchanged("cd" * 32), "another key")
        # The record of each file, for linking unread, by the same rule.
        listed = names.listing(result)
        last = max((path for path in result.rglob("*") if path.is_file()), key=lambda path: path.lstat().st_ctime_ns)
        for recorded_at, vouched in ((last.lstat().st_ctime_ns, False), (clock, True)):
            with self.subTest("placed", recorded_at=recorded_at - newest):
                store.digests.digest(str(last))
                reuse.Placed.record(store, result, result, listed, recorded_at)
                self.assertEqual(str(last) in reuse.Placed.read(store, result), vouched)
        # The zip, for copying its entries unread, by the same rule.
        earlier = reuse.EarlierZip(store, zip_path, "app", {})
        saved = storage.bytes_digest(store.get(reuse.ZIP_INDEX, earlier.key))
        for recorded_at, moved, vouched in ((zip_path.lstat().st_ctime_ns, ours[1], False), (clock, ours[1], True),
                                            (clock, other_zip[1], False)):
            with self.subTest("zip", recorded_at=recorded_at - newest, ours=moved == ours[1]):
                reuse.EarlierZip.vouch(store, zip_path, saved, recorded_at, moved)
                self.assertEqual(reuse.EarlierZip(store, zip_path, "app", {}).trusts(zip_path.lstat()), vouched)
        # Where st_ctime is when a file was made (Windows before Python 3.12,
        # its constants stubbed in here), a write in place keeps it: nothing is vouched for.
        self.assertTrue(reuse.changes_show("posix", (3, 9)))
        self.assertTrue(reuse.changes_show("nt", (3, 12)))
        self.assertFalse(reuse.changes_show("nt", (3, 11)))
        with mock.patch.object(reuse, "changes_show", lambda: False):
            self.assertIsNone(reuse.clock_past(self.scratch / "out"))
        # A file system whose clock does not move within a moment vouches for nothing.
        still = result.lstat()
        with mock.patch.object(reuse, "_CLOCK_WAIT", 0.0), mock.patch.object(os, "fstat", lambda descriptor: still):
            self.assertIsNone(reuse.clock_past(self.scratch / "out"))


    def test_without_the_clock_a_file_is_recorded_once_its_inode_settled(self):
        """Where the file system's clock is not known (its times kept to the
        second, or coarser), a file of the result is recorded for linking
        unread only when its data and its inode were both last changed a
        while ago: one linked from the result before has just had its inode
        changed, and a write in place within the same second, its times set
        back, would keep its identity. Where st_ctime is the time a file was
        made (Windows before Python 3.12, stubbed in here), a write in place
        keeps it: no file is recorded, and the record before is emptied."""
        self.assertMade(self.package("--force", out=self.scratch / "out"))
        store = storage.Store(self.store_root)
        result = self.scratch / "out" / "app"
        listed = names.listing(result)
        module = result / "app" / "pkg" / "mod.py"
        # Its data written long ago; setting that time changes its inode now.
        long_ago = time.time_ns() - 10 * reuse._SETTLED
        os.utime(module, ns=(long_ago, long_ago))
        store.digests.digest(str(module))
        # (what, how long ago a change is settled, whether a write in place shows, recorded)
        cases = [
            ("its inode changed just now", reuse._SETTLED, True, False),
            ("its inode changed before", 0, True, True),
            ("a write in place keeps st_ctime", 0, False, False),
        ]
        for what, settled, shows, recorded in cases:
            with self.subTest(what):
                with mock.patch.object(reuse, "_SETTLED", settled), \
                        mock.patch.object(reuse, "changes_show", lambda: shows):
                    reuse.Placed.record(store, result, result, listed, None)
                self.assertEqual(str(module) in reuse.Placed.read(store, result), recorded)


class DependencyFolderTakenWhole(CacheTest):
    """After an edit of the app, a run in place takes the earlier result's
    dependencies' folder over whole, with its byte code, when it is made of
    the same and is as the run before left it: a cold run's bytes, its files
    the earlier ones, linked. Anything changed in it (a file written with
    its size and times kept, added, removed, a link put in a file's place),
    another result in its place, or another umask, and it is laid out file
    by file as before."""

    def setUp(self):
        super().setUp()
        self.wheels = self.scratch / "wheels"
        self.wheels.mkdir()
        make_wheel(self.wheels, "tinydep", base.TINYDEP_FILES)
        self.out = self.scratch / "out-whole"
        self.site = self.out / "app" / SITE_PACKAGES
        self.module = self.app / "pkg" / "mod.py"

    def run_edited(self, args=(), **kwargs):
        """A one-line edit of the app, then a run in place."""
        with open(self.module, "a") as file:
            file.write("# one more line\n")
        return self.package("--force", "--wheels", str(self.wheels), "--name", "app", *args, out=self.out, **kwargs)

    def django_shaped(self, files):
        """A Django-shaped package in --wheels, whose setup() is given in
        `files` with its other files, that collects static files into the
        settings' STATIC_ROOT; and the app's web.py that names the settings."""
        make_wheel(self.wheels, "Django", {
            "django/core/__init__.py": "",
            "django/core/management/__init__.py": (
                "import os\n"
                "def call_command(name, **options):\n"
                "    from django.conf import settings\n"
                "    os.makedirs(settings.STATIC_ROOT, exist_ok=True)\n"),
            "django/conf.py": (
                "import importlib, os\n"
                "class Settings:\n"
                "    def __getattr__(self, name):\n"
                "        return getattr(importlib.import_module(os.environ['DJANGO_SETTINGS_MODULE']), name)\n"
                "settings = Settings()\n"),
            **files,
        }, version="4.2.7")
        (self.app / "web.py").write_text("import os\nos.environ.setdefault('DJANGO_SETTINGS_MODULE', 'app.settings')\n"
                                         "def application(environ, start_response):\n    return []\n")

    @staticmethod
    def written_keeping_size_and_times(path):
        status = path.stat()
        data = path.read_bytes()
        with open(path, "r+b") as file:
            file.write(bytes([data[0] ^ 0x20]))
        os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))

    def test_taken_whole_only_as_it_was_left(self):
        dependency = self.site / "tinydep" / "__init__.py"
        byte_code = self.site / "tinydep" / "__pycache__" / f"__init__.cpython-3{base.HOST_MINOR}.pyc"
        elsewhere = self.scratch / "elsewhere.py"

        def linked_elsewhere():
            shutil.copy2(dependency, elsewhere)
            dependency.unlink()
            dependency.symlink_to(elsewhere)

        def another_result():
            # The same files, as another run into OUT would leave them: other inodes.
            copy = self.out / "copy"
            shutil.copytree(self.out / "app", copy, copy_function=shutil.copy2)
            shutil.rmtree(self.out / "app")
            os.rename(copy, self.out / "app")

        umask = ("sh", "-c", 'umask 027 && exec "$@"', "sh")
        # (what, the change to the earlier result's dependencies, the run's wrapper, whether it is taken whole)
        cases = [
            ("an edit of the app", None, (), True),
            ("a dependency written, its size and times kept",
             lambda: self.written_keeping_size_and_times(dependency), (), False),
            ("its byte code written, its size and times kept",
             lambda: self.written_keeping_size_and_times(byte_code), (), False),
            ("a file added", lambda: (self.site / "tinydep" / "added.py").write_text("ADDED = 1\n"), (), False),
            ("a file removed", dependency.unlink, (), False),
            ("its byte code removed", byte_code.unlink, (), False),
            ("a file replaced by a link to the same bytes", linked_elsewhere, (), False),
            ("another result moved in since", another_result, (), False),
            ("another umask", None, umask, False),
        ]
        self.assertMade(self.package("--force", "--wheels", str(self.wheels), out=self.out))
        for what, change, wrap, taken in cases:
            with self.subTest(what):
                # The run before made the result now in OUT, and recorded it.
                self.assertMade(self.run_edited())
                self.assertIn(messages.REUSED_DEPENDENCY_FOLDER, "".join(self.run_edited().progress))
                inodes = {path: path.lstat().st_ino for path in self.site.rglob("*")}
                if change is not None:
                    change()
                result = self.run_edited(wrap=wrap)
                self.assertSameAsCold(result, "--wheels", str(self.wheels), wrap=wrap)
                self.assertEqual(messages.REUSED_DEPENDENCY_FOLDER in "".join(result.progress), taken,
                                 result.progress)
                now = {path: path.lstat().st_ino for path in self.site.rglob("*") if path.is_file()}
                if taken:
                    # Each file the earlier one, not a copy.
                    self.assertEqual(now, {path: inode for path, inode in inodes.items() if path.is_file()})
                done, total = reused(result)["byte code files"]
                self.assertEqual(done, total - 1, result.stderr)
                for path in now:
                    self.assertEqual(path.lstat().st_nlink, 1, f"{path} is shared")
                if elsewhere.exists():
                    self.assertEqual(elsewhere.stat().st_nlink, 1)

    def test_the_byte_code_index_keeps_the_folders_files(self):
        """The byte code of a folder taken whole is not among the run's
        sources, yet the index written for the edit keeps it: another OUT,
        with no earlier result, compiles none of it."""
        make_wheel(self.wheels, "manydep", {f"manydep/module{number}.py": f"N = {number}\n" for number in range(60)})
        self.assertMade(self.package("--force", "--wheels", str(self.wheels), out=self.out))
        self.assertMade(self.run_edited())
        self.assertIn(messages.REUSED_DEPENDENCY_FOLDER, "".join(self.run_edited().progress))
        another = self.package("--wheels", str(self.wheels), out=self.scratch / "another")
        self.assertMade(another)
        done, total = reused(another)["byte code files"]
        self.assertEqual(done, total, another.stderr)

    def test_its_check_holds_only_for_the_paths_it_was_checked_for(self):
        """The folder is found clean as a whole only for the paths its files
        were looked through for: the same app from another place has its
        path looked for in each file, and a dependency naming it is refused,
        OUT as it was."""
        moved = self.scratch / "moved-app"
        make_wheel(self.wheels, "namingdep", {"namingdep/__init__.py": f"WHERE = {str(moved)!r}\n"})
        self.assertMade(self.package("--force", "--wheels", str(self.wheels), out=self.out))
        self.assertMade(self.run_edited())
        taken = self.run_edited()
        self.assertIn(messages.REUSED_DEPENDENCY_FOLDER, "".join(taken.progress))
        # All but the edited module's and its byte code's.
        done, total = reused(taken)["path check verdicts"]
        self.assertEqual(done, total - 2, taken.stderr)
        shutil.copytree(self.app, moved)
        self.app, self.module = moved, moved / "pkg" / "mod.py"
        before = snapshot(self.out)
        result = self.run_edited()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("namingdep/__init__.py", result.stderr + "".join(result.progress))
        self.assertEqual(snapshot(self.out), before)

    def test_a_runtime_with_files_in_the_folder(self):
        """A distribution that lays out files of its own in site-packages:
        the folder is then more than the dependencies, neither taken over
        whole into it nor recorded, so that a later run with a distribution
        without them does not take them over."""
        own = zipfile.ZipInfo("Lib/site-packages/from_the_runtime.py", date_time=(2024, 1, 1, 0, 0, 0))
        with_own = make_embed(self.scratch / "with-own.zip", extra=[(own, b"OWN = True\n")])
        self.assertMade(self.package("--force", "--wheels", str(self.wheels), out=self.out))
        self.assertMade(self.run_edited())
        for python in (with_own, self.embed):
            with self.subTest(python=python.name):
                result = self.run_edited(python=python)
                self.assertSameAsCold(result, "--wheels", str(self.wheels), python=python)
                self.assertNotIn(messages.REUSED_DEPENDENCY_FOLDER, "".join(result.progress))

    def test_code_of_the_app_that_writes_in_the_folder(self):
        """A Django project's code runs to collect its static files, and may
        write in site-packages: the folder is then not recorded, and its
        byte code is made as a cold run makes it. Here a Django-shaped
        package writes a module there from the project's settings."""
        self.django_shaped({"django/__init__.py": (
            "import importlib, os, sys\n"
            "def setup():\n"
            "    settings = importlib.import_module(os.environ['DJANGO_SETTINGS_MODULE'])\n"
            "    written = os.path.join(sys.argv[2], 'written_by_the_app.py')\n"
            "    with open(written + '.new', 'w') as file:\n"
            "        file.write(f'VALUE = {settings.VALUE!r}\\n')\n"
            "    os.replace(written + '.new', written)\n")})
        settings = self.app / "settings.py"
        served = ("--wsgi", "app.web:application")
        # Served by the package's own __main__.py first, so that no code of
        # the project's runs: the folder is recorded, and then taken over
        # by the run whose project's code does run.
        main = self.app / "__main__.py"
        own_main = main.read_bytes()
        # Last, served by its own __main__.py again: what the project's code
        # wrote does not ship.
        for value, args, taken in (("one", (), False), ("one", (), True), ("two", served, False),
                                   ("three", served, False), ("four", (), False)):
            with self.subTest(value=value, args=args):
                if args:
                    # The command writes the __main__.py that serves it.
                    main.unlink(missing_ok=True)
                else:
                    main.write_bytes(own_main)
                settings.write_text("import os\nSTATIC_ROOT = os.path.join(os.path.dirname(os.path.dirname("
                                    f"__file__)), 'staticfiles')\nMIDDLEWARE = []\nVALUE = {value!r}\n")
                result = self.run_edited(args=args)
                self.assertSameAsCold(result, "--wheels", str(self.wheels), *args)
                self.assertEqual(messages.REUSED_DEPENDENCY_FOLDER in "".join(result.progress), taken,
                                 result.progress)

    def test_a_failed_run_leaves_the_earlier_result_as_it_was(self):
        self.assertMade(self.package("--force", "--wheels", str(self.wheels), out=self.out))
        self.assertMade(self.run_edited())
        self.assertIn(messages.REUSED_DEPENDENCY_FOLDER, "".join(self.run_edited().progress))
        before = snapshot(self.out)
        # Refused by the check at the end, once the folder was taken over.
        (self.app / "leak.txt").write_text(str(self.out))
        result = self.run_edited()
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("the path of --out on this machine", result.stderr)
        self.assertEqual(snapshot(self.out), before)
        for path in self.out.rglob("*"):
            if path.is_file():
                self.assertEqual(path.lstat().st_nlink, 1, path)
        (self.app / "leak.txt").unlink()
        self.assertSameAsCold(self.run_edited(), "--wheels", str(self.wheels))

    def test_a_stop_or_a_link_refused_while_the_folder_is_linked(self):
        """A link the file system refuses (too many links, another device),
        Ctrl+C, or the process killed, while the earlier result's
        dependencies' folder is being linked: a refused link lays it out
        file by file, as a cold run does; a stop ends in one line, OUT as it
        was; a kill leaves the earlier result whole. Either way the run
        after gives a cold run's bytes, no file of it shared, and nothing of
        the stopped run left in OUT."""
        # Each os.link of the folder's, the third failing or stopped.
        patch_link = (
            "import errno, os, signal\n"
            "from velmaro_package.cache import reuse\n"
            "def patched(what):\n"
            "    take = reuse.DependencyFolder._link\n"
            "    def linking(self, *args):\n"
            "        real, calls = os.link, []\n"
            "        def link(source, target):\n"
            "            calls.append(source)\n"
            "            if len(calls) == 3:\n"
            "                if what.startswith('E'):\n"
            "                    raise OSError(getattr(errno, what), os.strerror(getattr(errno, what)), source)\n"
            "                os.kill(os.getpid(), getattr(signal, what))\n"
            "            return real(source, target)\n"
            "        os.link = link\n"
            "        try:\n"
            "            return take(self, *args)\n"
            "        finally:\n"
            "            os.link = real\n"
            "    reuse.DependencyFolder._link = linking\n")
        # The command run by a child that patches it first: `python -c CODE WHAT python SCRIPT ARGS...`.
        runner = (f"import os, runpy, sys\nsys.path.insert(0, {str(base.SOURCE)!r})\n{patch_link}"
                  "patched(sys.argv[1])\nsys.argv = sys.argv[3:]\nrunpy.run_path(sys.argv[0], run_name='__main__')\n")
        make_wheel(self.wheels, "manydep", {f"manydep/module{number}.py": f"N = {number}\n" for number in range(20)})
        self.assertMade(self.package("--force", "--wheels", str(self.wheels), out=self.out))
        self.assertMade(self.run_edited())
        # (what, whether the run is made, its exit status and error line otherwise)
        cases = [("EMLINK", True, 0, ""), ("EXDEV", True, 0, ""),
                 ("SIGINT", False, 1, messages.INTERRUPTED.format(path=self.out)),
                 ("SIGKILL", False, -signal.SIGKILL, "")]
        for what, made, status, line in cases:
            with self.subTest(what):
                self.assertIn(messages.REUSED_DEPENDENCY_FOLDER, "".join(self.run_edited().progress))
                before = snapshot(self.out / "app"), (self.out / "app.zip").read_bytes()
                result = self.run_edited(wrap=(sys.executable, "-c", runner, what))
                if made:
                    self.assertSameAsCold(result, "--wheels", str(self.wheels))
                    self.assertNotIn(messages.REUSED_DEPENDENCY_FOLDER, "".join(result.progress))
                else:
                    self.assertEqual((result.returncode, result.stdout), (status, ""), result.stderr)
                    self.assertEqual(result.stderr, f"package: {line}\n" if line else "")
                    self.assertEqual((snapshot(self.out / "app"), (self.out / "app.zip").read_bytes()), before)
                after = self.run_edited()
                self.assertSameAsCold(after, "--wheels", str(self.wheels))
                self.assertEqual(sorted(path.name for path in self.out.iterdir()), ["app", "app.zip"])
                for path in self.out.rglob("*"):
                    if path.is_file():
                        self.assertEqual(path.lstat().st_nlink, 1, f"{path} is shared")

    def test_code_of_the_app_that_writes_in_place_leaves_the_earlier_result_as_it_was(self):
        """A Django project's code that appends, in place, to a file of a
        dependency's: the folder taken over is linked from the earlier
        result, yet what the code writes reaches only the new folder,
        whether the run ships (a cold run's bytes) or then fails (OUT as it
        was)."""
        self.django_shaped({
            "django/__init__.py": (
                "import importlib, os, sys\n"
                "def setup():\n"
                "    importlib.import_module(os.environ['DJANGO_SETTINGS_MODULE'])\n"
                "    with open(os.path.join(sys.argv[2], 'django', 'state.txt'), 'a') as file:\n"
                "        file.write('one more run\\n')\n"),
            "django/state.txt": "as installed\n"})
        (self.app / "settings.py").write_text("import os\nSTATIC_ROOT = os.path.join(os.path.dirname(os.path.dirname("
                                              "__file__)), 'staticfiles')\nMIDDLEWARE = []\n")
        served = ("--wsgi", "app.web:application")
        state = self.site / "django" / "state.txt"
        main = self.app / "__main__.py"
        own_main = main.read_bytes()
        # Served by the package's own __main__.py, so that no code of the
        # project's runs: the folder is recorded, then taken over by the
        # run whose project's code does run.
        for fails in (False, True):
            with self.subTest(fails=fails):
                main.write_bytes(own_main)
                self.assertMade(self.package("--force", "--wheels", str(self.wheels), out=self.out))
                self.assertMade(self.run_edited())
                self.assertIn(messages.REUSED_DEPENDENCY_FOLDER, "".join(self.run_edited().progress))
                self.assertEqual(state.read_text(), "as installed\n")
                main.unlink()
                before = snapshot(self.out)
                if fails:
                    (self.app / "leak.txt").write_text(str(self.out))
                    result = self.run_edited(args=served)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("the path of --out on this machine", result.stderr)
                    self.assertEqual(snapshot(self.out), before)
                    (self.app / "leak.txt").unlink()
                else:
                    self.assertSameAsCold(self.run_edited(args=served), "--wheels", str(self.wheels), *served)
                    self.assertEqual(state.read_text(), "as installed\none more run\n")


class DependencyFolderRecord(unittest.TestCase):
    """The record of a result's dependencies' folder: made only of a folder
    that can vouch for itself, and taken only as it was recorded, each file
    the one walked."""

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="dependency-folder-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.store = storage.Store(self.scratch / "store")
        self.result = self.scratch / "out" / "app"
        self.compiler = (HOST_VERSION, "this interpreter")

    def place(self, change=None):
        """A result moved into place as a run moves it, its files hashed
        while made; returns what it was made in, and its device and inode."""
        made = self.scratch / "made" / "app"
        site = made / SITE_PACKAGES
        (site / "tinydep" / "__pycache__").mkdir(parents=True)
        (site / "tinydep" / "__init__.py").write_text("VALUE = 1\n")
        (site / "tinydep" / "__pycache__" / "__init__.cpython-311.pyc").write_bytes(b"byte code")
        (site / "top.pth").write_text("tinydep\n")
        if change is not None:
            change(site)
        for path in site.rglob("*"):
            if path.is_file() and not path.is_symlink():
                self.store.digests.digest(str(path))
        self.result.parent.mkdir(exist_ok=True)
        os.rename(made, self.result)
        status = self.result.lstat()
        return made, ((status.st_dev, status.st_ino), (0, 0))

    def folder(self, dependencies="e" * 64):
        folder = reuse.DependencyFolder(self.store, self.result, self.compiler)
        folder.key_of(dependencies)
        return folder

    def test_recorded_only_as_it_can_vouch_for_itself(self):
        elsewhere = self.scratch / "elsewhere"
        # (what, a change to the folder as it is made, whether it is recorded)
        cases = [
            ("as made", None, True),
            ("a file linked elsewhere", lambda site: os.link(site / "top.pth", elsewhere), False),
            ("a link in it", lambda site: (site / "link.py").symlink_to(site / "top.pth"), False),
        ]
        for what, change, recorded in cases:
            with self.subTest(what):
                shutil.rmtree(self.scratch / "out", ignore_errors=True)
                elsewhere.unlink(missing_ok=True)
                made, ours = self.place(change)
                self.folder().record(made, reuse.clock_past(self.result.parent), ours)
                target = self.scratch / f"new-{len(what)}" / "app" / SITE_PACKAGES
                self.assertEqual(self.folder().take(reuse.EarlierResult(self.result, store=self.store), target),
                                 recorded)
                self.assertEqual(target.is_dir(), recorded)
        shutil.rmtree(self.scratch / "out")
        made, ours = self.place()
        earlier = reuse.EarlierResult(self.result, store=self.store)
        target = self.scratch / "new" / "app" / SITE_PACKAGES
        # The file system's clock not past the folder's last change, or a result another run moved in.
        for clock, moved in ((self.result.lstat().st_ctime_ns, ours), (reuse.clock_past(self.result.parent),
                                                                      ((ours[0][0], ours[0][1] + 1), ours[1]))):
            self.folder().record(made, clock, moved)
            self.assertFalse(self.folder().take(earlier, target))
        self.folder().record(made, reuse.clock_past(self.result.parent), ours)
        self.assertFalse(self.folder("f" * 64).take(earlier, target), "other dependencies")
        self.assertFalse(target.exists())
        taken = self.folder()
        self.assertTrue(taken.take(earlier, target))
        self.assertTrue(taken.covers(target))
        self.assertEqual(taken.byte_code_files, 1)
        for path in target.rglob("*"):
            if path.is_file():
                self.assertTrue(os.path.samefile(path, self.result / path.relative_to(target.parents[2])))
                # The hash recorded, for the check and the zip.
                self.assertEqual(self.store.digests.known(str(path)), storage.file_digest(str(path)))

    def test_a_file_put_in_place_since_the_walk_is_not_taken(self):
        made, ours = self.place()
        self.folder().record(made, reuse.clock_past(self.result.parent), ours)
        earlier = reuse.EarlierResult(self.result, store=self.store)
        target = self.scratch / "new" / "app" / SITE_PACKAGES
        real = os.link

        def replaced_first(source, link):
            # Another file of the same bytes in its place, just before it is linked.
            copy = source + ".copy"
            shutil.copyfile(source, copy)
            os.replace(copy, source)
            return real(source, link)

        with mock.patch.object(os, "link", replaced_first):
            self.assertFalse(self.folder().take(earlier, target))
        self.assertFalse(target.exists())


class Sharing(CacheTest):
    def test_a_stop_once_the_results_are_in_place(self):
        """Ctrl+C while the cache keeps its account of a run whose results
        are already in place: the run ends as made, with its results whole,
        and the run after still gives a cold run's bytes."""
        for step in ("record", "finish"):
            with self.subTest(step):
                out = self.scratch / f"stopped-{step}"
                said, errors = io.StringIO(), io.StringIO()
                stopped = (mock.patch.object(reuse.Placed, "record", side_effect=KeyboardInterrupt)
                           if step == "record" else mock.patch.object(reuse, "finish", side_effect=KeyboardInterrupt))
                # In this process, so that the stop comes exactly there.
                with mock.patch.dict(os.environ, {"XDG_CACHE_HOME": str(self.cache_home)}), stopped, \
                        contextlib.redirect_stdout(said), contextlib.redirect_stderr(errors):
                    os.environ.pop("SOURCE_DATE_EPOCH", None)
                    os.environ.pop(storage.SIZE_VARIABLE, None)
                    status = cli.main(["--python", str(self.embed), "--app", str(self.app), "--out", str(out),
                                       "--launcher", str(self.launcher), "--quiet"])
                self.assertEqual((status, errors.getvalue()), (0, ""))
                self.assertTrue(said.getvalue().startswith("made "), said.getvalue())
                with zipfile.ZipFile(out / "app.zip") as made:
                    self.assertIsNone(made.testzip())
                self.assertSameAsCold(self.package("--force", out=out))

    def test_a_stop_or_a_failure_as_the_results_take_their_place(self):
        """Ctrl+C (a real SIGINT) or a failure just before the results take
        their place, just after, and while the run cleans up: before, one
        line and OUT as it was (the lock is written before the results move,
        so that it cannot fail after); after, the run ends as made, with its
        results whole, and the run after gives a cold run's bytes."""
        move, call_off = staging.move_into_place, storage.Store.call_off

        def stop(*args, **kwargs):
            signal.raise_signal(signal.SIGINT)

        def moved_then_stopped(*args, **kwargs):
            move(*args, **kwargs)
            stop()

        def stopped_then_called_off(store):
            stop()
            call_off(store)

        def cannot_write(*args, **kwargs):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), str(self.scratch / "lock.txt"))

        # (what, the patch, whether the run ends as made, its error line)
        cases = [
            ("a stop as the lock is written", mock.patch.object(install, "write_lock", side_effect=stop), False,
             messages.INTERRUPTED),
            ("the lock not written", mock.patch.object(install, "write_lock", side_effect=cannot_write), False,
             messages.CANNOT_WRITE.split(":")[0]),
            ("a stop once the results moved", mock.patch.object(staging, "move_into_place", moved_then_stopped),
             True, ""),
            ("a stop as the cache's work is called off",
             mock.patch.object(storage.Store, "call_off", stopped_then_called_off), True, ""),
        ]
        for index, (what, patched, made, line) in enumerate(cases):
            with self.subTest(what):
                out = self.scratch / f"ending-{index}"
                env = {"SOURCE_DATE_EPOCH": "1700000000"}
                self.assertMade(self.package(out=out, env=env))
                before = snapshot(out)
                said, errors = io.StringIO(), io.StringIO()
                # In this process, so that the stop comes exactly there.
                with mock.patch.dict(os.environ, {"XDG_CACHE_HOME": str(self.cache_home)}), patched, \
                        contextlib.redirect_stdout(said), contextlib.redirect_stderr(errors):
                    os.environ.pop("SOURCE_DATE_EPOCH", None)
                    os.environ.pop(storage.SIZE_VARIABLE, None)
                    status = cli.main(["--python", str(self.embed), "--app", str(self.app), "--out", str(out),
                                       "--launcher", str(self.launcher), "--quiet", "--force"])
                self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)
                if made:
                    self.assertEqual((status, errors.getvalue()), (0, ""))
                    self.assertTrue(said.getvalue().startswith("made "), said.getvalue())
                    self.assertNotEqual(snapshot(out), before)
                    self.assertSameAsCold(self.package("--force", out=out))
                else:
                    self.assertEqual((status, said.getvalue()), (1, ""))
                    self.assertEqual(errors.getvalue().count("\n"), 1, errors.getvalue())
                    self.assertIn(f": {line.split('{')[0]}", errors.getvalue())
                    self.assertEqual(snapshot(out), before, "OUT changed")
                    self.assertSameAsCold(self.package("--force", out=out))

    def test_two_runs_at_once(self):
        self.assertMade(self.package())
        with open(self.app / "pkg" / "mod.py", "a") as file:
            file.write("# an edit\n")
        (self.app / "more.txt").write_bytes(text(3 << 20, 9))
        started = [self.package(wait=False) for _ in range(2)]
        for process, out in started:
            stdout, stderr = process.communicate(timeout=TIMEOUT)
            result = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
            result.out = out
            self.assertSameAsCold(result)
        self.assertEqual([path for path in self.store_root.rglob(".tmp-*")], [])

    def test_no_cache_neither_reads_nor_writes(self):
        self.assertMade(self.package())
        # A damaged entry would be told if it were read.
        for path in self.entries(reuse.BYTE_CODE):
            path.write_bytes(b"garbage")
        before = {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in self.store_root.rglob("*")
                  if path.is_file()}
        wrap = ()
        if can_mount():
            wrap = ("unshare", "--mount", "sh", "-c", 'mount -o bind,ro "$0" "$0" && exec "$@"', str(self.store_root))
        else:
            os.chmod(self.store_root, 0o555)
            self.addCleanup(os.chmod, self.store_root, 0o755)
        result = self.package(wrap=wrap, cached=False)
        self.assertMade(result)
        self.assertNotIn("cache", result.stderr)
        after = {path: (path.read_bytes(), path.stat().st_mtime_ns) for path in self.store_root.rglob("*")
                 if path.is_file()}
        self.assertEqual(after, before)
        # With the cache on, the read-only folder is a note, and the result a cold run's.
        if wrap:
            result = self.package(wrap=wrap)
            self.assertSameAsCold(result)
            self.assertIn(messages.CACHE_UNWRITABLE.format(path=self.store_root, reason="Read-only file system"),
                          result.stderr)

    @unittest.skipUnless(can_mount(), "mounting a small tmpfs needs root and unshare")
    def test_full_disk_under_the_cache_goes_on_cold(self):
        self.cache_home.mkdir()
        wrap = ("unshare", "--mount", "sh", "-c", 'mount -t tmpfs -o size=32k tmpfs "$0" && exec "$@"',
                str(self.cache_home))
        result = self.package(wrap=wrap)
        self.assertSameAsCold(result)
        self.assertIn(messages.CACHE_UNWRITABLE.format(path=self.store_root, reason="No space left on device"),
                      result.stderr)


class Store(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="cache-store-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.store = storage.Store(self.scratch / "store")

    def test_the_zip_record_gathered_is_the_same_whatever_is_held_in_memory(self):
        """The records of the zip's entries, gathered while it is written and
        handed over to be written to the record, give the same record
        whether they were all held in memory or handed over every record or
        every few; held in memory, never more than the bound and one
        record; a zip not written whole leaves no record."""
        zip_path = self.scratch / "out" / "app.zip"
        names_ = [f"app/site/file{number:03d}.py" for number in range(40)] + ["app/\udcff.bin"]
        # Each file's hash, but one's that is not kept: its record is left out.
        digests = {name[len("app/"):]: hashlib.sha256(name.encode("utf-8", "surrogateescape")).digest()
                   for name in names_ if name != "app/site/file007.py"}
        largest = reuse.EarlierZip._RECORD.size + 1 + max(len(name.encode("utf-8", "surrogateescape"))
                                                         for name in names_)

        def gathered(held, finished=True):
            store = storage.Store(self.scratch / f"store-{held}-{finished}")
            earlier = reuse.EarlierZip(store, zip_path, "app", digests)
            with mock.patch.object(reuse.EarlierZip, "_HELD", held):
                for number, name in enumerate(names_):
                    entry = zip_writer.Entry(name, f"/nowhere/{name}", number)
                    written = zip_writer.Written(number, bytes([number]) * 32, 8, number * 7, number * 100)
                    earlier.record(entry, written, copied=number % 3 == 0)
                    self.assertLess(len(earlier._gathered), held + largest)
                    earlier.record(zip_writer.Entry(f"app/folder{number}/", None, 0), written, copied=False)
            if not finished:
                earlier.abandon()
                return store.get(reuse.ZIP_INDEX, earlier.key)
            earlier.save()
            return store.get(reuse.ZIP_INDEX, earlier.key)

        def listed(content):
            found, at = [], 0
            while at < len(content):
                length, digest = reuse.EarlierZip._RECORD.unpack_from(content, at)[:2]
                at += reuse.EarlierZip._RECORD.size
                found.append((content[at:at + length].decode("utf-8", "surrogateescape"), digest))
                at += length
            return found

        expected = [(name, digests[name[len("app/"):]]) for name in names_ if name[len("app/"):] in digests]
        whole = gathered(reuse.EarlierZip._HELD)
        self.assertEqual(listed(whole), expected)
        for held in (1, 3 * largest, largest):
            with self.subTest(held=held):
                self.assertEqual(gathered(held), whole)
                self.assertIsNone(gathered(held, finished=False))

    def test_a_first_zip_records_each_entry_and_chunk_as_the_zip_holds_them(self):
        """A zip written with an empty cache, its entries' data hashed and
        its records written on the store's one thread, and its chunks'
        places stored, while it goes on: the record gives, for each file, its hash
        and the sha256, length and place of its data as the zip holds it,
        each once, however slowly its records are written; a file changed
        since its hash was kept is left out of it; and each chunk's place
        gives back the bytes the zip holds there."""
        write = reuse.EarlierZip._write

        def slowly(earlier, gathered):
            time.sleep(0.02)
            write(earlier, gathered)

        # The records held in memory at most: a few at a time, or all until the zip is written.
        for what, held, writing in (("as it goes", 256, write), ("records written slowly", 256, slowly),
                                    ("all held, written slowly", 1 << 20, slowly)):
            with self.subTest(what), mock.patch.object(reuse.EarlierZip, "_write", writing), \
                    mock.patch.object(reuse.EarlierZip, "_HELD", held):
                self.first_zip_is_recorded(self.scratch / what.replace(" ", "-").replace(",", ""))

    def first_zip_is_recorded(self, scratch):
        store = storage.Store(scratch / "store")
        folder = scratch / "made" / "app"
        (folder / "site").mkdir(parents=True)
        files = {}
        for number in range(3):
            # Deflated whole, of many chunks, some of which deflate does not
            # make smaller: each entry's data is hashed as it is written, some
            # of it by the store's thread.
            files[f"site/large{number}.bin"] = (text(1_500_000 + 1000 * number, number)
                                                + random.Random(number).randbytes(1_000_000))
        for number in range(30):
            files[f"site/small{number:02d}.py"] = f"value = {number}\n".encode() * (number + 1)
        for name, data in files.items():
            (folder / name).write_bytes(data)
        for name in files:
            store.digests.digest(str(folder / name))
        # Written since its hash was kept: its hash is not this file's.
        changed = "site/small05.py"
        files[changed] = b"value = 'another'\n"
        (folder / changed).write_bytes(files[changed])
        zip_path = scratch / "out" / "app.zip"
        zip_path.parent.mkdir()
        listed = names.listing(folder)
        earlier = reuse.EarlierZip(store, zip_path, "app", storage.KnownDigests(store.digests, folder))
        # Small chunks, so that a few files make many.
        with mock.patch.object(zip_writer, "CHUNK", 128 << 10):
            archive_step.write_zip(folder, zip_path, "app", zip_writer.entry_time(None), listed, report.QUIET,
                                   store, earlier, zip_path)
            chunks = []
            for name in sorted(files):
                data = files[name]
                for offset in range(0, len(data), zip_writer.CHUNK):
                    primer = data[max(0, offset - (32 << 10)):offset]
                    last = offset + zip_writer.CHUNK >= len(data)
                    chunks.append((name, reuse.Deflated(store, zip_path).key(
                        primer, data[offset:offset + zip_writer.CHUNK], last)))
        store.settle()
        content = store.get(reuse.ZIP_INDEX, earlier.key)
        self.assertIsNotNone(content)
        records = []
        at = 0
        while at < len(content):
            length, *fields = reuse.EarlierZip._RECORD.unpack_from(content, at)
            at += reuse.EarlierZip._RECORD.size
            records.append((content[at:at + length].decode(), tuple(fields)))
            at += length
        # Each file once, in the zip's order, but the one changed.
        self.assertEqual([name for name, _ in records], sorted(f"app/{name}" for name in files if name != changed))
        recorded = dict(records)
        held = zip_path.read_bytes()
        with zipfile.ZipFile(zip_path) as made:
            self.assertIsNone(made.testzip())
            self.assertEqual(made.read(f"app/{changed}"), files[changed])
            for name, data in files.items():
                if name == changed:
                    continue
                digest, data_digest, compress_type, crc, size, offset = recorded[f"app/{name}"]
                info = made.getinfo(f"app/{name}")
                self.assertEqual(digest, storage.bytes_digest(data), name)
                self.assertEqual((compress_type, crc, size), (info.compress_type, info.CRC, info.compress_size))
                self.assertEqual(hashlib.sha256(held[offset:offset + size]).digest(), data_digest, name)
                stored = held[offset:offset + size]
                inflated = zlib.decompress(stored, -15) if compress_type == zipfile.ZIP_DEFLATED else stored
                self.assertEqual(inflated, data, name)
        known = reuse.Deflated(store, zip_path)
        placed = {}
        for name, entry in chunks:
            if entry is not None:
                found = known.get(entry)
                self.assertIsNotNone(found, f"a chunk of {name} has no place")
                placed.setdefault(name, []).append(found)
        self.assertEqual(sorted(placed), sorted(name for name in files if name.startswith("site/large")))
        for name, deflated in placed.items():
            offset, size = recorded[f"app/{name}"][5], recorded[f"app/{name}"][4]
            self.assertEqual(b"".join(deflated), held[offset:offset + size])

    def test_location_by_platform(self):
        home = Path("/home/ann")
        cases = [
            ("linux", {}, home / ".cache" / "velmaro-package"),
            ("linux", {"XDG_CACHE_HOME": "/var/cache/ann"}, Path("/var/cache/ann/velmaro-package")),
            ("linux", {"XDG_CACHE_HOME": "relative"}, home / ".cache" / "velmaro-package"),
            ("darwin", {"XDG_CACHE_HOME": "/x"}, home / "Library" / "Caches" / "velmaro-package"),
            ("win32", {"LOCALAPPDATA": "C:\\Users\\ann\\AppData\\Local"},
             Path("C:\\Users\\ann\\AppData\\Local") / "velmaro-package" / "Cache"),
        ]
        for platform, environ, expected in cases:
            with self.subTest(platform=platform, environ=environ):
                self.assertEqual(storage.location(platform, environ, home), expected)

    def test_size_limit(self):
        cases = [(None, storage.DEFAULT_SIZE), ("", storage.DEFAULT_SIZE), ("1000", 1000), ("500M", 500 * 10 ** 6),
                 ("20G", 20 * 10 ** 9), ("1.5g", 1500 * 10 ** 6), ("64kB", 64000), ("0", 0)]
        for value, expected in cases:
            with self.subTest(value=value):
                environ = {} if value is None else {storage.SIZE_VARIABLE: value}
                self.assertEqual(storage.size_limit(environ), expected)
        for value in ("lots", "-5G", "5 X"):
            with self.subTest(value=value), self.assertRaises(PackageError) as caught:
                storage.size_limit({storage.SIZE_VARIABLE: value})
            self.assertIn(storage.SIZE_VARIABLE, str(caught.exception))

    def test_entries_are_verified_by_hash(self):
        self.store.put("k", "a" * 64, b"content of a")
        self.store.put("k", "b" * 64, b"content of b")
        self.assertEqual(self.store.get("k", "a" * 64), b"content of a")
        path_a, path_b = self.store.path("k", "a" * 64), self.store.path("k", "b" * 64)
        good = path_a.read_bytes()
        damages = [
            ("truncated", lambda: path_a.write_bytes(good[:-1])),
            ("header only", lambda: path_a.write_bytes(good[:48])),
            ("a byte changed", lambda: path_a.write_bytes(good[:-1] + b"A")),
            ("grown", lambda: path_a.write_bytes(good + b"!")),
            ("another entry's file", lambda: shutil.copyfile(path_b, path_a)),
            ("missing", lambda: path_a.unlink()),
        ]
        for what, damage in damages:
            with self.subTest(what):
                damage()
                self.assertIsNone(self.store.get("k", "a" * 64))
                self.assertFalse(path_a.exists(), "a damaged entry stays")
                target = self.scratch / "copy"
                self.assertFalse(self.store.get_file("k", "a" * 64, target))
                self.assertFalse(target.exists())
                path_a.write_bytes(good)
                self.assertTrue(self.store.get_file("k", "a" * 64, target))
                self.assertEqual(target.read_bytes(), b"content of a")
                target.unlink()

    def test_only_a_file_is_read_as_an_entry(self):
        """Anything but a file in an entry's place (a named pipe that nothing
        writes to, a link to a device that reads without end, a folder) is
        not read: each reader takes it for missing, at once, and writes
        nothing."""
        self.store.put("k", "a" * 64, b"content of a")
        path = self.store.path("k", "a" * 64)
        good = path.read_bytes()
        damages = [
            ("a named pipe", lambda: os.mkfifo(path)),
            ("a link to a device", lambda: path.symlink_to("/dev/zero")),
            ("a folder", lambda: path.mkdir()),
        ]
        readers = [
            ("get", lambda: self.store.get("k", "a" * 64), None),
            ("get_file", lambda: self.store.get_file("k", "a" * 64, self.scratch / "copy"), False),
            ("open_entry", lambda: self.store.open_entry("k", "a" * 64), None),
        ]
        for what, damage in damages:
            for reader, read, missing in readers:
                with self.subTest(what, reader=reader):
                    path.unlink()
                    damage()
                    self.assertEqual(read(), missing)
                    self.assertFalse((self.scratch / "copy").exists())
                    if path.is_dir() and not path.is_symlink():
                        path.rmdir()
                    elif os.path.lexists(path):
                        path.unlink()
                    path.write_bytes(good)
        self.assertEqual(self.store.get("k", "a" * 64), b"content of a")

    def test_chunk_places_handed_over_are_all_stored_when_finished(self):
        """The places of deflated chunks, stored by a thread of their own
        while the zip goes on, are each in the cache once the zip's places
        are finished, however slow storing them is."""
        shipped = self.scratch / "placed.zip"
        chunks = [bytes([index]) * 1000 for index in range(10)]
        shipped.write_bytes(b"".join(chunks))
        known = reuse.Deflated(self.store, shipped)
        put = self.store.put

        def slow_put(*given, **named):
            time.sleep(0.02)
            put(*given, **named)

        with mock.patch.object(self.store, "put", slow_put):
            for index, chunk in enumerate(chunks):
                known.placed(f"{index:064x}", chunk, index * 1000)
            known.finish()
        self.assertEqual([known.get(f"{index:064x}") for index in range(10)], chunks)

    def test_a_chunk_place_of_no_use_is_counted_once_as_missed(self):
        """A chunk's place that no longer holds its bytes (a zip written
        since, or one this run has not yet put where it will lie), whoever
        stored it: counted as missed once, never as reused, so that the
        closing note never counts below zero."""
        for stored_by in ("an earlier run", "this run"):
            with self.subTest(stored_by):
                store = storage.Store(self.scratch / f"store of {stored_by}")
                shipped = self.scratch / f"{stored_by}.zip"
                entry = hashlib.sha256(stored_by.encode()).hexdigest()
                known = reuse.Deflated(store, shipped)
                known.placed(entry, b"deflated bytes", 0)
                known.finish()
                if stored_by == "an earlier run":
                    store = storage.Store(store.root)
                    known = reuse.Deflated(store, shipped)
                shipped.write_bytes(b"other bytes now")
                self.assertIsNone(known.get(entry))
                self.assertEqual((store.reused[reuse.DEFLATED], store.missed[reuse.DEFLATED]), (0, 1))
                shipped.write_bytes(b"deflated bytes")
                self.assertEqual(known.get(entry), b"deflated bytes")
                self.assertEqual(store.reused[reuse.DEFLATED] + store.missed[reuse.DEFLATED], 2)

    def test_file_digest_is_the_sha256_of_its_pieces_hashes(self):
        # Small pieces, so that a few kilobytes make many, hashed in threads.
        leaf = 4096
        data = text(5 * leaf + 7, 5)
        cases = [("empty", b""), ("one byte", data[:1]), ("a piece less one", data[:leaf - 1]),
                 ("one piece", data[:leaf]), ("a piece and a byte", data[:leaf + 1]),
                 ("five pieces and some", data)]
        path = self.scratch / "hashed"
        with mock.patch.object(storage, "LEAF", leaf):
            for what, content in cases:
                with self.subTest(what):
                    path.write_bytes(content)
                    pieces = [hashlib.sha256(content[at:at + leaf]).digest()
                              for at in range(0, max(len(content), 1), leaf)]
                    expected = hashlib.sha256(b"".join(pieces)).digest()
                    self.assertEqual(storage.file_digest(path), expected)
                    self.assertEqual(storage.bytes_digest(content), expected)
                    with open(path, "rb", buffering=0) as file:
                        # Just opened, with its size given.
                        self.assertEqual(storage.file_digest(file.fileno(), len(content)), expected)
                        # Read from elsewhere: taken back to its start.
                        file.seek(min(len(content), 1))
                        self.assertEqual(storage.file_digest(file.fileno()), expected)
            # Each piece counts, at either end of it.
            digests = set()
            for at in (0, leaf - 1, leaf, 3 * leaf + 5, len(data) - 1):
                changed = bytearray(data)
                changed[at] ^= 1
                path.write_bytes(changed)
                digests.add(storage.file_digest(path))
            path.write_bytes(data + b"\0")
            digests.add(storage.file_digest(path))
            path.write_bytes(data)
            digests.add(storage.file_digest(path))
        self.assertEqual(len(digests), 7)

    def test_files_round_trip_as_copies(self):
        source = self.scratch / "source.bin"
        source.write_bytes(text(3 << 20, 4))
        self.store.put_file("blob", "c" * 64, source)
        target = self.scratch / "target.bin"
        self.assertTrue(self.store.get_file("blob", "c" * 64, target))
        self.assertEqual(target.read_bytes(), source.read_bytes())
        self.assertNotEqual(target.stat().st_ino, self.store.path("blob", "c" * 64).stat().st_ino)
        self.assertEqual(target.stat().st_nlink, 1)

    def test_least_recently_used_go_first(self):
        store = storage.Store(self.scratch / "bounded", limit=3 * (48 + 1000))
        for index, name in enumerate("abcd"):
            store.put("k", name * 64, bytes(1000))
            os.utime(store.path("k", name * 64), (1000 + index, 1000 + index))
        # Used just now, "a" is kept: "b" and "c" were used least recently.
        self.assertEqual(store.get("k", "a" * 64), bytes(1000))
        abandoned = store.path("k", "a" * 64).parent / ".tmp-abandoned"
        abandoned.write_bytes(b"x")
        os.utime(abandoned, (1000, 1000))
        store.prune()
        kept = {name for name in "abcd" if store.path("k", name * 64).exists()}
        self.assertEqual(kept, {"a", "c", "d"})
        self.assertFalse(abandoned.exists())
        store.limit = 0
        store.prune()
        self.assertEqual([path for path in store.entries.rglob("*") if path.is_file()], [])

    def test_earlier_layouts_go_when_pruned(self):
        """A cache written by an earlier version, in a layout no run reads
        now, does not stay on the disk for ever; nothing else there goes."""
        earlier = self.store.root / "v2" / "blob" / "ab"
        earlier.mkdir(parents=True)
        (earlier / ("ab" * 32)).write_bytes(b"an entry of an earlier layout")
        kept = self.store.root / "notes.txt"
        kept.write_text("not an entry\n")
        self.store.put("k", "a" * 64, b"data")
        self.store.prune()
        self.assertFalse((self.store.root / "v2").exists())
        self.assertTrue(kept.exists())
        self.assertEqual(self.store.get("k", "a" * 64), b"data")

    def test_a_full_disk_stops_writing_with_its_reason(self):
        real_open = open

        def full(path, mode="r", *args, **kwargs):
            if "x" in mode:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), str(path))
            return real_open(path, mode, *args, **kwargs)

        with mock.patch("builtins.open", full):
            self.store.put("k", "a" * 64, b"data")
        self.assertFalse(self.store.writable)
        self.assertEqual(self.store.unwritable, os.strerror(errno.ENOSPC))
        self.store.put("k", "b" * 64, b"data")
        self.assertIsNone(self.store.get("k", "b" * 64))
        self.assertEqual([path.name for path in self.store.entries.rglob("*") if path.is_file()], [])

    def test_byte_code_keys_hold_the_target_version(self):
        folder = self.scratch / "code"
        folder.mkdir()
        (folder / "mod.py").write_text("X = {'a', 'b'}\n")
        folders = [(folder, "app", True)]
        left, store_made = reuse.byte_code(self.store, folders, HOST_VERSION, sys.executable)
        self.assertEqual(left, [(folder / "mod.py", "app", True)])
        made = folder / "__pycache__" / f"mod.cpython-3{base.HOST_MINOR}.pyc"
        made.parent.mkdir()
        made.write_bytes(b"byte code")
        store_made()
        self.store.settle()
        made.unlink()
        left, _ = reuse.byte_code(self.store, folders, HOST_VERSION, sys.executable)
        self.assertEqual(left, [])
        self.assertEqual(made.read_bytes(), b"byte code")
        for changed in ({"version": "3.99"}, {"shown": "other"}):
            with self.subTest(changed=changed):
                left, _ = reuse.byte_code(self.store, [(folder, changed.get("shown", "app"), True)],
                                          changed.get("version", HOST_VERSION), sys.executable)
                self.assertEqual(len(left), 1)

    def test_byte_code_is_looked_for_as_compileall_compiles(self):
        """A link to a file is compiled as that file; a link to nothing is not."""
        folder = self.scratch / "code"
        folder.mkdir()
        (folder / "mod.py").write_text("X = 1\n")
        (folder / "linked.py").symlink_to(folder / "mod.py")
        (folder / "dangling.py").symlink_to(folder / "nowhere.py")
        (folder / "notes.txt").write_text("not code\n")
        left, _ = reuse.byte_code(self.store, [(folder, "app", True)], HOST_VERSION, sys.executable)
        self.assertEqual(sorted(left), [(folder / "linked.py", "app", True), (folder / "mod.py", "app", True)])

class StoredOnce(unittest.TestCase):
    """What a first run stores, each file read once: the hashes it keeps
    for the files it read, and the folders it stores in packs."""

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="cache-once-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.store = storage.Store(self.scratch / "store")

    def test_a_kept_hash_is_only_for_the_file_as_it_was(self):
        """A file rewritten in place, its size and time kept, or replaced by
        another, is hashed again."""
        path = self.scratch / "file.bin"

        def in_place(data):
            status = path.stat()
            with open(path, "r+b") as file:
                file.write(data)
            os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))

        def replaced(data):
            other = self.scratch / "other.bin"
            other.write_bytes(data)
            os.replace(other, path)

        for how in (in_place, replaced):
            with self.subTest(how=how.__name__):
                path.write_bytes(b"first bytes")
                digests = storage.Digests()
                self.assertEqual(digests.digest(str(path)), storage.file_digest(path))
                self.assertEqual(digests.known(str(path)), storage.file_digest(path))
                how(b"other bytes")
                self.assertIsNone(digests.known(str(path)))
                self.assertEqual(digests.digest(str(path)), storage.file_digest(path))

    def test_paths_of_one_hash_keep_their_own_files_apart(self):
        """The hashes are kept by a hash of each path: two paths that share
        one never get each other's file's hash, only their own."""
        first, second = self.scratch / "first.bin", self.scratch / "second.bin"
        first.write_bytes(b"first bytes")
        second.write_bytes(b"second bytes, of another length")
        digests = storage.Digests()
        with mock.patch.object(storage.Digests, "_place", staticmethod(lambda path: 0)):
            self.assertEqual(digests.digest(str(first)), storage.file_digest(first))
            self.assertIsNone(digests.known(str(second)))
            self.assertEqual(digests.digest(str(second)), storage.file_digest(second))
            self.assertIsNone(digests.known(str(first)))
            self.assertEqual(digests.digest(str(first)), storage.file_digest(first))

    def make_folder(self):
        folder = self.scratch / "made"
        (folder / "pkg" / "sub").mkdir(parents=True)
        (folder / "pkg" / "__init__.py").write_bytes(b"")
        (folder / "pkg" / "sub" / "data.txt").write_bytes(b"small data\n" * 100)
        (folder / "pkg" / "large.bin").write_bytes(random.Random(3).randbytes(reuse.PACKED + 17))
        os.chmod(folder / "pkg" / "sub" / "data.txt", 0o600)
        return folder

    def test_a_folder_round_trips_through_its_pack(self):
        folder = self.make_folder()
        reuse.save_tree(self.store, reuse.DEPENDENCIES, "e" * 64, folder)
        # The small files in one pack, the large one an entry of its own.
        self.assertEqual(len([path for path in (self.store.entries / reuse.BLOB).rglob("*") if path.is_file()]), 2)
        # The hashes of what was read, kept for the check and the zip; and
        # no file shares its storage with the cache.
        for path in folder.rglob("*"):
            if path.is_file():
                self.assertEqual(self.store.digests.known(str(path)), storage.file_digest(path), path)
                self.assertEqual(path.stat().st_nlink, 1, path)
        target = self.scratch / "restored"
        self.assertTrue(reuse.restore_tree(self.store, reuse.DEPENDENCIES, "e" * 64, target))
        self.assertEqual(snapshot(target), snapshot(folder))
        for path in folder.rglob("*"):
            restored = target / path.relative_to(folder)
            self.assertEqual(stat.S_IMODE(restored.stat().st_mode), stat.S_IMODE(path.stat().st_mode))
            if path.is_file():
                self.assertEqual(restored.stat().st_nlink, 1)

    def test_a_large_file_is_taken_from_where_the_result_lies_only_as_it_was(self):
        """A large file is not copied into the cache but named where the
        result will lie; taken from there only with the same bytes."""
        folder = self.make_folder()
        shipped = self.scratch / "out" / "app"
        self.store.result = (str(folder), str(shipped))
        reuse.save_tree(self.store, reuse.DEPENDENCIES, "e" * 64, folder)
        # Only the pack: no copy of the large file.
        self.assertEqual(len([path for path in (self.store.entries / reuse.BLOB).rglob("*") if path.is_file()]), 1)
        shutil.move(folder, shipped)
        large = shipped / "pkg" / "large.bin"

        def changed():
            data = bytearray(large.read_bytes())
            data[5] ^= 1
            large.write_bytes(bytes(data))

        for what, change, taken in (("as it was", None, True), ("changed", changed, False),
                                    ("missing", large.unlink, False)):
            with self.subTest(what):
                if change is not None:
                    change()
                target = self.scratch / "restored"
                self.assertEqual(reuse.restore_tree(self.store, reuse.DEPENDENCIES, "e" * 64, target), taken)
                if taken:
                    self.assertEqual(snapshot(target), snapshot(shipped))
                    self.assertEqual((target / "pkg" / "large.bin").stat().st_nlink, 1)
                    shutil.rmtree(target)
                self.assertFalse(target.exists())

    def test_a_pack_with_a_changed_byte_is_not_used(self):
        folder = self.make_folder()
        reuse.save_tree(self.store, reuse.DEPENDENCIES, "e" * 64, folder)
        pack = self.store.path(reuse.BLOB, storage.key(reuse.BLOB, "pack", reuse.DEPENDENCIES, "e" * 64))
        data = bytearray(pack.read_bytes())
        data[-1] ^= 1
        pack.write_bytes(bytes(data))
        target = self.scratch / "restored"
        self.assertFalse(reuse.restore_tree(self.store, reuse.DEPENDENCIES, "e" * 64, target))
        self.assertFalse(target.exists())
        self.assertFalse(pack.exists())
        self.assertEqual(self.store.damaged, 1)


class StoredMeanwhile(unittest.TestCase):
    """A folder stored by the store's thread while the run goes on: listed
    when handed over, so that what the run adds to it after (byte code) is
    not stored, and stored as it would be at once; stopped, nothing left."""

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="cache-meanwhile-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.store = storage.Store(self.scratch / "store")
        self.addCleanup(self.store.call_off)

    def held(self):
        """Holds the store's thread until the event returned is set."""
        release = threading.Event()
        self.store.meanwhile(lambda called_off: release.wait(TIMEOUT))
        self.addCleanup(release.set)
        return release

    def make_folder(self):
        """Names whose order a walk can get wrong: "a" before "a-b" and
        "a.py", upper case first, a dot first, folders deep and empty."""
        folder = self.scratch / "made"
        for relative, data in (("pkg/__init__.py", b""), ("pkg/a-b.txt", b"dash\n"), ("pkg/a/b.py", b"B = 1\n"),
                               ("pkg/a.py", b"A = 1\n"), ("pkg/B/c.py", b"C = 1\n"), (".hidden", b"dot\n"),
                               ("zzz/deep/er/file.txt", b"deep\n" * 50),
                               ("pkg/large.bin", random.Random(5).randbytes(reuse.PACKED + 17))):
            path = folder / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        (folder / "empty").mkdir()
        os.chmod(folder / "pkg" / "a-b.txt", 0o600)
        return folder

    def restored(self, entry):
        target = self.scratch / f"restored-{entry[:1]}"
        shutil.rmtree(target, ignore_errors=True)
        return snapshot(target) if reuse.restore_tree(self.store, reuse.DEPENDENCIES, entry, target) else None

    def left_in_store(self):
        return sorted(path.name for path in self.store.entries.rglob("*") if path.is_file())

    def test_stored_as_a_folder_stored_at_once(self):
        folder = self.make_folder()
        reuse.save_tree(self.store, reuse.DEPENDENCIES, "a" * 64, folder)
        reuse.save_tree(self.store, reuse.DEPENDENCIES, "b" * 64, folder, meanwhile=True)
        self.store.settle()
        at_once, meanwhile = (json.loads(self.store.get(reuse.DEPENDENCIES, entry) or b"null")
                              for entry in ("a" * 64, "b" * 64))
        # The same lines in the same order, but the pack's own key.
        self.assertEqual([line for line in meanwhile if "pack" not in line],
                         [line for line in at_once if "pack" not in line])
        self.assertEqual(self.restored("b" * 64), snapshot(folder))
        for path in folder.rglob("*"):
            if path.is_file():
                self.assertEqual(self.store.digests.known(str(path)), storage.file_digest(path), path)

    def test_what_the_run_adds_after_is_not_stored(self):
        """Byte code compiled into the folder while it is stored."""
        folder = self.make_folder()
        before = snapshot(folder)
        release = self.held()
        reuse.save_tree(self.store, reuse.DEPENDENCIES, "c" * 64, folder, meanwhile=True)
        (folder / "pkg" / "__pycache__").mkdir()
        (folder / "pkg" / "__pycache__" / f"a.cpython-3{base.HOST_MINOR}.pyc").write_bytes(b"byte code")
        (folder / "zzz" / "new.txt").write_bytes(b"new\n")
        release.set()
        self.store.settle()
        self.assertEqual(self.restored("c" * 64), before)

    def test_byte_code_the_folder_holds_is_stored_as_it_was(self):
        """A wheel's own byte code, which the compile step writes over, is
        stored before the run goes on."""
        folder = self.make_folder()
        shipped = folder / "pkg" / "__pycache__" / f"a.cpython-3{base.HOST_MINOR}.pyc"
        shipped.parent.mkdir()
        shipped.write_bytes(b"the wheel's byte code")
        before = snapshot(folder)
        release = self.held()
        reuse.save_tree(self.store, reuse.DEPENDENCIES, "d" * 64, folder, meanwhile=True)
        shipped.write_bytes(b"compiled again")
        release.set()
        self.store.settle()
        self.assertEqual(self.restored("d" * 64), before)

    def test_a_folder_changed_since_it_was_listed_is_not_stored(self):
        def file_now_folder(folder):
            (folder / "pkg" / "a.py").unlink()
            (folder / "pkg" / "a.py").mkdir()
            (folder / "pkg" / "a.py" / "inside.txt").write_bytes(b"inside\n")

        def folder_now_link(folder):
            shutil.rmtree(folder / "zzz")
            (folder / "zzz").symlink_to(folder / "pkg")

        def file_gone(folder):
            (folder / "pkg" / "a.py").unlink()

        for what, change, raised in (("a file now a folder", file_now_folder, None),
                                     ("a folder now a link", folder_now_link, None),
                                     ("a file gone", file_gone, FileNotFoundError)):
            with self.subTest(what):
                shutil.rmtree(self.scratch / "made", ignore_errors=True)
                folder = self.make_folder()
                release = self.held()
                reuse.save_tree(self.store, reuse.DEPENDENCIES, "e" * 64, folder, meanwhile=True)
                change(folder)
                release.set()
                if raised is None:
                    self.store.settle()
                else:
                    with self.assertRaises(raised):
                        self.store.settle()
                self.assertIsNone(self.restored("e" * 64))
                self.assertEqual(self.left_in_store(), [])

    def test_called_off_stores_nothing(self):
        folder = self.make_folder()
        # Called off as it goes: stopped before the next file.
        asked = iter(range(1000))
        reuse._save_tree(self.store, reuse.DEPENDENCIES, "f" * 64, folder, reuse._listed(folder),
                         lambda: next(asked) >= 3)
        self.assertEqual(self.left_in_store(), [])
        # Called off while waiting for its turn, or once it starts.
        release = self.held()
        reuse.save_tree(self.store, reuse.DEPENDENCIES, "f" * 64, folder, meanwhile=True)
        stopper = threading.Thread(target=self.store.call_off)
        stopper.start()
        self.assertTrue(self.store._called_off.wait(TIMEOUT))
        release.set()
        stopper.join(TIMEOUT)
        self.assertFalse(stopper.is_alive())
        self.assertIsNone(self.restored("f" * 64))
        self.assertEqual(self.left_in_store(), [])

    def test_held_work_waits_for_the_store_to_go_on(self):
        """Storing held (the byte code made) starts only once the store goes
        on, in the order it was handed over, or when it is settled; called
        off, it never starts."""
        done = []
        self.store.meanwhile(lambda called_off: done.append("handed"))
        self.store.meanwhile(lambda called_off: done.append("held"), held=True)
        self.store.settle(held=False)
        self.assertEqual(done, ["handed"])
        self.store.go_on()
        self.store.settle()
        self.assertEqual(done, ["handed", "held"])
        self.store.meanwhile(lambda called_off: done.append("held again"), held=True)
        self.store.settle()
        self.assertEqual(done, ["handed", "held", "held again"])
        self.store.meanwhile(lambda called_off: done.append("never"), held=True)
        self.store.call_off()
        self.store.settle()
        self.assertEqual(done, ["handed", "held", "held again"])

    def test_byte_code_of_an_empty_index_is_stored_once_settled(self):
        """Its sources keyed by the hashes that storing the dependencies
        keeps, whatever it had yet to store when the byte code was looked
        for: the index then finds every file, and no other."""
        folder = self.make_folder()
        release = self.held()
        reuse.save_tree(self.store, reuse.DEPENDENCIES, "g" * 64, folder, meanwhile=True)
        folders = [(folder, "runtime/Lib/site-packages", False)]
        left, store_made = reuse.byte_code(self.store, folders, HOST_VERSION, sys.executable)
        self.assertEqual(sorted(left), sorted((path, str(Path("runtime/Lib/site-packages", *path.parent.relative_to(
            folder).parts)), False) for path in folder.rglob("*.py")))
        release.set()
        compiled = []
        for path in folder.rglob("*.py"):
            pyc = path.parent / "__pycache__" / f"{path.stem}.cpython-3{base.HOST_MINOR}.pyc"
            pyc.parent.mkdir(exist_ok=True)
            pyc.write_bytes(b"byte code of " + path.read_bytes())
            compiled.append(pyc)
        store_made()
        self.store.settle()
        for pyc in compiled:
            pyc.unlink()
        left, _ = reuse.byte_code(self.store, folders, HOST_VERSION, sys.executable)
        self.assertEqual(left, [])
        for pyc in compiled:
            source = pyc.parent.parent / (pyc.name.split(".")[0] + ".py")
            self.assertEqual(pyc.read_bytes(), b"byte code of " + source.read_bytes())
        # A source changed since: its byte code is not taken.
        (folder / "pkg" / "a.py").write_bytes(b"A = 2\n")
        for pyc in compiled:
            pyc.unlink()
        left, _ = reuse.byte_code(self.store, folders, HOST_VERSION, sys.executable)
        self.assertEqual(left, [(folder / "pkg" / "a.py", "runtime/Lib/site-packages/pkg", False)])


class HashedAsChecked(unittest.TestCase):
    """A first check, which knows no verdict, takes each file's hash as it
    reads it: the one kept for that very file, else of the bytes read;
    each verdict is the file's own, in processes as in this one."""

    OUT = "/srv/builds/out-of-this-machine"

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="cache-checked-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.folder = self.scratch / "made"
        self.places = [leaks.Place("--out", self.OUT)]

    def make_folder(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        for index in range(40):
            module = self.folder / f"pkg{index % 3}" / f"mod{index:02d}.py"
            module.parent.mkdir(parents=True, exist_ok=True)
            module.write_text(f"VALUE = {index}\n" * (index + 1))
        record = self.folder / "pkg0" / "tool-1.0.dist-info" / "direct_url.json"
        record.parent.mkdir()
        record.write_text('{"url": "https://example.org/tool-1.0.tar.gz"}')
        (self.folder / "large.bin").write_bytes(random.Random(9).randbytes(3 * leaks.CHUNK + 5))
        (self.folder / "linked.py").symlink_to("pkg0/mod00.py")

    def check(self, store):
        leaks.check(self.folder, self.places, False,
                    known=lambda searched, windows: reuse.Verdicts(store, searched, windows))

    def verdicts(self, store):
        entry = storage.key(reuse.VERDICT, False, *reuse.significant(leaks.needles(self.places, False)))
        content = store.get(reuse.VERDICT, entry, counted=False) or b""
        return {content[at:at + 32] for at in range(0, len(content), 32)}

    def files(self):
        return sorted(path for path in self.folder.rglob("*") if path.is_file() and not path.is_symlink())

    @staticmethod
    def entry(path):
        flag = b"U" if path.name == "direct_url.json" else b"F"
        return hashlib.sha256(flag + storage.file_digest(path)).digest()

    def ways(self):
        """The check's files read by processes, and by this process."""
        yield "processes", base.with_processes(self)
        yield "this process", mock.patch.object(reuse.batches, "processes", lambda workers, items: None)

    def test_each_verdict_and_hash_is_the_files_own(self):
        for way, patched in self.ways():
            with self.subTest(way), patched:
                self.make_folder()
                store = storage.Store(self.scratch / f"store-{way}")
                # Some hashes kept before, as storing the dependencies keeps them.
                for path in self.files()[::2]:
                    store.digests.digest(str(path))
                self.check(store)
                self.assertEqual(self.verdicts(store), {self.entry(path) for path in self.files()})
                for path in self.files():
                    self.assertEqual(store.digests.known(str(path)), storage.file_digest(path), path)
                # And the next check finds each of them clean.
                self.check(store)
                self.assertEqual(store.reused[reuse.VERDICT], len(self.files()))

    def test_a_file_changed_after_its_hash_was_kept_is_hashed_as_read(self):
        """Rewritten in place, its size and time kept: the hash kept is not
        its own, and its verdict must not clear the bytes it held."""
        for way, patched in self.ways():
            with self.subTest(way), patched:
                self.make_folder()
                store = storage.Store(self.scratch / f"store-changed-{way}")
                named = self.folder / "pkg1" / "settings.py"
                leak = f"HOME = '{self.OUT}/cache'\n".encode()
                named.write_bytes(leak)
                status = named.stat()
                store.digests.digest(str(named))
                with open(named, "r+b") as file:
                    file.write(b"HOME = 'x'".ljust(len(leak) - 1) + b"\n")
                os.utime(named, ns=(status.st_atime_ns, status.st_mtime_ns))
                self.check(store)
                self.assertIn(self.entry(named), self.verdicts(store))
                self.assertEqual(store.digests.known(str(named)), storage.file_digest(named))
                named.write_bytes(leak)
                with self.assertRaises(PackageError) as raised:
                    self.check(store)
                self.assertIn(f"pkg1/settings.py holds {self.OUT}", str(raised.exception))


def main():
    unittest.main(argv=base.options(), verbosity=2)


if __name__ == "__main__":
    main()
