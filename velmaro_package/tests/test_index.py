#!/usr/bin/env python3
"""Tests of the packaging command with the real package index: the pips it
runs with (Debian's, and others installed from the index, each in a virtual
environment of its own under build/), requirements files as pip documents
them, dependencies published only as source, and a corpus of real apps
judged by an oracle that does not ask pip.

pip's cache lies under build/, so that a second run is quick. Where the
index cannot be reached, the tests that need it are skipped, saying so; with
CI set, they fail instead. The corpus's large apps run with --corpus all.
"""
import argparse
import functools
import hashlib
import http.server
import io
import os
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import threading
import time
import unittest
import urllib.request
from pathlib import Path

from fixtures import (AMD64, ARM64, HOST_MINOR, I386, SOURCE, STAND_IN_EXE, PackageTest, make_embed, make_wheel,
                      snapshot, with_machine)
import oracle
import test_package

BUILD = SOURCE / "build"
CACHE = BUILD / "pip-cache"
VENVS = BUILD / "pip-versions"
CORPUS = Path(__file__).resolve().parent / "corpus"
OPTIONS = None  # set in main()
TIMEOUT = 1800

# The pips the command is run with: Debian's, the first and last 24.x, and
# the newest when this was written. name: (Python that makes the venv, the
# pip version to install in it or None for the one it comes with).
PIPS = {
    "debian-23.0.1": ("/usr/bin/python3", None),
    "24.0": (sys.executable, "24.0"),
    "24.3.1": (sys.executable, "24.3.1"),
    "26.3.1": (sys.executable, "26.3.1"),
}
MACHINES = {"win_amd64": AMD64, "win32": I386, "win_arm64": ARM64}
EMBED_NAMES = {"win_amd64": "amd64", "win32": "win32", "win_arm64": "arm64"}


def pip_environment():
    """The environment of every pip the tests run: the cache under build/."""
    return dict(os.environ, PIP_CACHE_DIR=str(CACHE), PIP_DISABLE_PIP_VERSION_CHECK="1")


_REACHABLE = None


def index_unreachable():
    """Why the index cannot be reached, or None when it can (asked once)."""
    global _REACHABLE
    if _REACHABLE is None:
        index = os.environ.get("PIP_INDEX_URL", "https://pypi.org/simple").rstrip("/")
        try:
            with urllib.request.urlopen(f"{index}/pip/", timeout=30) as response:
                response.read(1)
            _REACHABLE = ""
        except OSError as error:
            _REACHABLE = f"the package index {index} cannot be reached ({error})"
    return _REACHABLE or None


def need_index():
    reason = index_unreachable()
    if reason is None:
        return
    if os.environ.get("CI"):
        raise AssertionError(f"{reason}, and CI must reach it")
    raise unittest.SkipTest(reason)


def pip_venv(name):
    """The venv of one of PIPS under build/, made once; its python."""
    maker, version = PIPS[name]
    if not Path(maker).exists():
        raise unittest.SkipTest(f"{maker} is missing")
    folder = VENVS / name
    python = folder / "bin" / "python"
    wanted = version or name.split("-")[-1]
    if python.exists() and pip_version(python) == wanted:
        return python
    shutil.rmtree(folder, ignore_errors=True)
    subprocess.run([maker, "-m", "venv", str(folder)], check=True, stdin=subprocess.DEVNULL, capture_output=True)
    if version is not None:
        subprocess.run([str(python), "-m", "pip", "install", "--quiet", f"pip=={version}"], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True, env=pip_environment())
    found = pip_version(python)
    if found != wanted:
        raise AssertionError(f"{folder} has pip {found}, not {wanted}")
    return python


def pip_version(python):
    result = subprocess.run([str(python), "-c", "import pip; print(pip.__version__)"], capture_output=True,
                            text=True, stdin=subprocess.DEVNULL)
    return result.stdout.strip()


def pip_hash(path):
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def write_sdist(folder, name, version, files, setup):
    """An sdist built by hand: PKG-INFO, pyproject.toml (setuptools), setup.py
    and the files, under NAME-VERSION/."""
    root = f"{name}-{version}"
    contents = {
        "PKG-INFO": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
        "pyproject.toml": '[build-system]\nrequires = ["setuptools>=61"]\nbuild-backend = "setuptools.build_meta"\n',
        "setup.py": setup,
        **files,
    }
    path = Path(folder) / f"{root}.tar.gz"
    with tarfile.open(path, "w:gz") as archive:
        for member, text in contents.items():
            data = text.encode()
            info = tarfile.TarInfo(f"{root}/{member}")
            info.size = len(data)
            info.mtime = 1700000000
            archive.addfile(info, io.BytesIO(data))
    return path


def simple_index(folder, files):
    """A local index as pip reads one from a file: URL: a folder for each
    project, holding its files and an index.html that links them."""
    for project, paths in files.items():
        page = Path(folder) / project
        page.mkdir(parents=True)
        for path in paths:
            shutil.copyfile(path, page / Path(path).name)
        links = "".join(f'<a href="{Path(path).name}">{Path(path).name}</a>\n' for path in paths)
        (page / "index.html").write_text(f"<html><body>\n{links}</body></html>\n")
    return Path(folder)


def closed_port():
    """A socket bound to a port of the loopback and not listening: a
    connection to it is refused, and no other program can take the port
    while the socket lives."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    return sock


class IndexTest(PackageTest):
    """Packaging with the index, pip's cache under build/."""

    def package(self, *args, env=None, **kwargs):
        return super().package(*args, env={"PIP_CACHE_DIR": str(CACHE), **(env or {})}, **kwargs)

    def site_packages(self, out, name="app"):
        return Path(out) / name / "runtime" / "Lib" / "site-packages"

    def assertRefused(self, result, out, before, line):
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr, f"package: {line}\n")
        self.assertEqual(snapshot(out), before, "OUT changed")

    def fresh_out(self, name="out"):
        out = self.scratch / name
        out.mkdir()
        (out / "kept.txt").write_text("kept")
        return out, snapshot(out)


class PipVersions(IndexTest):
    """The marker table of the offline tests, run with each pip: the same
    folder whatever the pip."""

    MINOR = test_package.ForTheTarget.MINOR
    REQUIRES_DIST = test_package.ForTheTarget.REQUIRES_DIST
    wheel_folder = test_package.ForTheTarget.wheel_folder
    installed = test_package.ForTheTarget.installed
    marker_table = test_package.ForTheTarget.test_markers_are_judged_for_the_target

    def test_marker_table_with_each_pip(self):
        need_index()
        for name in PIPS:
            with self.subTest(pip=name):
                for made in ("wheels-markers", "out"):
                    shutil.rmtree(self.scratch / made, ignore_errors=True)
                self.interpreter = str(pip_venv(name))
                self.marker_table()
                self.assertNamesMissingDependency()

    def test_same_folder_from_each_pip(self):
        """The corpus's Django site from the index (tzdata on Windows alone):
        the same files in site-packages with every pip, and the oracle
        content with them."""
        need_index()
        requirements = CORPUS / "django.txt"
        target = oracle.Target("win_amd64", f"3.{HOST_MINOR}.0")
        listings = {}
        for name in PIPS:
            with self.subTest(pip=name):
                self.interpreter = str(pip_venv(name))
                out = self.scratch / f"out-{name}"
                self.assertPackaged(self.package("--requirements", str(requirements), out=out))
                site_packages = self.site_packages(out)
                self.assertEqual(oracle.problems(site_packages, requirements, target), [])
                listings[name] = sorted(path.relative_to(site_packages).as_posix()
                                        for path in site_packages.rglob("*") if "__pycache__" not in path.parts)
        first = next(iter(listings))
        for name, listing in listings.items():
            self.assertEqual(listing, listings[first], f"pip {name} made another folder than pip {first}")

    def assertNamesMissingDependency(self):
        """A dependency that a wheel asks for and --wheels lacks is named
        alone, whatever the pip says of what asked for it."""
        wheels = self.scratch / "wheels-needy"
        shutil.rmtree(wheels, ignore_errors=True)
        wheels.mkdir()
        make_wheel(wheels, "needy", {"needy/__init__.py": ""}, requires=["winonly ; sys_platform == 'win32'"])
        requirements = self.scratch / "needy.txt"
        requirements.write_text("needy\n")
        out, before = self.fresh_out("out-needy")
        result = self.package("--requirements", str(requirements), "--wheels", str(wheels), out=out)
        self.assertRefused(result, out, before, f"--wheels {wheels} holds no wheel of winonly; get a Windows wheel "
                                                "of it with: pip download \"winonly\" --no-deps --only-binary=:all: "
                                                f"--platform win_amd64 --python-version 3.{HOST_MINOR} "
                                                f"--implementation cp -d {wheels}")
        shutil.rmtree(out)


# A pip that a later release could be: its Marker takes the interpreter's
# values once, at import, instead of asking default_environment each time.
BOUND_MARKERS = '''
import os, platform, sys
def default_environment():
    return {"sys_platform": sys.platform, "os_name": os.name, "platform_machine": platform.machine(),
            "platform_system": platform.system(), "python_version": "%d.%d" % sys.version_info[:2]}
_BOUND = default_environment()
class Marker:
    def __init__(self, text):
        self.key, _, value = text.partition(" == ")
        self.value = value.strip('"')
    def evaluate(self, environment=None):
        return _BOUND.get(self.key, self.value) == self.value
'''


class PipsThatCannotBeUsed(IndexTest):
    """A pip whose markers the command cannot judge for Windows, or whose
    internals it cannot import: one line naming that pip, and OUT as it was."""

    def fake_pip(self, version, files):
        folder = self.scratch / f"pip-{version}"
        for name, text in {"pip/__init__.py": f"__version__ = {version!r}\n", **files}.items():
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            (folder / name).write_text(text)
        return folder

    def test_fake_pips(self):
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("tinydep\n")
        bound = self.fake_pip("99.1", {"pip/_vendor/__init__.py": "", "pip/_vendor/packaging/__init__.py": "",
                                       "pip/_vendor/packaging/markers.py": BOUND_MARKERS,
                                       "pip/_internal/__init__.py": "", "pip/_internal/cli/__init__.py": "",
                                       "pip/_internal/cli/main.py": "def main(args):\n    return 0\n"})
        hollow = self.fake_pip("99.2", {"pip/_vendor/__init__.py": ""})
        # A Python without pip, as Debian's is until python3-pip is installed.
        absent = self.scratch / "pip-absent"
        (absent / "pip").mkdir(parents=True)
        (absent / "pip" / "__init__.py").write_text("raise ImportError('No module named pip')\n")
        cases = [
            ("markers bound at import", bound,
             f"pip 99.1 ({bound}/pip/__init__.py) does not judge environment markers for Windows as the command "
             "arranges (sys_platform == \"win32\" does not hold), so the dependencies would be those of this machine; "
             "use pip 23.0 to 26.x (python -m pip install \"pip>=23,<27\")"),
            ("internals missing", hollow,
             f"pip 99.2 ({hollow}/pip/__init__.py) cannot be used: No module named 'pip._vendor.packaging'; the "
             "command works with pip 23.0 to 26.x (python -m pip install \"pip>=23,<27\")"),
            ("no pip", absent, f"pip is not available to {sys.executable}; install pip for it"),
        ]
        for what, folder, line in cases:
            with self.subTest(what):
                out, before = self.fresh_out(what.replace(" ", "-"))
                result = self.package("--requirements", str(requirements), "--wheels", str(self.wheels), out=out,
                                      env={"PYTHONPATH": str(folder)})
                self.assertRefused(result, out, before, line)


class RequirementFiles(IndexTest):
    """Requirements files as pip documents them, against the real index."""

    @classmethod
    def setUpClass(cls):
        need_index()

    def test_hashes_and_constraints(self):
        folder = self.scratch / "project"
        (folder / "pins").mkdir(parents=True)
        six = self.scratch / "six-wheel"
        download = subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--only-binary=:all:",
                                   "-d", str(six), "six==1.16.0"], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, env=pip_environment())
        self.assertEqual(download.returncode, 0, download.stderr)
        digest = pip_hash(next(six.glob("six-*.whl")))
        (folder / "pins" / "constraints.txt").write_text("markupsafe==2.1.5\n")
        good = folder / "requirements.txt"
        good.write_text(f"-c pins/constraints.txt\n--require-hashes\nsix==1.16.0 \\\n    --hash=sha256:{digest}\n")
        constrained = folder / "constrained.txt"
        constrained.write_text("-c pins/constraints.txt\njinja2==3.1.4\n")
        site_packages = {}
        for path in (good, constrained):
            out = self.scratch / path.stem
            self.assertPackaged(self.package("--requirements", str(path), out=out))
            site_packages[path.stem] = self.site_packages(out)
            self.assertEqual(oracle.problems(site_packages[path.stem], path,
                                             oracle.Target("win_amd64", f"3.{HOST_MINOR}.0")), [])
        self.assertEqual(sorted(path.name for path in site_packages["requirements"].glob("*.dist-info")),
                         ["six-1.16.0.dist-info"])
        self.assertEqual(sorted(path.name.lower() for path in site_packages["constrained"].glob("*.dist-info")),
                         ["jinja2-3.1.4.dist-info", "markupsafe-2.1.5.dist-info"])
        bad = folder / "tampered.txt"
        bad.write_text(f"--require-hashes\nsix==1.16.0 --hash=sha256:{'0' * 64}\n")
        out, before = self.fresh_out("tampered")
        result = self.package("--requirements", str(bad), out=out)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertIn("DO NOT MATCH THE HASHES", result.stderr)
        self.assertEqual(snapshot(out), before)

    def test_unknown_name(self):
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("flask==3.0.3\nvelmaro-no-such-project-7f3e==1.0\n")
        out, before = self.fresh_out()
        result = self.package("--requirements", str(requirements), out=out)
        index = os.environ.get("PIP_INDEX_URL", "https://pypi.org/simple").rstrip("/")
        self.assertRefused(result, out, before, "velmaro-no-such-project-7f3e==1.0: no project of this name on the "
                                                f"package index ({index}/velmaro-no-such-project-7f3e/)")


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    """Serves a folder, and says nothing of each request."""

    def log_message(self, format, *args):
        pass


class UnreachableIndex(IndexTest):
    """An index that cannot be reached: one line naming it, instead of pip's
    retries and its word that no version fits; OUT as it was."""

    def test_index_that_cannot_be_had(self):
        """A host name that never resolves (.invalid), and an index over
        plain HTTP that pip ignores: neither needs the real index."""
        cases = [
            # The resolver's words vary: "Name or service not known", "Temporary failure in name resolution".
            ("a name that does not resolve", "--index-url https://velmaro-test.invalid/simple\n",
             re.escape("the package index https://velmaro-test.invalid/simple cannot be reached: [Errno -")
             + r"\d+\] [A-Z][^\n]+"),
            ("plain HTTP", "--index-url http://velmaro-test.invalid/simple\n",
             re.escape("the package index at velmaro-test.invalid is not HTTPS, so pip ignores it; name it with "
                       "https://, or add --trusted-host velmaro-test.invalid to the requirements file or pip's "
                       "configuration")),
        ]
        for what, options, pattern in cases:
            with self.subTest(what):
                requirements = self.scratch / f"{what}.txt"
                requirements.write_text(f"{options}flask==3.0.3\n")
                out, before = self.fresh_out(what.replace(" ", "-"))
                result = self.package("--requirements", str(requirements), out=out, env={"PIP_RETRIES": "1"})
                self.assertNotEqual(result.returncode, 0)
                self.assertRegex(result.stderr, f"^package: {pattern}\n$")
                self.assertEqual(snapshot(out), before, "OUT changed")

    def test_file_host_refuses(self):
        """An index that answers, listing a file on a host that refuses the
        connection: the line names the file."""
        sock = closed_port()
        self.addCleanup(sock.close)
        url = f"http://127.0.0.1:{sock.getsockname()[1]}/files/six-1.16.0-py2.py3-none-any.whl"
        index = self.scratch / "index"
        (index / "six").mkdir(parents=True)
        (index / "six" / "index.html").write_text(f'<a href="{url}">six-1.16.0-py2.py3-none-any.whl</a>\n')
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                 functools.partial(QuietHandler, directory=str(index)))
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        requirements = self.scratch / "requirements.txt"
        requirements.write_text(f"--index-url http://127.0.0.1:{server.server_address[1]}/\nsix==1.16.0\n")
        out, before = self.fresh_out()
        result = self.package("--requirements", str(requirements), out=out, env={"PIP_RETRIES": "1"})
        self.assertRefused(result, out, before, f"{url}, a file that the package index lists, cannot be downloaded: "
                                                "[Errno 111] Connection refused")

    def test_refused_connection(self):
        sock = closed_port()
        self.addCleanup(sock.close)
        index = f"http://127.0.0.1:{sock.getsockname()[1]}/simple"
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("flask==3.0.3\n")
        in_file = self.scratch / "in-file.txt"
        in_file.write_text(f"--index-url {index}\nflask==3.0.3\n")
        for what, path, env in (("named by the environment", requirements, {"PIP_INDEX_URL": index}),
                                ("named in the requirements file", in_file, {})):
            with self.subTest(what):
                out, before = self.fresh_out(what.replace(" ", "-"))
                result = self.package("--requirements", str(path), out=out, env={"PIP_RETRIES": "1", **env})
                self.assertRefused(result, out, before, f"the package index {index} cannot be reached: [Errno 111] "
                                                        "Connection refused")


PURE_SETUP = "from setuptools import setup\nsetup(name='{name}', version='1.0', py_modules=['{name}'])\n"
C_SETUP = ("from setuptools import Extension, setup\n"
           "setup(name='cext', version='1.0', ext_modules=[Extension('cext', ['cext.c'])])\n")
C_SOURCE = ('#include <Python.h>\nstatic struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "cext", NULL, -1, NULL};\n'
            "PyMODINIT_FUNC PyInit_cext(void) { return PyModule_Create(&module); }\n")


class SourceOnly(IndexTest):
    """Dependencies published only as source: built here with pip's isolated
    build, shipped when pure Python, refused with compiled code."""

    @classmethod
    def setUpClass(cls):
        need_index()

    def test_pure_sdists_ship(self):
        # docopt on the real index, and one on an extra index that the
        # requirements file names: it is fetched from there to be built.
        sdists = self.scratch / "sdists"
        sdists.mkdir()
        local = write_sdist(sdists, "velmarosrc", "1.0", {"velmarosrc.py": "WHERE = 'extra index'\n"},
                            PURE_SETUP.format(name="velmarosrc"))
        extra = simple_index(self.scratch / "extra index", {"velmarosrc": [local]})
        requirements = self.scratch / "requirements.txt"
        requirements.write_text(f"--extra-index-url {extra.as_uri()}\ndocopt==0.6.2\nvelmarosrc==1.0\n")
        out = self.scratch / "out"
        # A cache of this test's own, empty at the start: pip keeps there
        # the wheels it built, for the next run.
        cache = BUILD / "pip-cache-sdists"
        shutil.rmtree(cache, ignore_errors=True)
        result = self.package("--requirements", str(requirements), out=out, env={"PIP_CACHE_DIR": str(cache)})
        self.assertPackaged(result)
        self.assertEqual(sorted(path.name for path in cache.rglob("*.whl")),
                         ["docopt-0.6.2-py2.py3-none-any.whl", "velmarosrc-1.0-py3-none-any.whl"])
        self.assertIn("note: built from source on this machine, as the package index has no wheel of them for "
                      "Windows, and shipped as they hold no compiled code: docopt-0.6.2-py2.py3-none-any.whl, "
                      "velmarosrc-1.0-py3-none-any.whl\n", result.stderr)
        site_packages = self.site_packages(out)
        self.assertEqual((site_packages / "velmarosrc.py").read_text(), "WHERE = 'extra index'\n")
        self.assertEqual(oracle.problems(site_packages, requirements,
                                         oracle.Target("win_amd64", f"3.{HOST_MINOR}.0")), [])
        # Nothing of the build: no wheel file, no build folder.
        folder = out / "app"
        self.assertEqual([path for path in folder.rglob("*") if path.suffix in (".whl", ".so", ".tar.gz")
                          or path.name == "build"], [])

    def test_hash_checked_sdist_refused(self):
        # The sdist's own hash: pip would check the wheel built from it against it.
        fetched = self.scratch / "fetched"
        download = subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--no-binary=:all:", "-d",
                                   str(fetched), "docopt==0.6.2"], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, env=pip_environment())
        self.assertEqual(download.returncode, 0, download.stderr)
        requirements = self.scratch / "requirements.txt"
        requirements.write_text(f"docopt==0.6.2 --hash=sha256:{pip_hash(next(fetched.glob('docopt-*')))}\n")
        out, before = self.fresh_out()
        result = self.package("--requirements", str(requirements), out=out)
        self.assertRefused(result, out, before, f"docopt==0.6.2: the package index has only its source, and "
                                                f"--requirements {requirements} has pip check hashes, which a wheel "
                                                "built from it here would not match; build its wheel once (pip wheel "
                                                "--no-deps), put it in a folder that the file names with "
                                                "--find-links, and give the wheel's hash")

    def test_compiled_sdist_refused(self):
        sdists = self.scratch / "sdists"
        sdists.mkdir()
        write_sdist(sdists, "cext", "1.0", {"cext.c": C_SOURCE}, C_SETUP)
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("--find-links sdists\nsix==1.16.0\ncext==1.0\n")
        out, before = self.fresh_out()
        result = self.package("--requirements", str(requirements), out=out)
        tag = f"cp3{HOST_MINOR}-cp3{HOST_MINOR}-linux_x86_64"
        self.assertRefused(result, out, before, f"cext==1.0: cext-1.0.tar.gz is its only distribution for Windows "
                                                f"(Python 3.{HOST_MINOR}, win_amd64), and the wheel built from "
                                                f"it holds compiled code ({tag}), which cannot run there; a Windows "
                                                "wheel of it is needed: build one on Windows (pip wheel) and pass "
                                                "its folder with --wheels")


def corpus_targets(path):
    """The targets a corpus file names on its first line, and whether CI runs it."""
    first = path.read_text().splitlines()[0]
    targets = first.split("targets:", 1)[1].split(";")[0].split()
    return [oracle.Target(*target.split("-")) for target in targets], first.rstrip().endswith("; ci")


class Corpus(IndexTest):
    """Real apps' requirements packaged from the index for each of their
    targets, each folder judged by the oracle; pywin32's .pth and DLL folder
    as the packaged ._pth takes them."""

    @classmethod
    def setUpClass(cls):
        need_index()

    def package_app(self, requirements, target):
        folder = self.scratch / f"{requirements.stem}-{target.platform}-{target.full_version}"
        folder.mkdir()
        embed = make_embed(folder / f"python-{target.full_version}-embed-{EMBED_NAMES[target.platform]}.zip",
                           minor=int(target.version.split(".")[1]),
                           interpreter=with_machine(STAND_IN_EXE, MACHINES[target.platform]))
        out = folder / "out"
        started = time.monotonic()
        result = self.package("--requirements", str(requirements), python=embed, out=out,
                              env={"PATH": os.environ.get("PATH", "")})
        self.assertPackaged(result)
        self.assertIn(f" for Python {target.full_version} on {target.platform} with ", result.stdout)
        return out / "app", time.monotonic() - started

    def test_corpus(self):
        for requirements in sorted(CORPUS.glob("*.txt")):
            targets, in_ci = corpus_targets(requirements)
            chosen = OPTIONS.corpus == "all" or (OPTIONS.corpus == "ci" and in_ci) \
                or requirements.stem in OPTIONS.corpus.split(",")
            if not chosen:
                continue
            for target in targets:
                with self.subTest(app=requirements.stem, target=f"{target.platform} {target.full_version}"):
                    folder, _ = self.package_app(requirements, target)
                    site_packages = folder / "runtime" / "Lib" / "site-packages"
                    self.assertEqual(oracle.problems(site_packages, requirements, target), [])
                    if requirements.stem == "pywin32":
                        self.assertPywin32Loads(folder, target)
                    shutil.rmtree(folder.parent.parent)

    def assertPywin32Loads(self, folder, target):
        """site reads pywin32.pth as the ._pth has it import site; its lines
        name folders that are there, and its DLL folder holds the DLLs that
        pywin32_bootstrap adds to the DLL search path."""
        site_packages = folder / "runtime" / "Lib" / "site-packages"
        pth_file = next((folder / "runtime").glob("python3*._pth"))
        self.assertIn("import site", pth_file.read_text().splitlines())
        lines = (site_packages / "pywin32.pth").read_text().splitlines()
        # Windows finds a folder whatever the letter case (Pythonwin is pythonwin).
        folders = {path.relative_to(site_packages).as_posix().lower() for path in site_packages.rglob("*")
                   if path.is_dir()}
        for line in lines:
            if line and not line.startswith(("#", "import ")):
                self.assertIn(line.replace("\\", "/").lower(), folders, f"pywin32.pth names {line}, which is missing")
        self.assertIn("import pywin32_bootstrap", lines)
        self.assertTrue((site_packages / "win32" / "lib" / "pywin32_bootstrap.py").is_file())
        minor = target.version.replace(".", "")
        for dll in (f"pythoncom{minor}.dll", f"pywintypes{minor}.dll"):
            self.assertTrue((site_packages / "pywin32_system32" / dll).is_file(), dll)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--corpus", default="ci",
                        help="the corpus's apps to package: ci (those marked for CI, the default), all (the large "
                             "ones too), or names of corpus files without .txt, separated by commas")
    OPTIONS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
