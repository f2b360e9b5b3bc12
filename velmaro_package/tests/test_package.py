#!/usr/bin/env python3
"""Tests of the packaging command, run as packagers run it: scripts/package
in a subprocess, on a stand-in for the Windows embeddable distribution (the
Windows test child as python.exe, a python3XY._pth with its default CRLF
content, a python3XY.zip), the demo application and small local wheels.
The packaged launcher.exe runs under Wine; the precompiled application runs
on this machine's python3.
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import sysconfig
import tempfile
import unittest
import zipfile
from pathlib import Path


import fixtures
from fixtures import (AMD64, ARM64, DEFAULT_PTH, DEMO, HOST_MINOR, I386, OTHER_MINOR, PASSWORD, SCRIPT, SOURCE,
                      STAND_IN_EXE, STARTING, STOP_HINT, TIMEOUT, TINYDEP_FILES, Certificates, make_embed, make_wheel,
                      PackageTest, pure, pyc_flags, python_of_version, recording_path, snapshot, TargetTest,
                      TimestampServer, with_machine, write_wheel)
from velmaro_package.folder import pth
from velmaro_package.inputs import pe


class PthFile(unittest.TestCase):
    """The ._pth file: original lines kept, the program folder added, site
    imported when there are dependencies; the same file when patched again."""

    CASES = [
        ("default, no dependencies", "python311.zip\r\n.\r\n\r\n# Uncomment to run site.main() automatically\r\n"
         "#import site\r\n", False,
         "python311.zip\r\n.\r\n..\r\n\r\n# Uncomment to run site.main() automatically\r\n#import site\r\n"),
        ("default, dependencies", "python311.zip\r\n.\r\n\r\n# Uncomment to run site.main() automatically\r\n"
         "#import site\r\n", True,
         "python311.zip\r\n.\r\n..\r\n\r\n# Uncomment to run site.main() automatically\r\nimport site\r\n"),
        ("line feeds kept", "python39.zip\n.\n#import site\n", True, "python39.zip\n.\n..\nimport site\n"),
        ("no line end at the end", "python39.zip\r\n.", False, "python39.zip\r\n.\r\n..\r\n"),
        ("program folder there already", "python311.zip\r\n..\\\r\n.\r\n", False, "python311.zip\r\n..\\\r\n.\r\n"),
        ("site there already", "python311.zip\r\nimport site\r\n", True, "python311.zip\r\n..\r\nimport site\r\n"),
        ("site kept without dependencies", "import site\r\npython311.zip\r\n", False,
         "import site\r\npython311.zip\r\n..\r\n"),
        ("commented path is no path", "python311.zip\r\n# ..\r\n", False, "python311.zip\r\n..\r\n# ..\r\n"),
        ("no site line to uncomment", "python311.zip\r\n", True, "python311.zip\r\n..\r\nimport site\r\n"),
        ("empty file", "", True, "..\r\nimport site\r\n"),
        ("a folder beside the program folder is not it", "..\\other\r\n", False, "..\\other\r\n..\r\n"),
    ]

    def test_patch(self):
        for what, original, site, expected in self.CASES:
            with self.subTest(what):
                patched = pth.patch(original, site)
                self.assertEqual(patched.splitlines(), expected.splitlines())
                self.assertEqual(patched, expected)
                self.assertEqual(pth.patch(patched, site), patched, "patching twice changed the file")
                lines = pth.split(patched)
                self.assertTrue(pth.names_program_folder(lines))
                self.assertEqual(pth.imports_site(lines), site or pth.imports_site(pth.split(original)))


class Packaging(PackageTest):
    """The folder and zip made from a distribution, the demo app and a wheel."""

    def package_demo(self, out, name="便携 应用", minor=HOST_MINOR, python=None, env=None):
        embed = python or make_embed(self.scratch / f"embed3{minor}.zip", minor=minor)
        result = self.package("--name", name, "--wheels", str(self.wheels), python=embed, out=out, env=env)
        self.assertPackaged(result)
        return result, out / name, out / f"{name}.zip"

    def test_layout_pth_dependency_and_zip(self):
        result, folder, zip_path = self.package_demo(self.scratch / "out")
        self.assertEqual(result.stderr, "")
        runtime = folder / "runtime"
        for name in ("launcher.exe", "runtime/python.exe", "runtime/python3.dll", "runtime/LICENSE.txt",
                     "app/__main__.py", "app/__init__.py", "app/page.py"):
            self.assertTrue((folder / name).is_file(), name)
        # The runtime library the demo is served by, beside it: its modules, not its tests.
        self.assertEqual(sorted(path.name for path in (folder / "velmaro_serve").iterdir() if path.is_file()),
                         sorted(path.name for path in (SOURCE / "velmaro_serve").glob("*.py")))
        self.assertEqual((folder / "launcher.exe").read_bytes(), Path(self.launcher()).read_bytes())
        for name in ("input", "output", "data"):
            self.assertFalse((folder / name).exists(), f"{name} is the launcher's to make")
        self.assertEqual((runtime / f"python3{HOST_MINOR}._pth").read_bytes().split(b"\r\n"), [
            f"python3{HOST_MINOR}.zip".encode(), b".", b"..", b"",
            b"# Uncomment to run site.main() automatically", b"import site", b""])

        site_packages = runtime / "Lib" / "site-packages"
        self.assertEqual((site_packages / "tinydep" / "__init__.py").read_text(), TINYDEP_FILES["tinydep/__init__.py"])
        self.assertTrue((site_packages / "tinydep.pth").is_file())
        self.assertTrue((site_packages / "tinydep-1.0.dist-info" / "METADATA").is_file())

        # Byte code for the application and the dependency, valid in a zip
        # and whatever the files' times.
        for pyc in ("app/__pycache__/__main__", "app/__pycache__/__init__",
                    "velmaro_serve/__pycache__/__init__", "velmaro_serve/__pycache__/run",
                    "runtime/Lib/site-packages/tinydep/__pycache__/__init__"):
            path = folder / f"{pyc}.cpython-3{HOST_MINOR}.pyc"
            self.assertTrue(path.is_file(), pyc)
            self.assertEqual(pyc_flags(path), 3, f"{pyc} is not a checked-hash .pyc")
        self.assertEqual([p for p in folder.rglob("*.pyc") if pyc_flags(p) != 3], [])

        # The zip holds the folder under its name, and nothing else.
        with zipfile.ZipFile(zip_path) as archive:
            infos = archive.infolist()
        names = [info.filename for info in infos]
        self.assertEqual(names, sorted(names))
        files = {info.filename: info for info in infos if not info.is_dir()}
        on_disk = {f"便携 应用/{path.relative_to(folder).as_posix()}": path
                   for path in folder.rglob("*") if path.is_file()}
        self.assertEqual(set(files), set(on_disk))
        with zipfile.ZipFile(zip_path) as archive:
            for name, path in on_disk.items():
                self.assertEqual(archive.read(name), path.read_bytes(), name)
        for info in infos:
            self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0), info.filename)
            self.assertTrue(info.flag_bits & 0x800, f"{info.filename} is not flagged UTF-8")
            self.assertEqual(info.external_attr >> 16, 0o40755 if info.is_dir() else 0o100644, info.filename)

    def test_same_inputs_give_the_same_bytes(self):
        runs = {}
        for key, epoch in (("a", None), ("b", None), ("c", "1700000000"), ("d", "1700000000")):
            env = {"SOURCE_DATE_EPOCH": epoch} if epoch else {}
            # The sources' times change between runs; the zip must not.
            os.utime(self.wheels / "tinydep-1.0-py3-none-any.whl", (1e9 + len(runs), 1e9 + len(runs)))
            _, _, zip_path = self.package_demo(self.scratch / key, env=env)
            runs[key] = zip_path.read_bytes()
        self.assertTrue(runs["a"] == runs["b"], "two runs gave different zips")
        self.assertTrue(runs["c"] == runs["d"], "two runs with SOURCE_DATE_EPOCH gave different zips")
        self.assertNotEqual(runs["a"], runs["c"])
        with zipfile.ZipFile(self.scratch / "c" / "便携 应用.zip") as archive:
            self.assertEqual({info.date_time for info in archive.infolist()}, {(2023, 11, 14, 22, 13, 20)})

    def test_unpacked_distribution_gives_the_same_zip(self):
        embed = self.embed
        unpacked = self.scratch / "unpacked"
        with zipfile.ZipFile(embed) as archive:
            archive.extractall(unpacked)
        _, _, from_zip = self.package_demo(self.scratch / "from-zip", python=embed)
        _, _, from_folder = self.package_demo(self.scratch / "from-folder", python=unpacked)
        self.assertTrue(from_zip.read_bytes() == from_folder.read_bytes())

    def test_other_python_version_is_not_precompiled(self):
        # No python3.X on PATH: a version manager's shim that leads nowhere, as
        # pyenv's does for a version it does not enable, and one that is another version.
        shims = self.scratch / "shims"
        shims.mkdir()
        (shims / f"python3.{OTHER_MINOR}").write_text(
            f"#!/bin/sh\necho 'pyenv: python3.{OTHER_MINOR}: command not found' >&2\nexit 127\n")
        (shims / f"python3.{OTHER_MINOR}").chmod(0o755)
        liar = self.scratch / "liar"
        liar.mkdir()
        (liar / f"python3.{OTHER_MINOR}").symlink_to(os.path.realpath(sys.executable))
        for what, path in (("no shim", self.scratch / "empty"), ("shim leading nowhere", shims),
                           ("another version by that name", liar)):
            with self.subTest(what):
                self.check_not_precompiled(self.scratch / what, {"PATH": str(path)})

    def check_not_precompiled(self, out, env):
        result, folder, _ = self.package_demo(out, minor=OTHER_MINOR, env=env)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(f"not precompiled: this Python is 3.{HOST_MINOR}, the distribution is 3.{OTHER_MINOR}, and "
                      f"no python3.{OTHER_MINOR} was found on PATH; install Python 3.{OTHER_MINOR}", lines[0])
        self.assertEqual(list(folder.rglob("*.pyc")), [], "byte code of this Python's version was kept")
        self.assertEqual(list(folder.rglob("__pycache__")), [])
        self.assertTrue((folder / "runtime" / "Lib" / "site-packages" / "tinydep" / "__init__.py").is_file())

    def test_other_version_compiled_by_its_own_python(self):
        minor = ForTheTarget.MINOR
        interpreter = python_of_version(minor)
        if interpreter is None:
            self.skipTest(f"no python3.{minor} here (on PATH, or among pyenv's versions) to compile with")
        found = self.scratch / "bin"
        found.mkdir()
        (found / f"python3.{minor}").symlink_to(interpreter)
        magic = subprocess.run([interpreter, "-c", "import importlib.util, sys; "
                                "sys.stdout.write(importlib.util.MAGIC_NUMBER.hex())"],
                               capture_output=True, text=True, check=True).stdout
        result, folder, _ = self.package_demo(self.scratch / "out", minor=minor,
                                              env={"PATH": f"{found}{os.pathsep}{os.environ.get('PATH', '')}"})
        self.assertEqual(result.stderr, f"note: precompiled with {found / f'python3.{minor}'}, as this Python is "
                                        f"3.{HOST_MINOR} "
                                        f"and the distribution 3.{minor}\n")
        for pyc in ("app/__pycache__/__main__", "runtime/Lib/site-packages/tinydep/__pycache__/__init__"):
            path = folder / f"{pyc}.cpython-3{minor}.pyc"
            self.assertTrue(path.is_file(), pyc)
            self.assertEqual(path.read_bytes()[:4].hex(), magic, f"{pyc} is not Python 3.{minor}'s byte code")
            self.assertEqual(pyc_flags(path), 3, f"{pyc} is not a checked-hash .pyc")
        self.assertEqual([p.name for p in folder.rglob("*.pyc") if f".cpython-3{minor}." not in p.name], [])

    def test_without_dependencies_site_stays_off(self):
        result = self.package("--name", "plain")
        self.assertPackaged(result)
        folder = self.scratch / "out" / "plain"
        self.assertEqual((folder / "runtime" / f"python3{HOST_MINOR}._pth").read_bytes(),
                         pth.patch(DEFAULT_PTH.replace(b"{minor}", str(HOST_MINOR).encode()).decode(),
                                   False).encode())
        self.assertFalse((folder / "runtime" / "Lib").exists())

    def test_requirements_resolved_from_the_wheels(self):
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("tinydep==1.0\n")
        make_wheel(self.wheels, "unwanted", {"unwanted/__init__.py": ""})
        result = self.package("--requirements", str(requirements), "--wheels", str(self.wheels))
        self.assertPackaged(result)
        site_packages = self.scratch / "out" / "app" / "runtime" / "Lib" / "site-packages"
        self.assertTrue((site_packages / "tinydep" / "__init__.py").is_file())
        self.assertFalse((site_packages / "unwanted").exists())

    def test_force_replaces_only_its_own(self):
        out = self.scratch / "out"
        outside = self.scratch / "outside"
        outside.mkdir()
        (outside / "precious.txt").write_text("keep me")
        out.mkdir()
        (out / "other.txt").write_text("not ours")
        (out / "app").symlink_to(outside, target_is_directory=True)
        (out / "app.zip").symlink_to(outside / "precious.txt")
        before_outside = snapshot(outside)
        refused = self.package()
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("--force", refused.stderr)
        result = self.package("--force")
        self.assertPackaged(result)
        self.assertEqual(snapshot(outside), before_outside)
        self.assertEqual((out / "other.txt").read_text(), "not ours")
        self.assertFalse((out / "app").is_symlink())
        self.assertTrue((out / "app" / "app" / "__main__.py").is_file())
        self.assertTrue(zipfile.is_zipfile(out / "app.zip") and not (out / "app.zip").is_symlink())
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["app", "app.zip", "other.txt"])
        # Replaced again, over a real folder this time.
        (out / "app" / "stale.txt").write_text("old")
        self.assertPackaged(self.package("--force"))
        self.assertFalse((out / "app" / "stale.txt").exists())

    def test_default_launcher_is_built_when_missing(self):
        if shutil.which("x86_64-w64-mingw32-g++-posix") is None or shutil.which("cmake") is None:
            self.skipTest("needs cmake and mingw-w64 to build launcher.exe")
        files = subprocess.run(["git", "ls-files", "-z"], cwd=SOURCE, capture_output=True)
        if files.returncode != 0:
            self.skipTest("needs the source as a git checkout, to copy it")
        copy = self.scratch / "source"
        for name in files.stdout.decode().split("\0"):
            if name:
                (copy / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(SOURCE / name, copy / name)
        result = subprocess.run([sys.executable, str(copy / "scripts" / "package"), "--python", str(self.embed),
                                 "--app", str(DEMO), "--out", str(self.scratch / "out")],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertPackaged(result)
        built = copy / "build" / "windows" / "launcher.exe"
        self.assertTrue(built.read_bytes().startswith(b"MZ"))
        self.assertEqual((self.scratch / "out" / "app" / "launcher.exe").read_bytes(), built.read_bytes())

    def test_precompiled_files_are_used(self):
        """The host python3 with PYTHONDONTWRITEBYTECODE=1, as the launcher
        sets it, loads the application and the dependency from __pycache__."""
        _, folder, _ = self.package_demo(self.scratch / "out")
        before = snapshot(folder)
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1",
                   PYTHONPATH=str(folder / "runtime" / "Lib" / "site-packages"))
        env.pop("PYTHONHOME", None)
        # A command line that is not the launcher's: the app runs as far as
        # its one line on it (status 2).
        result = subprocess.run([sys.executable, "-v", "-m", "app", "--help"], cwd=folder, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 2, result.stderr[-2000:])
        self.assertIn("app：启动参数有误：", result.stderr)
        for pyc in (folder / "app" / "__pycache__" / f"__main__.cpython-3{HOST_MINOR}.pyc",
                    folder / "app" / "__pycache__" / f"__init__.cpython-3{HOST_MINOR}.pyc"):
            self.assertIn(f"code object from '{pyc}'", result.stderr)
        result = subprocess.run([sys.executable, "-v", "-c", "import tinydep; print(tinydep.VALUE)"], cwd=folder,
                                env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(result.stdout, "from tinydep\n", result.stderr[-2000:])
        pyc = folder / "runtime" / "Lib" / "site-packages" / "tinydep" / "__pycache__" / \
            f"__init__.cpython-3{HOST_MINOR}.pyc"
        self.assertIn(f"code object from '{pyc}'", result.stderr)
        self.assertEqual(snapshot(folder), before, "running the application changed the folder")


class RealPathRules(PackageTest):
    """CPython's own path computation, on this machine's interpreter, which
    follows the same ._pth rules beside its executable: sys.path is the
    file's lines, isolated, without the current directory. With the
    distribution's lines as shipped "-m app" fails; with the packaged ones it
    runs. The launcher's three settings still take effect."""

    def run_with_pth(self, folder, lines, *args):
        runtime = folder / "runtime"
        interpreter = runtime / "python.exe"
        if not interpreter.is_symlink():
            interpreter.unlink()
            interpreter.symlink_to(os.path.realpath(sys.executable))
        # The host's standard library stands where python3XY.zip would.
        library = [sysconfig.get_path("stdlib"), sysconfig.get_path("platstdlib"),
                   os.path.join(sysconfig.get_path("platstdlib"), "lib-dynload")]
        (runtime / "python.exe._pth").write_text("\n".join(library + lines) + "\n")
        # PYTHONPATH would find app; under a ._pth file it is not read.
        env = dict(os.environ, PYTHONUTF8="1", PYTHONIOENCODING="utf-8", PYTHONDONTWRITEBYTECODE="1",
                   PYTHONPATH=str(folder))
        env.pop("PYTHONHOME", None)
        return subprocess.run([str(interpreter), *args], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=TIMEOUT)

    def test_only_the_packaged_pth_finds_app(self):
        self.assertPackaged(self.package("--name", "real"))
        folder = self.scratch / "out" / "real"
        shipped = DEFAULT_PTH.replace(b"{minor}", str(HOST_MINOR).encode()).decode().splitlines()
        packaged = (folder / "runtime" / f"python3{HOST_MINOR}._pth").read_text().splitlines()
        as_shipped = self.run_with_pth(folder, shipped, "-m", "app", "--help")
        self.assertNotEqual(as_shipped.returncode, 0)
        self.assertIn("No module named app", as_shipped.stderr)
        result = self.run_with_pth(folder, packaged, "-m", "app", "--help")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertTrue(result.stderr.startswith("app：启动参数有误："), result.stderr)
        probe = self.run_with_pth(folder, packaged, "-c", "import sys; print(sys.flags.safe_path, sys.flags.utf8_mode, "
                                  "sys.dont_write_bytecode, sys.stdout.encoding, sys.path[-1])")
        self.assertEqual(probe.stdout.split(), ["True", "1", "True", "utf-8", str(folder)], probe.stderr)


class UnderWine(PackageTest):
    """The packaged folder, its launcher.exe signed, unpacked from its zip as
    a user would, started by its launcher.exe under Wine with the test child
    as the interpreter."""

    def setUp(self):
        super().setUp()
        if not (fixtures.OPTIONS.launcher and fixtures.OPTIONS.child):
            self.skipTest("needs --launcher and --child (the Windows build)")

    def test_packaged_launcher_starts_the_interpreter(self):
        if shutil.which("osslsigncode") is None or shutil.which("openssl") is None:
            self.skipTest("needs osslsigncode and openssl, to run the signed launcher.exe")
        certificates = Certificates(self.scratch)
        embed = make_embed(self.scratch / "embed.zip", interpreter=Path(fixtures.OPTIONS.child).read_bytes())
        result = self.package("--name", "便携 应用", "--wheels", str(self.wheels), "--sign-pfx",
                              str(certificates.good_pfx), "--sign-password-env", "TEST_SIGN_PASSWORD",
                              python=embed, env={"TEST_SIGN_PASSWORD": PASSWORD})
        self.assertPackaged(result)
        unpacked = self.scratch / "Downloads"
        with zipfile.ZipFile(self.scratch / "out" / "便携 应用.zip") as archive:
            archive.extractall(unpacked)
        folder = unpacked / "便携 应用"
        env = dict(os.environ, WINEDEBUG="-all", LC_ALL="C.UTF-8")
        run = subprocess.run(["wine", str(folder / "launcher.exe")], stdin=subprocess.DEVNULL, capture_output=True,
                             env=env, cwd=self.scratch, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout.decode("utf-8"), STARTING + STOP_HINT)
        with open(folder / "child-report.json", encoding="utf-8") as report_file:
            report = json.load(report_file)
        shown = "Z:" + str(folder).replace("/", "\\")
        self.assertEqual(report["argvPlatform"], [
            shown + "\\runtime\\python.exe", "-m", "app", "--host", "127.0.0.1", "--port", "48132",
            "--input", shown + "\\input", "--output", shown + "\\output", "--data", shown + "\\data",
            "--open-browser"])
        self.assertEqual(report["cwd"], shown)
        for name in ("input", "output", "data"):
            self.assertTrue((folder / name).is_dir(), name)


def dll_with_version(major, minor, micro, level=0xF, serial=0):
    """A python3XY.dll stand-in with a version resource as CPython's has:
    VS_VERSIONINFO, its key, then VS_FIXEDFILEINFO, whose file version is
    X.Y.(micro * 1000 + level * 10 + serial).API."""
    field3 = micro * 1000 + level * 10 + serial
    fixed = struct.pack("<13I", 0xFEEF04BD, 0x10000, major << 16 | minor, field3 << 16 | 1013,
                        major << 16 | minor, field3 << 16 | 1013, 0x3F, 0, 4, 2, 0, 0, 0)
    key = "VS_VERSION_INFO".encode("utf-16-le") + b"\0\0"
    return b"MZ dll\0\0" + struct.pack("<HHH", 40 + len(fixed), len(fixed), 0) + key + b"\0\0" + fixed


def stand_in_interpreter(machine):
    """python.exe for a distribution of the machine type: the Windows test
    child (a real AMD64 image) when given, else the smallest PE header, with
    its Machine field set."""
    image = Path(fixtures.OPTIONS.child).read_bytes() if getattr(fixtures.OPTIONS, "child", None) else STAND_IN_EXE
    return with_machine(image, machine)


class ForTheTarget(TargetTest):
    """Dependencies resolved as the distribution's own interpreter on Windows
    resolves them, whatever Python runs the command: markers judged for the
    target wherever they stand, the wheels of its architecture, and each
    wheel or requirement that cannot be had named in one line."""

    def test_markers_are_judged_for_the_target(self):
        self.marker_table()

    def test_full_version_from_the_dll_then_the_zip_name(self):
        minor = self.MINOR
        wheels = self.wheel_folder("wheels-full", [
            pure("probe", [f'v7 ; python_full_version == "3.{minor}.7"', f'v4 ; python_full_version == "3.{minor}.4"',
                           f'v0 ; python_full_version == "3.{minor}.0"',
                           f'rc ; python_full_version == "3.{minor}.1rc2"']),
            pure("v7"), pure("v4"), pure("v0"), pure("rc")])
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("probe\n")
        cases = [
            ("version resource, whatever the name", f"python-3.{minor}.4-embed-amd64.zip",
             dll_with_version(3, minor, 7), "v7", f"3.{minor}.7"),
            ("a release candidate's resource", "embed.zip", dll_with_version(3, minor, 1, 0xC, 2), "rc",
             f"3.{minor}.1rc2"),
            ("the zip's name", f"python-3.{minor}.4-embed-amd64.zip", b"MZ dll", "v4", f"3.{minor}.4"),
            ("a resource of another version", f"python-3.{minor}.4-embed-amd64.zip",
             dll_with_version(3, HOST_MINOR, 7), "v4", f"3.{minor}.4"),
            ("neither", "embed.zip", b"MZ dll", "v0", f"3.{minor}.0"),
        ]
        for index, (what, zip_name, dll, wanted, version) in enumerate(cases):
            with self.subTest(what):
                folder = self.scratch / str(index)
                folder.mkdir()
                embed = make_embed(folder / zip_name, minor=minor, dll=dll)
                out = self.scratch / f"out{index}"
                result = self.package("--requirements", str(requirements), "--wheels", str(wheels), python=embed,
                                      out=out, env={"PATH": str(self.scratch / "no-python")})
                self.assertPackaged(result)
                self.assertIn(f" for Python {version} on win_amd64 with ", result.stdout)
                self.assertEqual(self.installed(out), sorted(["probe", wanted]))

    def test_django_shaped_wheel_brings_tzdata(self):
        wheels = self.scratch / "wheels-web"
        wheels.mkdir()
        make_wheel(wheels, "Django", {"django/__init__.py": "VERSION = (4, 2)\n"}, version="4.2.7", requires=[
            "asgiref (<4,>=3.6.0)", "sqlparse >=0.3.1", 'backports.zoneinfo ; python_version < "3.9"',
            'tzdata ; sys_platform == "win32"', 'argon2-cffi >=19.1.0 ; extra == "argon2"'], extras=["argon2"])
        make_wheel(wheels, "asgiref", {"asgiref/__init__.py": ""}, version="3.7.2")
        make_wheel(wheels, "sqlparse", {"sqlparse/__init__.py": ""}, version="0.4.4")
        make_wheel(wheels, "tzdata", {"tzdata/__init__.py": "IANA_VERSION = '2023c'\n"}, version="2023.3",
                   tag="py2.py3-none-any")
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("Django>=4.2,<5\n")
        out = self.scratch / "out"
        self.assertPackaged(self.package("--requirements", str(requirements), "--wheels", str(wheels), out=out))
        self.assertEqual(self.installed(out), ["asgiref", "django", "sqlparse", "tzdata"])

    def test_each_architecture_gets_its_own_wheel(self):
        wheels = self.scratch / "wheels-native"
        wheels.mkdir()
        for platform in ("win_amd64", "win32", "win_arm64"):
            make_wheel(wheels, "native", {"native/__init__.py": f"PLATFORM = {platform!r}\n"},
                       tag=f"cp3{HOST_MINOR}-cp3{HOST_MINOR}-{platform}")
        for dep in ("for_amd64", "for_x86", "for_arm64"):
            make_wheel(wheels, dep, {f"{dep}/__init__.py": ""})
        make_wheel(wheels, "needs", {"needs/__init__.py": ""}, requires=[
            'for_amd64 ; platform_machine == "AMD64"', 'for_x86 ; platform_machine == "x86"',
            'for_arm64 ; platform_machine == "ARM64"'])
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("native\nneeds\n")
        for machine, platform, dep in ((AMD64, "win_amd64", "for_amd64"), (I386, "win32", "for_x86"),
                                       (ARM64, "win_arm64", "for_arm64")):
            with self.subTest(platform):
                embed = make_embed(self.scratch / f"embed-{platform}.zip", interpreter=stand_in_interpreter(machine))
                out = self.scratch / platform
                for args in (("--requirements", str(requirements), "--wheels", str(wheels)),
                             ("--wheels", str(wheels), "--name", "whole")):
                    result = self.package(*args, python=embed, out=out)
                    self.assertPackaged(result)
                    self.assertIn(f" on {platform} with ", result.stdout)
                site_packages = self.site_packages(out)
                self.assertEqual((site_packages / "native" / "__init__.py").read_text(), f"PLATFORM = {platform!r}\n")
                self.assertEqual(self.installed(out), sorted(["native", "needs", dep]))
                # Installed whole, the folder's wheels of other platforms stay out all the same.
                whole = self.site_packages(out, "whole")
                self.assertEqual((whole / "native" / "__init__.py").read_text(), f"PLATFORM = {platform!r}\n")
                self.assertEqual((out / "whole" / "runtime" / "python.exe").read_bytes(),
                                 stand_in_interpreter(machine))


def link_entry(name, target):
    info = zipfile.ZipInfo(name)
    info.create_system = 3
    info.external_attr = 0o120777 << 16
    return info, target


class BadInput(PackageTest):
    """Each bad input: one line on standard error, a status other than 0,
    and OUT as it was."""

    def bad_cases(self):
        s = self.scratch
        not_zip = s / "notes.txt"
        not_zip.write_text("not a zip")
        no_main = s / "no-main"
        no_main.mkdir()
        (no_main / "__init__.py").write_text("")
        linux_wheels = s / "linux-wheels"
        linux_wheels.mkdir()
        make_wheel(linux_wheels, "linuxonly", {"linuxonly/__init__.py": ""},
                   tag=f"cp3{HOST_MINOR}-cp3{HOST_MINOR}-manylinux_2_17_x86_64")
        requirements = s / "requirements.txt"
        requirements.write_text("linuxonly\n")
        out_file = s / "out-file"
        out_file.write_text("a file")
        two_pth = make_embed(s / "two-pth.zip", extra=[("python310._pth", b".\r\n")])
        project = s / "project"
        shutil.copytree(DEMO, project / "app", ignore=shutil.ignore_patterns("__pycache__"))
        installers = {}
        for name in ("python-3.12.4-amd64.exe", "python-3.12.4.exe", "python-3.13.0rc2-arm64.exe"):
            installers[name] = s / name
            installers[name].write_bytes(STAND_IN_EXE)
        native = f"cp3{HOST_MINOR}-cp3{HOST_MINOR}"
        misfits = {}
        for kind, tag in (("win32", f"{native}-win32"), ("cp38", f"cp3{OTHER_MINOR}-cp3{OTHER_MINOR}-win_amd64"),
                          ("macosx", f"{native}-macosx_11_0_arm64"), ("abi", f"{native}d-win_amd64")):
            misfits[kind] = s / f"misfit-{kind}"
            misfits[kind].mkdir()
            make_wheel(misfits[kind], "tinydep", TINYDEP_FILES)
            make_wheel(misfits[kind], "native", {"native/__init__.py": ""}, tag=tag)
        native_wanted = s / "native.txt"
        native_wanted.write_text("tinydep\nnative==1.0\n")
        absent_wanted = s / "absent.txt"
        absent_wanted.write_text("tinydep\nabsent>=2 ; os_name == 'nt'\n")
        wanted_by_wheel = s / "wanted-by-wheel"
        wanted_by_wheel.mkdir()
        make_wheel(wanted_by_wheel, "needy", {"needy/__init__.py": ""}, requires=['winonly ; os_name == "nt"'])
        needy_wanted = s / "needy.txt"
        needy_wanted.write_text("needy\n")
        # Two versions of one project in the folder, and a wheel that asks for the one not asked for.
        conflicting = s / "conflicting"
        conflicting.mkdir()
        make_wheel(conflicting, "tinydep", TINYDEP_FILES)
        make_wheel(conflicting, "tinydep", TINYDEP_FILES, version="2.0")
        make_wheel(conflicting, "newer", {"newer/__init__.py": ""}, requires=["tinydep==2.0"])
        conflict_wanted = s / "conflict.txt"
        conflict_wanted.write_text("tinydep==1.0\nnewer\n")
        later_wheels = s / "later-wheels"
        later_wheels.mkdir()
        write_wheel(later_wheels / "later-1.0-py3-none-any.whl", {
            "later/__init__.py": b"",
            "later-1.0.dist-info/METADATA": (b"Metadata-Version: 2.1\nName: later\nVersion: 1.0\n"
                                             b"Requires-Python: >=3.99\n"),
            "later-1.0.dist-info/WHEEL": b"Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n"})
        linked, piped = s / "python-linked", s / "python-piped"
        for unpacked in (linked, piped):
            with zipfile.ZipFile(make_embed(s / f"{unpacked.name}.zip")) as archive:
                archive.extractall(unpacked)
            (unpacked / "python.exe").unlink()
        (linked / "python.exe").symlink_to(os.path.realpath(sys.executable))
        os.mkfifo(piped / "python.exe")
        empty_index = s / "index"
        empty_index.mkdir()
        # An index whose only version asks for a later Python, as its page says.
        later_index = s / "later-index"
        (later_index / "later").mkdir(parents=True)
        make_wheel(later_index, "later", {"later/__init__.py": ""})
        (later_index / "later" / "index.html").write_text(
            '<a href="../later-1.0-py3-none-any.whl" data-requires-python="&gt;=3.99">later-1.0-py3-none-any.whl</a>\n')
        later_wanted = s / "later.txt"
        later_wanted.write_text("later\n")
        fits = f"cannot be installed for Windows (Python 3.{HOST_MINOR}, win_amd64): "
        download = (f"--platform win_amd64 --python-version 3.{HOST_MINOR} --implementation cp -d ")
        return [
            # what, package() arguments, a text the message must hold
            ("not a zip or a folder", dict(python=not_zip), "not a zip file or a folder"),
            ("no such distribution", dict(python=s / "missing.zip"), f"--python {s / 'missing.zip'}: no such file"),
            ("the 64-bit installer", dict(python=installers["python-3.12.4-amd64.exe"]),
             "the Windows installer, not the embeddable distribution; get python-3.12.4-embed-amd64.zip instead "
             "(https://www.python.org/ftp/python/3.12.4/python-3.12.4-embed-amd64.zip)"),
            ("the 32-bit installer", dict(python=installers["python-3.12.4.exe"]),
             "get python-3.12.4-embed-win32.zip instead"),
            ("the ARM64 installer of a release candidate", dict(python=installers["python-3.13.0rc2-arm64.exe"]),
             "get python-3.13.0rc2-embed-arm64.zip instead (https://www.python.org/ftp/python/3.13.0/"),
            ("python.exe a link", dict(python=linked),
             f"--python {linked}: refusing entry 'python.exe': links are not unpacked"),
            ("python.exe a pipe", dict(python=piped),
             f"--python {piped}: refusing 'python.exe': it is neither a file nor a folder"),
            ("python.exe not a Windows program", dict(python=make_embed(s / "not-pe.zip", interpreter=b"MZ stand-in")),
             f"--python {s / 'not-pe.zip'}: its python.exe is not a Windows executable"),
            ("python.exe for 32-bit ARM", dict(python=make_embed(s / "armnt.zip",
                                                                  interpreter=stand_in_interpreter(0x01C4))),
             f"--python {s / 'armnt.zip'}: its python.exe is built for the machine type 0x01c4, not for Windows on "
             "x64 (AMD64), x86 or ARM64"),
            ("zip without python.exe", dict(python=make_embed(s / "a.zip", leave_out=("python.exe",))),
             "no python.exe"),
            ("zip without ._pth", dict(python=make_embed(s / "b.zip", leave_out=(f"python3{HOST_MINOR}._pth",))),
             "no python3XY._pth"),
            ("two ._pth files", dict(python=two_pth), "more than one ._pth"),
            ("._pth and dll disagree", dict(python=make_embed(s / "c.zip", extra=[("python399.dll", b"")])),
             "different Python versions"),
            ("absolute entry", dict(python=make_embed(s / "d.zip", extra=[("/etc/evil", b"x")])),
             "would land outside"),
            ("parent entry", dict(python=make_embed(s / "e.zip", extra=[("Lib/../../evil", b"x")])),
             "would land outside"),
            ("backslash parent entry", dict(python=make_embed(s / "f.zip", extra=[("..\\evil", b"x")])),
             "would land outside"),
            ("drive letter entry", dict(python=make_embed(s / "g.zip", extra=[("C:/evil", b"x")])),
             "would land outside"),
            ("drive-relative entry", dict(python=make_embed(s / "h.zip", extra=[("C:evil", b"x")])),
             "would land outside"),
            ("link entry", dict(python=make_embed(s / "i.zip", extra=[link_entry("Lib", "/etc")])),
             "links are not unpacked"),
            ("app without __main__.py", dict(app=no_main), "no __main__.py"),
            ("the project above the app", dict(app=project),
             f"--app {project}: no __main__.py, so 'python -m app' cannot run it; {project / 'app'} holds one: "
             f"pass --app {project / 'app'}"),
            ("app missing", dict(app=s / "nowhere"), "not a folder"),
            ("name with a separator", dict(args=("--name", "../escape")), "--name"),
            ("device name", dict(args=("--name", "CON")), "a device name"),
            ("OUT is a file", dict(out=out_file), "not a folder"),
            ("requirements missing", dict(args=("--requirements", str(s / "missing.txt"))),
             f"--requirements {s / 'missing.txt'}: no such file"),
            ("requirements not a regular file", dict(args=("--requirements", os.devnull)),
             f"--requirements {os.devnull}: not a regular file"),
            ("no Windows wheel", dict(args=("--requirements", str(requirements), "--wheels", str(linux_wheels))),
             f"--wheels {linux_wheels}: linuxonly-1.0-{native}-manylinux_2_17_x86_64.whl {fits}it is for "
             "manylinux_2_17_x86_64, where the target is win_amd64"),
            *[(f"{kind} wheel{how}", dict(args=(*more, "--wheels", str(misfits[kind]))),
               f"--wheels {misfits[kind]}: native-1.0-{tag}.whl {fits}{reason}")
              for kind, tag, reason in (
                  ("win32", f"{native}-win32", "it is for win32, where the target is win_amd64"),
                  ("cp38", f"cp3{OTHER_MINOR}-cp3{OTHER_MINOR}-win_amd64",
                   f"it is for cp3{OTHER_MINOR}, where the target is Python 3.{HOST_MINOR}"),
                  ("macosx", f"{native}-macosx_11_0_arm64",
                   "it is for macosx_11_0_arm64, where the target is win_amd64"),
                  ("abi", f"{native}d-win_amd64",
                   f"its ABI is cp3{HOST_MINOR}d, which Python 3.{HOST_MINOR} on win_amd64 cannot load"))
              for how, more in (("", ()), (" a requirement needs", ("--requirements", str(native_wanted))))],
            ("requirement missing from --wheels", dict(args=("--requirements", str(absent_wanted), "--wheels",
                                                             str(self.wheels))),
             f"--wheels {self.wheels} holds no wheel of absent>=2; get a Windows wheel of it with: pip download "
             f"\"absent>=2\" --no-deps --only-binary=:all: {download}{self.wheels}"),
            ("no Windows wheel on the index", dict(args=("--requirements", str(native_wanted)),
                                                   env={"PIP_INDEX_URL": empty_index.as_uri()}),
             # Which of the two uv names first is its own choice.
             f": no project of this name on the package index ({empty_index.as_uri()}/"),
            ("only for a later Python on the index", dict(args=("--requirements", str(later_wanted)),
                                                          env={"PIP_INDEX_URL": later_index.as_uri()}),
             f"later==1.0 asks for Python>=3.99, not the distribution's 3.{HOST_MINOR}: "),
            ("dependency missing from --wheels", dict(args=("--requirements", str(needy_wanted), "--wheels",
                                                            str(wanted_by_wheel))),
             f"--wheels {wanted_by_wheel} holds no wheel of winonly; get a Windows wheel of it with: pip download "
             f"\"winonly\" --no-deps --only-binary=:all: {download}{wanted_by_wheel}"),
            ("requirements that conflict in --wheels", dict(args=("--requirements", str(conflict_wanted), "--wheels",
                                                                  str(conflicting))),
             "package: tinydep==1.0 and newer conflict: No solution found when resolving dependencies: "),
            ("a wheel in --wheels only for a later Python", dict(args=("--wheels", str(later_wheels))),
             f"package: later==1.0 asks for Python>=3.99, not the distribution's 3.{HOST_MINOR}: "),
            ("launcher not a Windows program", dict(launcher_file=not_zip), "not a Windows executable"),
            ("SOURCE_DATE_EPOCH not a number", dict(env={"SOURCE_DATE_EPOCH": "yesterday"}),
             "SOURCE_DATE_EPOCH='yesterday': not a whole number of seconds"),
        ]

    def test_bad_inputs(self):
        out = self.scratch / "out"
        out.mkdir()
        (out / "app").mkdir()
        (out / "app" / "mine.txt").write_text("existing")
        (out / "other.txt").write_text("other")
        for what, case, needle in self.bad_cases():
            with self.subTest(what):
                before = snapshot(self.scratch)
                target = case.get("out", out)
                args = list(case.get("args", ()))
                if "launcher_file" in case:
                    args += ["--launcher", str(case["launcher_file"])]
                else:
                    args += ["--force"] if target == out else []
                result = self.package(*args, python=case.get("python"), app=case.get("app", DEMO), out=target,
                                      launcher="launcher_file" not in case, env=case.get("env"))
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("package: "), lines[0])
                self.assertIn(needle, lines[0])
                self.assertEqual(snapshot(self.scratch), before, "the failure changed files")

    def test_existing_target_needs_force(self):
        out = self.scratch / "out"
        for existing in ("app", "app.zip"):
            with self.subTest(existing):
                shutil.rmtree(out, ignore_errors=True)
                out.mkdir()
                (out / existing).write_text("mine")
                result = self.package()
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stderr, f"package: {out / existing} exists already; pass --force to "
                                                f"replace it\n")
                self.assertEqual(snapshot(out), {existing: b"mine"})

    def test_missing_out_is_made_and_left_out_on_failure(self):
        out = self.scratch / "new-out"
        result = self.package(app=self.scratch / "nowhere", out=out)
        self.assertNotEqual(result.returncode, 0)
        self.assertFalse(out.exists())
        # A failure after OUT was made (pip's) takes it away again.
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("absent\n")
        result = self.package("--requirements", str(requirements), "--wheels", str(self.wheels), out=out)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("absent", result.stderr)
        self.assertFalse(out.exists())
        self.assertPackaged(self.package(out=out))
        self.assertEqual(sorted(p.name for p in out.iterdir()), ["app", "app.zip"])

    def test_unwritable_out(self):
        out = self.scratch / "read-only"
        out.mkdir()
        (out / "kept.txt").write_text("kept")
        if os.geteuid() != 0:
            out.chmod(0o555)
            self.addCleanup(out.chmod, 0o755)
            wrap = []
        elif shutil.which("unshare") and subprocess.run(["unshare", "-m", "true"]).returncode == 0:
            # Root writes through any permission bits: a read-only mount of its own.
            wrap = ["unshare", "-m", "sh", "-c",
                    'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', str(out)]
        else:
            self.skipTest("running as root without mount namespaces: no folder can be made unwritable")
        command = [*wrap, sys.executable, str(SCRIPT), "--python", str(self.embed),
                   "--app", str(DEMO), "--out", str(out), "--launcher", str(self.launcher())]
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertNotEqual(result.returncode, 0)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith(f"package: --out {out}: cannot write there: "), lines[0])
        self.assertEqual(snapshot(out), {"kept.txt": b"kept"})


class Signing(PackageTest):
    """--sign-pfx: the folder's launcher.exe signed and verified; the
    password only ever in the environment and the signer's input."""

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("osslsigncode", "openssl") if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest(f"needs {' and '.join(missing)}")
        cls.certificate_folder = tempfile.mkdtemp(prefix="package-certificates-")
        cls.certificates = Certificates(cls.certificate_folder)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certificate_folder, ignore_errors=True)

    def setUp(self):
        if not fixtures.OPTIONS.launcher:
            self.skipTest("needs --launcher, a real launcher.exe to sign")
        super().setUp()
        self.log = self.scratch / "commands.log"
        self.env = {"TEST_SIGN_PASSWORD": PASSWORD, "PATH": recording_path(self.scratch / "bin", self.log)}

    def sign_args(self, pfx=None, variable="TEST_SIGN_PASSWORD"):
        return ["--sign-pfx", str(pfx or self.certificates.good_pfx), "--sign-password-env", variable]

    def assertPasswordHidden(self, result):
        self.assertNotIn(PASSWORD, result.stdout + result.stderr)
        commands = self.log.read_text() if self.log.exists() else ""
        self.assertIn("osslsigncode" if result.returncode == 0 else "openssl", commands)
        self.assertNotIn(PASSWORD, commands, "the password was on a command line")
        self.assertNotIn(PASSWORD.split()[0], commands)

    def test_signed_verified_and_reproducible(self):
        build_launcher = Path(self.launcher()).read_bytes()
        zips = []
        for run in ("first", "second"):
            env = dict(self.env, SOURCE_DATE_EPOCH="1700000000")
            result = self.package(*self.sign_args(), out=self.scratch / run, env=env)
            self.assertPackaged(result)
            self.assertPasswordHidden(result)
            zips.append((self.scratch / run / "app.zip").read_bytes())
        self.assertTrue(zips[0] == zips[1], "two signed runs with SOURCE_DATE_EPOCH gave different zips")
        signed = self.scratch / "first" / "app" / "launcher.exe"
        verified = subprocess.run(["osslsigncode", "verify", "-in", str(signed), "-CAfile",
                                   str(self.certificates.cert_pem)], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Signing time: Nov 14 22:13:20 2023 GMT", verified.stdout)
        self.assertIn("Throwaway Code Signing", verified.stdout)
        image = signed.read_bytes()
        self.assertNotEqual(image, build_launcher)
        self.assertEqual(pe.stored_checksum(image), pe.checksum(image))
        self.assertEqual(Path(self.launcher()).read_bytes(), build_launcher, "the build's launcher.exe was changed")
        with zipfile.ZipFile(self.scratch / "first" / "app.zip") as archive:
            self.assertEqual(archive.read("app/launcher.exe"), image)

    def test_timestamped_by_the_server(self):
        server = TimestampServer(self.scratch)
        self.addCleanup(server.close)
        env = dict(self.env, SOURCE_DATE_EPOCH="1700000000")
        result = self.package(*self.sign_args(), "--timestamp-url", server.url, env=env)
        self.assertPackaged(result)
        self.assertPasswordHidden(result)
        self.assertEqual(server.requests, 1)
        verified = subprocess.run(["osslsigncode", "verify", "-in", str(self.scratch / "out" / "app" / "launcher.exe"),
                                   "-CAfile", str(self.certificates.cert_pem)], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Throwaway Timestamp Authority", verified.stdout, "the signature carries no timestamp")
        # The timestamp's time, not SOURCE_DATE_EPOCH, is the signing time.
        self.assertNotIn("2023", verified.stdout)

    def test_bad_signing_inputs(self):
        certificates = self.certificates
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed_port = probe.getsockname()[1]
        cases = [
            ("wrong password", self.sign_args(), {"TEST_SIGN_PASSWORD": "wrong " + PASSWORD[::-1]},
             f"--sign-pfx {certificates.good_pfx}: wrong password"),
            ("not a PKCS#12 file", self.sign_args(certificates.junk_pfx), {},
             f"--sign-pfx {certificates.junk_pfx}: not a PKCS#12 (.pfx/.p12) file"),
            ("no private key", self.sign_args(certificates.nokey_pfx), {},
             f"--sign-pfx {certificates.nokey_pfx}: holds a certificate but not its private key"),
            ("expired", self.sign_args(certificates.expired_pfx), {},
             f"--sign-pfx {certificates.expired_pfx}: the certificate expired on {certificates.expired_on}"),
            ("password variable not set", self.sign_args(variable="TEST_SIGN_UNSET"), {},
             "--sign-password-env TEST_SIGN_UNSET: the environment variable TEST_SIGN_UNSET is not set"),
            ("no such file", self.sign_args(self.scratch / "missing.pfx"), {},
             f"--sign-pfx {self.scratch / 'missing.pfx'}: no such file"),
            ("timestamp server down", self.sign_args() + ["--timestamp-url", f"http://127.0.0.1:{closed_port}/"],
             {}, f"signing launcher.exe failed: no timestamp from http://127.0.0.1:{closed_port}/: "),
            ("no signer", self.sign_args(), {"PATH": str(self.scratch / "empty")},
             "osslsigncode is not installed; install it to sign (Debian: apt-get install osslsigncode)"),
        ]
        out = self.scratch / "out"
        out.mkdir()
        (out / "kept.txt").write_text("kept")
        for what, args, env, message in cases:
            with self.subTest(what):
                before = snapshot(self.scratch)
                result = self.package(*args, out=out, env=dict(self.env, **env))
                self.assertNotEqual(result.returncode, 0)
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("package: " + message), lines[0])
                self.assertNotIn(PASSWORD, result.stdout + result.stderr)
                after = snapshot(self.scratch)
                after.pop("commands.log", None)
                before.pop("commands.log", None)
                self.assertEqual(after, before, "the failure changed files")
        self.assertNotIn(PASSWORD, self.log.read_text(), "the password was on a command line")


def main():
    unittest.main(argv=fixtures.options(), verbosity=2)


if __name__ == "__main__":
    main()
