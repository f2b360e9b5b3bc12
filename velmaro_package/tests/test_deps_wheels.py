#!/usr/bin/env python3
"""Tests of the packaging command with real wheels, Debian's own pip and
setuptools (packages python3-pip-whl and python3-setuptools-whl): console
scripts, a .pth file and hundreds of modules.

The packaged folder runs for real: this machine's CPython stands in for
runtime/python.exe (it applies the same ._pth rules beside its executable),
a link lib/pythonX.Y/site-packages -> ../../Lib/site-packages lets this
machine's site find what Windows' site finds as PREFIX\\Lib\\site-packages,
and the native launcher starts it. The service answers on the launcher's
fixed port 127.0.0.1:48132, so the tests run in a network namespace of their
own where the system allows one: another program on this machine may hold
that port.
"""
import csv
import io
import marshal
import os
import py_compile
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from pathlib import Path
from unittest import mock


import fixtures
from fixtures import (HOST_MINOR, SCRIPT, TIMEOUT, TINYDEP_FILES, copy_wheels, fetch_page, make_runnable, make_wheel,
                      PackageTest, pyc_flags, real_wheels, record_hash, skip_without_wheels, snapshot, stop,
                      without_progress, write_app)
from velmaro_package.deps import installed
from velmaro_package.folder import leaks
from velmaro_package.errors import PackageError

EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}
CHECKED_HASH = 3  # the flags word of a checked-hash .pyc


def record_rows(site_packages):
    """Each RECORD line of the folder's distributions: (RECORD, path, hash, size)."""
    for record in sorted(site_packages.glob("*.dist-info/RECORD")):
        with open(record, newline="", encoding="utf-8") as lines:
            for row in csv.reader(lines):
                yield (record, *row)


def wheel_record_slips(wheels):
    """The RECORD rows of the wheels themselves whose hash is not their
    member's: {path: (hash the RECORD gives, the member's own hash)}. A
    wheel patched after it was built (Debian's pip, for one) carries them,
    and an installer passes them on as they are."""
    slips = {}
    for wheel in wheels:
        with zipfile.ZipFile(wheel) as archive:
            record = next(name for name in archive.namelist() if name.endswith(".dist-info/RECORD"))
            for path, hashed, _ in csv.reader(io.StringIO(archive.read(record).decode("utf-8"))):
                if hashed and record_hash(archive.read(path)) != hashed:
                    slips[path] = (hashed, record_hash(archive.read(path)))
    return slips


class RealWheels(PackageTest):
    """The real wheels packaged and run through the native launcher."""

    @classmethod
    def setUpClass(cls):
        skip_without_wheels()

    def package_real(self, out, app, wheels, *args, cwd=None):
        command = [sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(app), "--out",
                   str(out), "--launcher", str(self.launcher()), "--wheels", str(wheels), *args]
        result = without_progress(subprocess.run(
            command, stdin=subprocess.DEVNULL, capture_output=True, text=True, cwd=cwd,
            env=dict(os.environ, **EPOCH, XDG_CACHE_HOME=str(self.cache_home()), **fixtures.uv_environment()),
            timeout=TIMEOUT))
        self.assertPackaged(result)
        self.assertEqual(result.stderr, "")
        # Not a terminal: one line for each long step, as it ends.
        self.assertEqual([line.split(":")[0] for line in result.progress],
                         ["uv", "uv", "compiling", "checking", "zipping"])
        return result

    def assertShipsNothingOfPip(self, site_packages, wheels):
        """No console scripts, no direct_url.json, and every RECORD line names
        a file that ships, with its hash (or, where the wheel's own RECORD
        gives another, that one, for the wheel's bytes): together they list
        every file but the byte code."""
        for folder in ("bin", "Scripts"):
            self.assertFalse((site_packages / folder).exists(), f"{folder} shipped")
        self.assertEqual(list(site_packages.glob("*.dist-info/direct_url.json")), [])
        slips = wheel_record_slips(sorted(Path(wheels).glob("*.whl")))
        listed = set()
        for record, path, hashed, size in record_rows(site_packages):
            shipped = site_packages / path
            self.assertTrue(shipped.is_file(), f"{record.parent.name} lists {path}, which is not shipped")
            if hashed:
                actual = record_hash(shipped.read_bytes())
                self.assertEqual((hashed, int(size)), (slips.get(path, (actual,))[0], shipped.stat().st_size), path)
                if path in slips:
                    self.assertEqual(actual, slips[path][1], f"{path} is not the wheel's own")
            listed.add(path)
        files = {path.relative_to(site_packages).as_posix() for path in site_packages.rglob("*")
                 if path.is_file() and path.parent.name != "__pycache__"}
        self.assertEqual(files, listed)
        self.assertIn("pip/_internal/cli/main.py", listed)

    def run_folder(self, launcher):
        """Starts the folder's launcher with the interpreter's imports shown
        (PYTHONVERBOSE, which the launcher passes on); returns the page and
        the files the modules under the folder were loaded from."""
        errors_path = self.scratch / "errors.txt"
        with open(errors_path, "wb") as errors, open(self.scratch / "output.txt", "wb") as out:
            process = subprocess.Popen([str(launcher)], stdin=subprocess.DEVNULL, stdout=out, stderr=errors,
                                       env=dict(os.environ, PYTHONVERBOSE="1"), cwd=self.scratch,
                                       start_new_session=True)
        self.addCleanup(stop, process)
        page = fetch_page(time.monotonic() + 120)
        stop(process)
        verbose = errors_path.read_text(encoding="utf-8", errors="replace")
        self.assertIsNotNone(page, f"the page did not answer: {verbose[-3000:]}")
        folder = os.path.realpath(launcher.parent) + os.sep
        # "code object from '<.pyc>'", and without quotes for a source compiled afresh.
        found = re.findall(r"^# code object from (?:'(.+)'|(.+))$", verbose, re.M)
        loaded = {os.path.realpath(quoted or bare) for quoted, bare in found}
        return page, {path[len(folder):] for path in loaded if path.startswith(folder)}

    def test_packaged_then_run_from_checked_byte_code(self):
        if not fixtures.OPTIONS.launcher:
            self.skipTest("needs --launcher, the native launcher (build/release/launcher)")
        app = write_app(self.scratch / "source" / "app")
        wheels = copy_wheels(self.scratch / "real wheels")
        out = self.scratch / "out"
        self.package_real(out, app, wheels, "--name", "Real App")
        folder = out / "Real App"
        site_packages = folder / "runtime" / "Lib" / "site-packages"
        self.assertShipsNothingOfPip(site_packages, wheels)
        self.assertGreater(len(list(folder.rglob("*.py"))), 300)
        pycs = list(folder.rglob("*.pyc"))
        self.assertEqual([path for path in pycs if pyc_flags(path) != CHECKED_HASH], [])

        launcher = make_runnable(folder, fixtures.OPTIONS.launcher)
        byte_code = {path: path.read_bytes() for path in pycs}
        page, loaded = self.run_folder(launcher)
        versions = {wheel.name.split("-")[0]: wheel.name.split("-")[1] for wheel in real_wheels()}
        self.assertEqual(page, f"greeting=shipped\npip={versions['pip']}\npip main=pip._internal.cli.main\n"
                               f"setuptools={versions['setuptools']}\nshim at start=True\n")
        tag = f"cpython-3{HOST_MINOR}"
        site = "runtime/Lib/site-packages/"
        for module in ("app/__pycache__/__main__", "app/greeting/__pycache__/__init__",
                       site + "pip/_internal/cli/__pycache__/main", site + "setuptools/__pycache__/__init__",
                       site + "_distutils_hack/__pycache__/__init__"):
            self.assertIn(f"{module}.{tag}.pyc", loaded)
        from_source = sorted(path for path in loaded if not path.endswith(f".{tag}.pyc"))
        self.assertEqual(from_source, [], "modules compiled from their source")
        self.assertGreater(len(loaded), 200)
        self.assertEqual({path: path.read_bytes() for path in folder.rglob("*.pyc")}, byte_code,
                         "byte code was written or rewritten")

        # A support person's edit counts: its module is compiled afresh.
        (folder / "app" / "greeting" / "__init__.py").write_text('TEXT = "edited"\n')
        page, loaded_again = self.run_folder(launcher)
        self.assertTrue(page.startswith("greeting=edited\n"), page)
        self.assertIn("app/greeting/__init__.py", loaded_again)
        self.assertEqual(loaded_again - {"app/greeting/__init__.py"},
                         loaded - {f"app/greeting/__pycache__/__init__.{tag}.pyc"})

    def test_same_bytes_from_other_folders(self):
        """Another OUT, another wheels folder, the app's copy elsewhere, and
        another working directory, with relative paths in one run and
        absolute ones in the other."""
        first = self.scratch / "first"
        write_app(first / "app")
        copy_wheels(first / "wheels")
        self.package_real("out", "app", "wheels", cwd=first)
        second = self.scratch / "second place" / "深 处"
        (self.scratch / "elsewhere").mkdir()
        shutil.copytree(first / "app", second / "my app", copy_function=shutil.copyfile)
        copy_wheels(second / "other wheels")
        # Cold, as the first: pip and every step run again from the other folders.
        # Named as the first, which takes its folder's name.
        self.package_real(self.scratch / "elsewhere" / "out", second / "my app", second / "other wheels",
                          "--no-cache", "--name", "app", cwd=self.scratch)
        first_zip = (first / "out" / "app.zip").read_bytes()
        second_zip = (self.scratch / "elsewhere" / "out" / "app.zip").read_bytes()
        self.assertTrue(first_zip == second_zip, "the same inputs from other folders gave different zips")
        with zipfile.ZipFile(first / "out" / "app.zip") as archive:
            self.assertIn("app/runtime/Lib/site-packages/pip/_internal/cli/main.py", archive.namelist())


class MachinePathsRefused(PackageTest):
    """A path of the packaging machine planted in the result: the command
    refuses it, naming the file and the path, and leaves OUT as it was."""

    def test_planted_paths(self):
        s = self.scratch
        app = write_app(s / "my app" / "app", {"__main__.py": "", "__init__.py": ""})
        linked_app = s / "linked"
        linked_app.symlink_to(app, target_is_directory=True)
        spaced_wheels = s / "my wheels"
        spaced_wheels.mkdir()
        make_wheel(spaced_wheels, "tinydep", TINYDEP_FILES)
        requirements = s / "project" / "requirements.txt"
        requirements.parent.mkdir()
        requirements.write_text("tinydep\n")
        out = s / "out"
        # The Python that runs the command is a user's own in a virtual
        # environment or the home folder (a version manager's).
        python_is_own = sys.prefix != sys.base_prefix or Path.home() in Path(sys.prefix).parents
        cases = [
            # what, planted text, arguments, the path the error names, its place
            ("the app's own folder", f"HERE = {str(app)!r}\n", [], str(app), "--app"),
            ("the app's folder resolved, given through a link", f"HERE = {str(app)!r}\n",
             ["--app", str(linked_app)], str(app), "--app"),
            ("the program folder's path in OUT", f"DATA = '{out}/app/data'\n", [], str(out), "--out"),
            ("a file: URL of a wheel", "URL = 'file://" + str(spaced_wheels).replace(" ", "%20") + "/x.whl'\n",
             ["--wheels", str(spaced_wheels)], str(spaced_wheels).replace(" ", "%20"), "--wheels"),
            ("the requirements file", f"FROM = {str(requirements)!r}\n",
             ["--wheels", str(spaced_wheels), "--requirements", str(requirements)], str(requirements.parent),
             "the folder of --requirements"),
        ]
        if python_is_own:
            cases.append(("the packaging Python's script line", f"#!{sys.prefix}/bin/python3\n", [], sys.prefix,
                          "the Python that runs this command"))
        out.mkdir()
        (out / "kept.txt").write_text("kept")
        for what, planted, args, path, place in cases:
            with self.subTest(what):
                (app / "planted.txt").write_text(planted)
                before = snapshot(out)
                # --force, so that a case that wrongly succeeds does not fail the next one.
                result = self.package("--force", *args, app=None if "--app" in args else app, out=out)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stderr, f"package: the result failed its check: app/planted.txt holds "
                                                f"{path}, the path of {place} on this machine\n")
                self.assertEqual(snapshot(out), before)

    def test_a_wheel_given_by_its_path(self):
        """pip records where a wheel given by its path lay (direct_url.json),
        as a file: URL."""
        skip_without_wheels()
        project = self.scratch / "my project"
        wheels = copy_wheels(project / "wheels")
        setuptools_wheel = next(wheels.glob("setuptools-*.whl"))
        requirements = project / "requirements.txt"
        requirements.write_text(f"{setuptools_wheel}\n")
        record = "runtime/Lib/site-packages/" + setuptools_wheel.name.split("-py3")[0] + ".dist-info/direct_url.json"
        for what, args in (("without --wheels", []), ("with --wheels", ["--wheels", str(wheels)])):
            with self.subTest(what):
                result = self.package("--requirements", str(requirements), *args)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stderr, f"package: the result failed its check: {record} records "
                                                f"{setuptools_wheel.as_uri()}, where a wheel lay on this machine; "
                                                "give the wheel by name, with --wheels\n")

    def test_paths_that_name_no_place_of_this_run(self):
        app = write_app(self.scratch / "proj" / "app", {"__main__.py": "", "__init__.py": ""})
        (app / "other.py").write_text(
            "#!/usr/bin/python3\n"  # a system-wide Python, named by ordinary packages
            f"OLD = {str(app) + '-old'!r}\n")  # a longer name that begins like the app's folder
        self.assertPackaged(self.package(app=app))


class WheelsByName(PackageTest):
    """--wheels without requirements: each wheel of the folder installed by
    its name and version, found there as in an index."""

    def test_the_wheel_for_windows_is_chosen(self):
        wheels = self.scratch / "dual wheels"
        wheels.mkdir()
        make_wheel(wheels, "dual", {"dual/__init__.py": "KIND = 'windows'\n"}, tag="py3-none-win_amd64")
        make_wheel(wheels, "dual", {"dual/__init__.py": "KIND = 'linux'\n"}, tag="py3-none-manylinux_2_17_x86_64")
        self.assertPackaged(self.package("--wheels", str(wheels)))
        site_packages = self.scratch / "out" / "app" / "runtime" / "Lib" / "site-packages"
        self.assertEqual((site_packages / "dual" / "__init__.py").read_text(), "KIND = 'windows'\n")
        self.assertFalse((site_packages / "dual-1.0.dist-info" / "direct_url.json").exists())

    def test_a_file_not_named_as_a_wheel(self):
        wheels = self.scratch / "odd wheels"
        wheels.mkdir()
        make_wheel(wheels, "tinydep", TINYDEP_FILES)
        (wheels / "tinydep.whl").write_bytes((wheels / "tinydep-1.0-py3-none-any.whl").read_bytes())
        result = self.package("--wheels", str(wheels))
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr, f"package: --wheels {wheels}: tinydep.whl is not named as a wheel is "
                                        f"(NAME-VERSION-PYTHON-ABI-PLATFORM.whl)\n")
        self.assertFalse((self.scratch / "out").exists())


class MachinePathForms(unittest.TestCase):
    """Where the check finds a path: its forms on POSIX and Windows, whole
    names only, and the most specific place."""

    CASES = [
        # what, windows, places (what, path), file text, the text found and its place (or None)
        ("as given", False, [("--app", "/srv/build/myapp")], b"x = '/srv/build/myapp/x.py'",
         ("/srv/build/myapp", "--app")),
        ("at the end of the file", False, [("--app", "/srv/build/myapp")], b"x=/srv/build/myapp",
         ("/srv/build/myapp", "--app")),
        ("a file: URL", False, [("--wheels", "/srv/my wheels/\u4e2d")],
         b"file:///srv/my%20wheels/%E4%B8%AD/pip.whl", ("/srv/my%20wheels/%E4%B8%AD", "--wheels")),
        ("a longer name", False, [("--out", "/srv/build/dist")], b"/srv/build/distribution/x", None),
        ("in byte code, after its length", False, [("the work folder", "/srv/out/.package-x1")],
         # The file name's length, 50, is written as "2" before it.
         marshal.dumps(compile("", "/srv/out/.package-x1/app/" + "m" * 22 + ".py", "exec")),
         ("/srv/out/.package-x1", "the work folder")),
        ("directly below the root", False, [("--out", "/tmp")], b"/tmp/x", None),
        ("the most specific place", False, [("--app", "/srv/proj"), ("--wheels", "/srv/proj/wheels")],
         b"'/srv/proj/wheels/a.whl'", ("/srv/proj/wheels", "--wheels")),
        ("Windows, as given", True, [("--app", "C:\\Users\\Me\\My App")], b'"C:\\Users\\Me\\My App\\x.py"',
         ("C:\\Users\\Me\\My App", "--app")),
        ("Windows, in another case", True, [("--app", "C:\\Users\\Me\\My App")], b"c:\\users\\me\\my app\\x",
         ("c:\\users\\me\\my app", "--app")),
        ("Windows, with slashes", True, [("--app", "C:\\Users\\Me\\My App")], b"C:/Users/Me/My App/x",
         ("C:/Users/Me/My App", "--app")),
        ("Windows, in a string literal", True, [("--app", "C:\\Users\\Me\\My App")],
         b"'C:\\\\Users\\\\Me\\\\My App\\\\x'", ("C:\\\\Users\\\\Me\\\\My App", "--app")),
        ("Windows, a file: URL", True, [("--wheels", "C:\\Users\\Me\\My Wheels")],
         b"file:///C:/Users/Me/My%20Wheels/pip.whl", ("C:/Users/Me/My%20Wheels", "--wheels")),
        ("Windows, a longer name", True, [("--app", "C:\\Users\\Me\\App")], b"C:\\Users\\Me\\Apps", None),
        ("Windows, directly below a drive", True, [("--out", "C:\\dist")], b"C:\\dist\\x", None),
    ]

    def test_forms(self):
        for what, windows, places, text, expected in self.CASES:
            with self.subTest(what):
                needles = leaks.needles([leaks.Place(*place) for place in places], windows)
                hit = leaks.find(text, needles, windows)
                if expected is None:
                    self.assertIsNone(hit)
                else:
                    start, needle = hit
                    found = text[start:start + len(needle.text)].decode()
                    self.assertEqual((found, needle.place.what), expected)

    def test_python_folders(self):
        cases = [
            # what, prefix, base prefix, home, the folders checked
            ("version manager's", "/home/me/.pyenv/versions/3.11.7", "/home/me/.pyenv/versions/3.11.7",
             "/home/me", ["/home/me/.pyenv/versions/3.11.7"]),
            ("virtual environment on a system Python", "/srv/proj/.venv", "/usr", "/home/me", ["/srv/proj/.venv"]),
            ("virtual environment on a version manager's", "/home/me/proj/.venv", "/home/me/.pyenv/versions/3.12.1",
             "/home/me", ["/home/me/proj/.venv", "/home/me/.pyenv/versions/3.12.1"]),
            ("system-wide", "/usr", "/usr", "/home/me", []),
            ("system-wide, home at the root", "/usr", "/usr", "/", []),
            ("home itself", "/home/me", "/home/me", "/home/me", []),
        ]
        for what, prefix, base_prefix, home, expected in cases:
            with self.subTest(what):
                self.assertEqual(leaks.python_folders(prefix, base_prefix, home), expected)

    def test_the_first_file_and_a_link_are_named(self):
        folder = Path(tempfile.mkdtemp(prefix="leaks-test-"))
        self.addCleanup(shutil.rmtree, folder)
        work = folder / "out" / ".package-x1y2"
        (folder / "a").mkdir()
        (folder / "a" / "clean.txt").write_text("nothing here")
        (folder / "a" / "link").symlink_to(work / "site-packages")
        (folder / "b.txt").write_text(f"{work}/x")
        places = [leaks.Place("the work folder", str(work))]
        with self.assertRaises(PackageError) as raised:
            leaks.check(folder, places)
        self.assertEqual(str(raised.exception), f"the result failed its check: a/link holds {work}, the path of "
                                                f"the work folder on this machine")
        (folder / "a" / "link").unlink()
        with self.assertRaises(PackageError) as raised:
            leaks.check(folder, places)
        self.assertIn("b.txt holds", str(raised.exception))
        (folder / "b.txt").unlink()
        leaks.check(folder, places)

    def test_byte_code_compiled_where_it_lay(self):
        # Byte code names its source as it was compiled: without -d, by the
        # path of the work folder.
        folder = Path(tempfile.mkdtemp(prefix="leaks-test-"))
        self.addCleanup(shutil.rmtree, folder)
        source = folder / "app" / "module.py"
        source.parent.mkdir()
        source.write_text("VALUE = 1\n")
        places = [leaks.Place("the work folder", str(folder))]
        byte_code = Path(py_compile.compile(str(source), doraise=True))
        with self.assertRaises(PackageError) as raised:
            leaks.check(folder, places)
        self.assertEqual(str(raised.exception), f"the result failed its check: "
                                                f"{byte_code.relative_to(folder).as_posix()} holds {folder}, the path "
                                                "of the work folder on this machine")
        py_compile.compile(str(source), dfile="app/module.py", doraise=True)
        leaks.check(folder, places)


class MachinePathsAcrossChunks(unittest.TestCase):
    """Files are read in chunks: a path across two of them is found all the
    same, judged by the byte after it, and the longest place there named."""

    def test_paths_at_the_edge_of_a_chunk(self):
        folder = Path(tempfile.mkdtemp(prefix="leaks-test-"))
        self.addCleanup(shutil.rmtree, folder)
        out = "/srv/builds/out"
        work = out + "/.package-x1y2"
        places = [leaks.Place("--out", out), leaks.Place("the work folder", work)]
        edge = leaks.CHUNK
        cases = [
            # what, where the text starts, the text, what the error names (None: no error)
            *((f"--out starting {shift} bytes before the edge", edge - shift, out + "/x", (out, "--out"))
              for shift in (len(out) + 1, len(out), len(out) - 1, len(out) // 2, 1, 0)),
            ("--out ending at the edge, a longer name after it", edge - len(out), out + "-old", None),
            ("--out ending at the edge, a slash after it", edge - len(out), out + "/", (out, "--out")),
            ("the work folder across the edge, --out before it", edge - len(out) - 2, work + " x",
             (work, "the work folder")),
            ("--out across the second edge", 2 * edge - 3, out + "\n", (out, "--out")),
        ]
        for what, start, text, expected in cases:
            with self.subTest(what):
                data = bytearray(b"a" * (2 * edge + 100))
                data[start:start + len(text)] = text.encode()
                (folder / "data.bin").write_bytes(bytes(data))
                if expected is None:
                    leaks.check(folder, places)
                    continue
                with self.assertRaises(PackageError) as raised:
                    leaks.check(folder, places)
                self.assertEqual(str(raised.exception), f"the result failed its check: data.bin holds "
                                                        f"{expected[0]}, the path of {expected[1]} on this machine")


class MachinePathsInProcesses(unittest.TestCase):
    """Many files are read by processes: the first file in order of name
    that names a place is the one refused, whichever process read it, a
    direct_url.json is refused from there too, and a process that ends
    stops the check with one line."""

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="leaks-test-"))
        self.addCleanup(shutil.rmtree, self.folder)
        self.out = "/srv/builds/out"
        self.places = [leaks.Place("--out", self.out)]
        for index in range(800):
            module = self.folder / f"pkg{index % 7}" / f"mod{index:04d}.py"
            module.parent.mkdir(exist_ok=True)
            module.write_text(f"VALUE = {index}\n" * 40)
        patched = fixtures.with_processes(self)
        patched.start()
        self.addCleanup(patched.stop)

    def refused(self):
        with self.assertRaises(PackageError) as raised:
            leaks.check(self.folder, self.places)
        return str(raised.exception)

    def test_the_first_file_in_order_is_refused(self):
        leaks.check(self.folder, self.places)
        for name in ("pkg6/mod0900.py", "pkg2/mod0450.py", "pkg0/mod0007.py"):
            (self.folder / name).write_text(f"HOME = '{self.out}/cache'\n")
            self.assertEqual(self.refused(), f"the result failed its check: {name} holds {self.out}, "
                                             "the path of --out on this machine")

    def test_a_wheel_recorded_where_it_lay(self):
        record = self.folder / "pkg5" / "tiny-1.0.dist-info" / "direct_url.json"
        record.parent.mkdir()
        record.write_text('{"url": "file:///tmp/wheels/tiny-1.0-py3-none-any.whl"}')
        self.assertEqual(self.refused(), "the result failed its check: pkg5/tiny-1.0.dist-info/direct_url.json "
                                         "records file:///tmp/wheels/tiny-1.0-py3-none-any.whl, where a wheel lay on "
                                         "this machine; give the wheel by name, with --wheels")

    def test_a_process_that_ends(self):
        parent, found = os.getpid(), leaks._found

        def ending(*args):
            if os.getpid() != parent:
                os._exit(9)
            return found(*args)

        with mock.patch.object(leaks, "_found", ending):
            self.assertEqual(self.refused(), "checking stopped: a process reading the files ended before its work "
                                             "was done")


class InstallerLeftovers(unittest.TestCase):
    """What uv leaves in --target, on Linux and as a Windows packaging
    machine leaves it: console scripts in bin or Scripts, listed there,
    data files listed where they lie, a file listed that is gone."""

    def test_scripts_removed_and_record_made_true(self):
        target = Path(tempfile.mkdtemp(prefix="installed-test-"))
        self.addCleanup(shutil.rmtree, target)
        files = {
            "Scripts/tool.exe": b"MZ launcher for C:\\Users\\Me\\python.exe",
            "bin/tool": b"#!/home/me/venv/bin/python\n",
            "bin/sub/kept.txt": b"deeper than a script",
            "share/doc/tool.txt": b"documentation",
            "tool/__init__.py": b"",
            "lib/__init__.py": b"# a package named lib\n",
            "tool-1.0.dist-info/METADATA": b"Name: tool\n",
        }
        for name, data in files.items():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            (target / name).write_bytes(data)
        record = target / "tool-1.0.dist-info" / "RECORD"
        record.write_bytes(b"Scripts/tool.exe,sha256=a,36\r\nbin/tool,sha256=b,28\r\n"
                           b"share/doc/tool.txt,sha256=c,13\r\nlib/__init__.py,sha256=d,23\r\n"
                           b'"tool,gone.py",sha256=e,1\r\ntool-1.0.dist-info/METADATA,sha256=f,11\r\n'
                           b"tool-1.0.dist-info/RECORD,,\r\ntool/__init__.py,sha256=g,0\r\n")
        installed.tidy(target)
        self.assertFalse((target / "Scripts").exists())
        self.assertFalse((target / "bin" / "tool").exists())
        self.assertTrue((target / "bin" / "sub" / "kept.txt").is_file(), "a file below bin/ that is no script")
        self.assertEqual(record.read_bytes(), b"share/doc/tool.txt,sha256=c,13\r\nlib/__init__.py,sha256=d,23\r\n"
                                              b"tool-1.0.dist-info/METADATA,sha256=f,11\r\n"
                                              b"tool-1.0.dist-info/RECORD,,\r\ntool/__init__.py,sha256=g,0\r\n")
        before = snapshot(target)
        installed.tidy(target)
        self.assertEqual(snapshot(target), before, "tidying twice changed the folder")

    def test_a_package_named_as_a_script_folder(self):
        target = Path(tempfile.mkdtemp(prefix="installed-test-"))
        self.addCleanup(shutil.rmtree, target)
        (target / "bin").mkdir()
        (target / "bin" / "__init__.py").write_bytes(b"# a package named bin\n")
        (target / "bin-1.0.dist-info").mkdir()
        record = target / "bin-1.0.dist-info" / "RECORD"
        record.write_bytes(b"bin/__init__.py,sha256=d,23\n")
        installed.tidy(target)
        self.assertTrue((target / "bin" / "__init__.py").is_file(), "a package named bin was removed")
        self.assertEqual(record.read_bytes(), b"bin/__init__.py,sha256=d,23\n")


def main():
    # --launcher: the native launcher; the run through it is skipped without it.
    argv = fixtures.options(native_launcher=True)
    fixtures.enter_private_network()
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
