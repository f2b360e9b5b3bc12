#!/usr/bin/env python3
"""Tests of the packaging command's wheel, as a packager gets it: built by
tools/build_wheel.py (what scripts/wheel runs) with Debian's build backend
around the Windows build's launcher.exe, installed into a new virtual
environment without an index, and run as the installed velmaro-package with
neither the checkout, bash, CMake nor a compiler on PATH. Its result's
launcher.exe starts the Windows test child, as python.exe, under Wine.
"""
import ast
import csv
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

import fixtures
from fixtures import (DEMO, HOST_MINOR, PASSWORD, SOURCE, STAND_IN_EXE, STARTING, STOP_HINT, TIMEOUT, TINYDEP_FILES,
                      Certificates, make_embed, make_wheel, record_hash, snapshot)

BUILD_WHEEL = SOURCE / "tools" / "build_wheel.py"
PACKAGE_SCRIPT = SOURCE / "scripts" / "package"
# Debian's setuptools, wheel and build are installed for the system's own interpreter.
BUILD_PYTHON = Path("/usr/bin/python3")
EPOCH = "1700000000"
EPOCH_TIME = (2023, 11, 14, 22, 13, 20)
TOOLCHAIN = ("cmake", "ninja", "x86_64-w64-mingw32-g++-posix", "x86_64-w64-mingw32-gcc-posix", "g++", "gcc",
             "bash", "sh")


def source_version():
    """__version__ as the checkout's velmaro_package/__init__.py sets it."""
    tree = ast.parse((SOURCE / "velmaro_package" / "__init__.py").read_text())
    for node in tree.body:
        if isinstance(node, ast.Assign) and [target.id for target in node.targets] == ["__version__"]:
            return node.value.value
    raise AssertionError("no __version__ in velmaro_package/__init__.py")


def build_wheel(out, work, launcher, script=BUILD_WHEEL, epoch=EPOCH):
    environment = dict(os.environ)
    environment.pop("SOURCE_DATE_EPOCH", None)
    if epoch is not None:
        environment["SOURCE_DATE_EPOCH"] = epoch
    return subprocess.run([str(BUILD_PYTHON), str(script), "--launcher", str(launcher), "--out", str(out),
                           "--work", str(work)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=environment, timeout=TIMEOUT)


def source_state():
    """The package's source files and the top of the checkout, to show that
    building the wheel leaves them as they were."""
    state = {path: hashlib.sha256(data).hexdigest() if isinstance(data, bytes) else data
             for path, data in snapshot(SOURCE / "velmaro_package").items()
             if "__pycache__" not in Path(path).parts}
    state["top"] = sorted(path.name for path in SOURCE.iterdir() if path.name not in ("build", "dist"))
    return state


def find_python39():
    """A Python 3.9: python3.9 on PATH, or one of pyenv's."""
    candidates = []
    if shutil.which("python3.9"):
        candidates.append(shutil.which("python3.9"))
    if shutil.which("pyenv"):
        root = subprocess.run(["pyenv", "root"], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if root.returncode == 0:
            versions = Path(root.stdout.strip(), "versions")
            candidates += [str(path) for path in sorted(versions.glob("3.9*/bin/python3.9"))]
    for candidate in candidates:
        probe = subprocess.run([candidate, "-c", "import sys, ensurepip; print(sys.version_info[:2] == (3, 9))"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if probe.stdout.strip() == "True":
            return candidate
    return None


class Environment:
    """A new virtual environment with only the wheel installed, offline."""

    def __init__(self, folder, python, wheel):
        self.folder = Path(folder)
        made = subprocess.run([python, "-m", "venv", str(self.folder)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)
        if made.returncode != 0:
            raise AssertionError(f"venv failed: {made.stdout}{made.stderr}")
        self.bin = self.folder / ("Scripts" if os.name == "nt" else "bin")
        self.python = self.bin / "python"
        self.command = self.bin / "velmaro-package"
        # uv, a dependency of the wheel, from the folder scripts/install-uv fills.
        installed = subprocess.run([str(self.python), "-m", "pip", "install", "--no-index", "--no-input",
                                    "--disable-pip-version-check", "--find-links", str(fixtures.UV_WHEELS),
                                    str(wheel)], stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=TIMEOUT)
        if installed.returncode != 0:
            raise AssertionError(f"pip install failed: {installed.stdout}{installed.stderr}")
        where = subprocess.run([str(self.python), "-c", "import pathlib, velmaro_package; "
                                "print(pathlib.Path(velmaro_package.__file__).resolve().parent)"],
                               cwd=self.folder, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.package = Path(where.stdout.strip())


def bare_path(folder, *tools):
    """A PATH with the environment's scripts and links to the named tools
    only: no cmake, compiler or shell."""
    folder.mkdir(exist_ok=True)
    for tool in tools:
        link = folder / tool
        if not link.exists():
            link.symlink_to(shutil.which(tool))
    return os.pathsep.join([str(ENVIRONMENT.bin), str(folder)])


# Made once in setUpModule: the wheel, its bytes, and the environment it is installed in.
SCRATCH = None
WHEEL = None
WHEEL_BYTES = None
ENVIRONMENT = None
SOURCE_BEFORE = None


def setUpModule():
    global SCRATCH, WHEEL, WHEEL_BYTES, ENVIRONMENT, SOURCE_BEFORE
    if not (fixtures.OPTIONS.launcher and fixtures.OPTIONS.child):
        raise unittest.SkipTest("needs --launcher and --child (the Windows build)")
    probe = subprocess.run([str(BUILD_PYTHON), "-c", "import build, setuptools, wheel"], capture_output=True)
    if probe.returncode != 0:
        raise unittest.SkipTest(f"needs {BUILD_PYTHON} with Debian's python3-build, python3-setuptools and "
                                "python3-wheel (scripts/install-deps)")
    SCRATCH = Path(tempfile.mkdtemp(prefix="wheel-test-"))
    SOURCE_BEFORE = source_state()
    result = build_wheel(SCRATCH / "dist", SCRATCH / "work", fixtures.OPTIONS.launcher)
    if result.returncode != 0:
        raise AssertionError(f"building the wheel failed: {result.stdout}{result.stderr}")
    WHEEL = Path(result.stdout.strip())
    WHEEL_BYTES = WHEEL.read_bytes()
    ENVIRONMENT = Environment(SCRATCH / "venv", sys.executable, WHEEL)


def tearDownModule():
    if SCRATCH is not None:
        shutil.rmtree(SCRATCH, ignore_errors=True)


class WheelTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="wheel-case-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def wheel_member(self, name):
        with zipfile.ZipFile(io.BytesIO(WHEEL_BYTES)) as archive:
            return archive.read(name)

    def run_installed(self, *args, python=None, env=None, command=None):
        """The installed command, from a folder outside the checkout, with a
        PATH of the environment's scripts only."""
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("PYTHONPATH", "PYTHONHOME", "SOURCE_DATE_EPOCH", "VIRTUAL_ENV")}
        environment["PATH"] = bare_path(self.scratch / "tools")
        environment.update(env or {})
        for tool in TOOLCHAIN:
            self.assertIsNone(shutil.which(tool, path=environment["PATH"]), f"{tool} is on the bare PATH")
        return subprocess.run([str(command or ENVIRONMENT.command), *args], cwd=self.scratch,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, env=environment,
                              timeout=TIMEOUT)

    def demo_args(self, out, name="app", interpreter=STAND_IN_EXE, minor=HOST_MINOR):
        embed = make_embed(self.scratch / f"embed3{minor}.zip", minor=minor, interpreter=interpreter)
        wheels = self.scratch / "wheels"
        wheels.mkdir(exist_ok=True)
        make_wheel(wheels, "tinydep", TINYDEP_FILES)
        return ["--python", str(embed), "--app", str(DEMO), "--out", str(out), "--name", name,
                "--wheels", str(wheels)]

    def assertMade(self, result, out, name, launcher_words, minor=HOST_MINOR):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, f"made {out / name} and {out / (name + '.zip')} for Python "
                                        f"3.{minor}.0 on win_amd64 with {launcher_words}\n")


def source_modules():
    """The checkout's modules of the command, its stages and the library, by
    their names in the wheel."""
    return [path.relative_to(SOURCE).as_posix() for package in ("velmaro_package", "velmaro_serve")
            for pattern in ("*.py", "*/*.py") for path in sorted((SOURCE / package).glob(pattern))
            if path.parent.name != "tests"]


class Building(WheelTest):
    """The wheel: the same bytes from the same source, exactly the package,
    launcher.exe and metadata, with a RECORD that holds."""

    def expected_names(self):
        dist_info = f"velmaro_launcher-{source_version()}.dist-info"
        # The command's modules, with those of its stages' sub-packages, and
        # the runtime library's, which it ships into each program folder; the
        # tests of neither.
        modules = sorted(source_modules())
        # Package by package, each one's files in order.
        return sorted(modules + ["velmaro_package/launcher.exe"], key=lambda name: name.rpartition("/")[::2]) + [
            f"{dist_info}/{name}" for name in ("METADATA", "WHEEL", "entry_points.txt", "top_level.txt", "RECORD")]

    def test_entries_record_and_metadata(self):
        self.assertEqual(WHEEL.name, f"velmaro_launcher-{source_version()}-py3-none-any.whl")
        with zipfile.ZipFile(WHEEL) as archive:
            infos = archive.infolist()
            contents = {info.filename: archive.read(info) for info in infos}
        names = [info.filename for info in infos]
        self.assertEqual(names, self.expected_names(), "not exactly the package, launcher.exe and metadata")
        for info in infos:
            self.assertEqual(info.date_time, EPOCH_TIME, info.filename)
            # RECORD is written from memory, with the backend's own fixed mode.
            if not info.filename.endswith("/RECORD"):
                self.assertEqual(info.external_attr >> 16, 0o100644, info.filename)
        self.assertEqual(contents["velmaro_package/launcher.exe"], Path(fixtures.OPTIONS.launcher).read_bytes())
        for name in names:
            if name.endswith(".py"):
                self.assertEqual(contents[name], (SOURCE / name).read_bytes(), name)

        dist_info = f"velmaro_launcher-{source_version()}.dist-info"
        rows = list(csv.reader(io.StringIO(contents[f"{dist_info}/RECORD"].decode())))
        self.assertEqual([row[0] for row in rows], names, "RECORD does not list the entries in order")
        for path, digest, size in rows:
            if path.endswith("/RECORD"):
                self.assertEqual((digest, size), ("", ""))
            else:
                self.assertEqual((digest, size), (record_hash(contents[path]), str(len(contents[path]))), path)

        metadata = contents[f"{dist_info}/METADATA"].decode()
        headers = metadata.partition("\n\n")[0].splitlines()
        for header in ("Name: velmaro-launcher", f"Version: {source_version()}", "Requires-Python: >=3.9"):
            self.assertIn(header, headers)
        self.assertIn("velmaro-package = velmaro_package.cli:main", contents[f"{dist_info}/entry_points.txt"].decode())
        self.assertIn(b"Root-Is-Purelib: true", contents[f"{dist_info}/WHEEL"])

    def test_same_source_gives_the_same_bytes(self):
        # A copy of the source elsewhere, its files of other times and
        # permissions, built under another umask.
        copy = self.scratch / "elsewhere" / "source"
        names = ["pyproject.toml", "README.md", "tools/build_wheel.py"]
        names += source_modules()
        for index, name in enumerate(names):
            target = copy / name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(SOURCE / name, target)
            target.chmod(0o600 if index % 2 else 0o755)
            os.utime(target, (1e9 + index * 7777, 1e9 + index * 7777))
        old_umask = os.umask(0o027)
        try:
            again = build_wheel(self.scratch / "dist", self.scratch / "work", fixtures.OPTIONS.launcher,
                                script=copy / "tools" / "build_wheel.py")
        finally:
            os.umask(old_umask)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertTrue(Path(again.stdout.strip()).read_bytes() == WHEEL_BYTES, "the same source gave other bytes")

        later = build_wheel(self.scratch / "later", self.scratch / "work", fixtures.OPTIONS.launcher,
                            epoch="1800000000")
        self.assertEqual(later.returncode, 0, later.stderr)
        with zipfile.ZipFile(later.stdout.strip()) as archive:
            self.assertEqual({info.date_time for info in archive.infolist()}, {(2027, 1, 15, 8, 0, 0)})
        unset = build_wheel(self.scratch / "unset", self.scratch / "work", fixtures.OPTIONS.launcher, epoch=None)
        self.assertEqual(unset.returncode, 0, unset.stderr)
        with zipfile.ZipFile(unset.stdout.strip()) as archive:
            self.assertEqual({info.date_time for info in archive.infolist()}, {(1980, 1, 1, 0, 0, 0)})

    def test_source_tree_is_left_alone(self):
        self.assertEqual(source_state(), SOURCE_BEFORE)
        self.assertFalse((SOURCE / "velmaro_package" / "launcher.exe").exists(),
                         "a launcher.exe in the package's source would be taken by runs from the checkout")
        self.assertEqual(list(SOURCE.glob("*.egg-info")) + list((SOURCE / "velmaro_package").glob("*.egg-info")), [])

    def test_script_says_each_step_and_makes_the_same_wheel(self):
        # scripts/wheel as the README has it, in a checkout whose path has a
        # space and Chinese letters: a line for each long step, the wheel's
        # path last, and the same bytes as the wheel of the same source.
        checkout = self.scratch / "下载 的" / "velmaro launcher"
        shutil.copytree(SOURCE, checkout, symlinks=True, ignore=lambda folder, names: [
            name for name in names if name == "__pycache__" or (Path(folder) == SOURCE and name in (
                ".git", "build", "dist"))])
        out = self.scratch / "wheels"
        result = subprocess.run([str(checkout / "scripts" / "wheel"), str(out)], cwd=self.scratch,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                env=dict(os.environ, SOURCE_DATE_EPOCH=EPOCH), timeout=TIMEOUT)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(result.stdout.splitlines(), [
            "== building launcher.exe for Windows (build/windows/launcher.exe)",
            "== building the wheel with Debian's setuptools",
            str(out / WHEEL.name)])
        self.assertEqual((out / WHEEL.name).read_bytes(), WHEEL_BYTES)

    def test_refuses_a_launcher_not_as_linked(self):
        image = Path(fixtures.OPTIONS.launcher).read_bytes()
        tampered = bytearray(image)
        tampered[len(image) // 2] ^= 0xFF
        cases = [
            ("wrong checksum", bytes(tampered), "wrong PE checksum"),
            ("not a Windows executable", b"#!/bin/sh\n" + image[10:], "not a Windows executable"),
            ("too short for a header", b"MZ", "not a Windows executable"),
        ]
        for what, data, message in cases:
            with self.subTest(what):
                launcher = self.scratch / "launcher.exe"
                launcher.write_bytes(data)
                result = build_wheel(self.scratch / what, self.scratch / "work", launcher)
                self.assertNotEqual(result.returncode, 0)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(message, lines[0])
                self.assertFalse((self.scratch / what).exists(), "a wheel was written")


class Installed(WheelTest):
    """The installed command, with only the wheel and no toolchain."""

    def packaged_words(self, environment=None):
        environment = environment or ENVIRONMENT
        return (f"the launcher.exe of velmaro-launcher {source_version()} "
                f"({environment.package / 'launcher.exe'})")

    def test_version(self):
        metadata = self.wheel_member(f"velmaro_launcher-{source_version()}.dist-info/METADATA").decode()
        version = [line for line in metadata.splitlines() if line.startswith("Version: ")][0][len("Version: "):]
        for command in ([str(ENVIRONMENT.python), "-m", "velmaro_package", "--version"],
                        [str(ENVIRONMENT.command), "--version"]):
            with self.subTest(command[-2]):
                result = subprocess.run(command, cwd=self.scratch, stdin=subprocess.DEVNULL, capture_output=True,
                                        text=True, timeout=TIMEOUT)
                self.assertEqual((result.returncode, result.stdout), (0, f"velmaro-launcher {version}\n"))

    def test_usage_and_errors_name_the_command_as_started(self):
        missing = self.scratch / "no-such-app"
        cases = [
            ("velmaro-package", [str(ENVIRONMENT.command)]),
            ("python -m velmaro_package", [str(ENVIRONMENT.python), "-m", "velmaro_package"]),
            ("package", [sys.executable, str(PACKAGE_SCRIPT)]),
        ]
        for name, command in cases:
            with self.subTest(name):
                usage = subprocess.run(command + ["--help"], cwd=self.scratch, stdin=subprocess.DEVNULL,
                                       capture_output=True, text=True, timeout=TIMEOUT)
                self.assertTrue(usage.stdout.startswith(f"usage: {name} [-h]"), usage.stdout)
                refused = subprocess.run(command + ["--python", str(self.scratch), "--app", str(missing), "--out",
                                                    str(self.scratch / "out")], cwd=self.scratch,
                                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(refused.returncode, 1)
                self.assertTrue(refused.stderr.startswith(f"{name}: --app {missing}"), refused.stderr)

    def test_packages_with_the_wheels_launcher_that_runs_under_wine(self):
        out = self.scratch / "out"
        child = Path(fixtures.OPTIONS.child).read_bytes()
        result = self.run_installed(*self.demo_args(out, "便携 应用", interpreter=child))
        self.assertMade(result, out, "便携 应用", self.packaged_words())
        folder = out / "便携 应用"
        wheels_launcher = self.wheel_member("velmaro_package/launcher.exe")
        self.assertTrue((folder / "launcher.exe").read_bytes() == wheels_launcher, "not the wheel's launcher.exe")
        with zipfile.ZipFile(out / "便携 应用.zip") as archive:
            self.assertTrue(archive.read("便携 应用/launcher.exe") == wheels_launcher)
        self.assertTrue((folder / "runtime" / "Lib" / "site-packages" / "tinydep" / "__init__.py").is_file())
        # The runtime library the demo is served by, shipped from the wheel.
        shipped = sorted(path.name for path in (folder / "velmaro_serve").glob("*.py"))
        self.assertEqual(shipped, sorted(path.name for path in (SOURCE / "velmaro_serve").glob("*.py")))
        for name in shipped:
            self.assertTrue((folder / "velmaro_serve" / name).read_bytes()
                            == self.wheel_member(f"velmaro_serve/{name}"))

        run = subprocess.run(["wine", str(folder / "launcher.exe")], stdin=subprocess.DEVNULL, capture_output=True,
                             env=dict(os.environ, WINEDEBUG="-all", LC_ALL="C.UTF-8"), cwd=self.scratch,
                             timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout.decode("utf-8"), STARTING + STOP_HINT)
        with open(folder / "child-report.json", encoding="utf-8") as report_file:
            report = json.load(report_file)
        shown = "Z:" + str(folder).replace("/", "\\")
        self.assertEqual(report["argvPlatform"][:3], [shown + "\\runtime\\python.exe", "-m", "app"])
        self.assertEqual(report["cwd"], shown)

    def test_launcher_option_wins(self):
        """Which launcher.exe goes in, and what the closing line says, run
        installed and from the checkout."""
        other = self.scratch / "other.exe"
        other.write_bytes(b"MZ another launcher")
        built = SOURCE / "build" / "windows" / "launcher.exe"
        checkout = [sys.executable, str(PACKAGE_SCRIPT)]
        cases = [
            ("installed", None, self.wheel_member("velmaro_package/launcher.exe"), self.packaged_words()),
            ("installed", other, other.read_bytes(), f"the launcher.exe given by --launcher ({other})"),
            ("checkout", other, other.read_bytes(), f"the launcher.exe given by --launcher ({other})"),
            ("checkout", None, built.read_bytes() if built.is_file() else None,
             f"the build's launcher.exe ({built})"),
        ]
        for index, (where, launcher, expected, words) in enumerate(cases):
            with self.subTest(f"{where}, {'--launcher' if launcher else 'default'}"):
                if expected is None:
                    self.skipTest(f"{built} is not built")
                out = self.scratch / f"out{index}"
                args = self.demo_args(out) + (["--launcher", str(launcher)] if launcher else [])
                if where == "installed":
                    result = self.run_installed(*args)
                else:
                    # From a checkout, uv is found as if installed for its Python.
                    result = subprocess.run(checkout + args, stdin=subprocess.DEVNULL, capture_output=True,
                                            text=True, timeout=TIMEOUT,
                                            env=dict(os.environ, **fixtures.uv_environment()))
                self.assertMade(result, out, "app", words)
                self.assertTrue((out / "app" / "launcher.exe").read_bytes() == expected)

    def test_installation_without_its_launcher(self):
        packaged = ENVIRONMENT.package / "launcher.exe"
        aside = packaged.with_name("launcher.exe.aside")
        os.replace(packaged, aside)
        self.addCleanup(os.replace, aside, packaged)
        out = self.scratch / "out"
        result = self.run_installed(*self.demo_args(out))
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr, f"velmaro-package: this installation carries no launcher.exe ({packaged} is "
                                        "missing); reinstall the wheel made by scripts/wheel, or pass --launcher\n")
        self.assertFalse(out.exists())

    def test_signed_launcher_is_the_wheels_underneath(self):
        missing = [tool for tool in ("osslsigncode", "openssl") if shutil.which(tool) is None]
        if missing:
            self.skipTest(f"needs {' and '.join(missing)}")
        certificates = Certificates(self.scratch)
        out = self.scratch / "out"
        env = {"PATH": bare_path(self.scratch / "tools", "osslsigncode", "openssl"),
               "TEST_SIGN_PASSWORD": PASSWORD, "SOURCE_DATE_EPOCH": EPOCH}
        result = self.run_installed(*self.demo_args(out), "--sign-pfx", str(certificates.good_pfx),
                                    "--sign-password-env", "TEST_SIGN_PASSWORD", env=env)
        self.assertMade(result, out, "app", self.packaged_words())
        signed = out / "app" / "launcher.exe"
        verified = subprocess.run(["osslsigncode", "verify", "-in", str(signed), "-CAfile",
                                   str(certificates.cert_pem)], stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        unsigned = self.scratch / "unsigned.exe"
        removed = subprocess.run(["osslsigncode", "remove-signature", "-in", str(signed), "-out", str(unsigned)],
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertTrue(unsigned.read_bytes() == self.wheel_member("velmaro_package/launcher.exe"),
                        "the signed launcher.exe is not the wheel's")
        self.assertTrue((ENVIRONMENT.package / "launcher.exe").read_bytes() ==
                        self.wheel_member("velmaro_package/launcher.exe"), "the installed launcher.exe was changed")

    def test_oldest_python(self):
        """On Python 3.9, the oldest the wheel allows: installed, run, and
        the application precompiled by it; and a package of its own name
        served with --wsgi, for which the command writes the package app."""
        python39 = find_python39()
        if python39 is None:
            self.skipTest("needs a Python 3.9 (python3.9 on PATH, or pyenv's)")
        environment = Environment(self.scratch / "venv39", python39, WHEEL)
        version = subprocess.run([str(environment.python), "-m", "velmaro_package", "--version"], cwd=self.scratch,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((version.returncode, version.stdout), (0, f"velmaro-launcher {source_version()}\n"),
                         version.stderr)
        out = self.scratch / "out"
        result = self.run_installed(*self.demo_args(out, minor=9), command=environment.command)
        self.assertMade(result, out, "app", self.packaged_words(environment), minor=9)
        folder = out / "app"
        self.assertTrue((folder / "launcher.exe").read_bytes() == self.wheel_member("velmaro_package/launcher.exe"))
        for pyc in ("app/__pycache__/__main__.cpython-39.pyc",
                    "runtime/Lib/site-packages/tinydep/__pycache__/__init__.cpython-39.pyc"):
            self.assertTrue((folder / pyc).is_file(), pyc)

        service = self.scratch / "src" / "myservice"
        service.mkdir(parents=True)
        (service / "__init__.py").write_text("")
        (service / "web.py").write_text("def app(environ, start_response):\n    return []\n")
        served = self.run_installed("--python", str(self.scratch / "embed39.zip"), "--app", str(service),
                                    "--out", str(out), "--name", "served", "--wsgi", "myservice.web:app",
                                    command=environment.command)
        self.assertMade(served, out, "served", self.packaged_words(environment), minor=9)
        self.assertIn("velmaro_serve.serve('myservice.web:app', interface='wsgi', name='myservice')",
                      (out / "served" / "app" / "__main__.py").read_text(encoding="utf-8"))


def main():
    unittest.main(argv=fixtures.options(), verbosity=2)


if __name__ == "__main__":
    main()
