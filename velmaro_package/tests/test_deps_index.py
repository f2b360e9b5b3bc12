#!/usr/bin/env python3
"""Tests of the packaging command with the real package index: uv, which
installs from it and from a --wheels folder (the lowest and the newest of
the range, as scripts/install-uv installs them under build/uv), for each
Windows and Python; requirements files as pip documents them, dependencies published
only as source, each cause of failure, the resolved set reused, a lock, and
a corpus of real apps judged by an oracle that asks neither uv nor pip.

pip's and uv's caches lie under build/, so that a second run is quick. Where the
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
from pathlib import Path

from fixtures import (CORPUS, EMBED_NAMES, HOST_MINOR, MACHINES, SOURCE, STAND_IN_EXE, UV_VERSIONS, PackageTest,
                      TargetTest, corpus_targets, make_embed, make_wheel, need_index, snapshot, uv_environment,
                      with_machine)
import oracle

BUILD = SOURCE / "build"
CACHE = BUILD / "pip-cache"
OPTIONS = None  # set in main()
TIMEOUT = 1800


def pip_environment():
    """The environment of every pip the tests run: the cache under build/."""
    return dict(os.environ, PIP_CACHE_DIR=str(CACHE), PIP_DISABLE_PIP_VERSION_CHECK="1")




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


class UvVersions(IndexTest):
    """The marker table of the offline tests (a --wheels folder), run with
    the lowest and the newest uv of the range: the same folder whatever the
    uv."""

    MINOR = TargetTest.MINOR
    REQUIRES_DIST = TargetTest.REQUIRES_DIST
    wheel_folder = TargetTest.wheel_folder
    installed = TargetTest.installed
    marker_table = TargetTest.marker_table

    def test_marker_table_with_each_uv(self):
        for name in UV_VERSIONS:
            with self.subTest(uv=name):
                for made in ("wheels-markers", "out"):
                    shutil.rmtree(self.scratch / made, ignore_errors=True)
                self.uv = name
                self.marker_table()
                self.assertNamesMissingDependency()

    def package(self, *args, env=None, **kwargs):
        """A run with the uv of the subtest, when one is set."""
        chosen = uv_environment(self.uv) if getattr(self, "uv", None) else {}
        return super().package(*args, env=dict(chosen, **(env or {})), **kwargs)

    def test_same_folder_from_each_uv(self):
        """The corpus's Django site from the index (tzdata on Windows alone):
        the same files in site-packages with the lowest and the newest uv of
        the range, and the oracle content with them."""
        need_index()
        requirements = CORPUS / "django.txt"
        target = oracle.Target("win_amd64", f"3.{HOST_MINOR}.0")
        listings = {}
        for name in UV_VERSIONS:
            with self.subTest(uv=name):
                out = self.scratch / f"out-{name}"
                self.assertPackaged(self.package("--requirements", str(requirements), out=out,
                                                 env=uv_environment(name)))
                site_packages = self.site_packages(out)
                self.assertEqual(oracle.problems(site_packages, requirements, target), [])
                listings[name] = sorted(path.relative_to(site_packages).as_posix()
                                        for path in site_packages.rglob("*") if "__pycache__" not in path.parts)
        first = next(iter(listings))
        for name, listing in listings.items():
            self.assertEqual(listing, listings[first], f"uv {name} made another folder than uv {first}")

    def assertNamesMissingDependency(self):
        """A dependency that a wheel asks for and --wheels lacks is named
        alone, whatever the uv says of what asked for it."""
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
        # A hash that the file's wheel does not have, also after the same
        # set was installed (and cached) with the right one.
        bad = folder / "tampered.txt"
        bad.write_text(f"--require-hashes\nsix==1.16.0 --hash=sha256:{'0' * 64}\n")
        out, before = self.fresh_out("tampered")
        result = self.package("--requirements", str(bad), out=out)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
        self.assertRegex(result.stderr, r"^package: uv could not install the dependencies for Windows .*hash.*six")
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


# uv tries a connection once: the tests need not wait for its retries.
NO_RETRIES = {"UV_HTTP_RETRIES": "0"}


class UnreachableIndex(IndexTest):
    """An index that cannot be reached: one line naming it, instead of pip's
    retries and its word that no version fits; OUT as it was."""

    def test_index_that_cannot_be_had(self):
        """A host name that never resolves (.invalid): it needs no real index."""
        cases = [
            # The resolver's words vary: "Name or service not known", "Temporary failure in name resolution".
            ("a name that does not resolve", "--index-url https://velmaro-test.invalid/simple\n",
             re.escape("the package index https://velmaro-test.invalid/simple cannot be reached: ") + r"[^\n]+"),
        ]
        for what, options, pattern in cases:
            with self.subTest(what):
                requirements = self.scratch / f"{what}.txt"
                requirements.write_text(f"{options}flask==3.0.3\n")
                out, before = self.fresh_out(what.replace(" ", "-"))
                result = self.package("--requirements", str(requirements), out=out, env=NO_RETRIES)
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
        result = self.package("--requirements", str(requirements), out=out, env=NO_RETRIES)
        self.assertRefused(result, out, before, f"{url}, a file that the package index lists, cannot be downloaded: "
                                                "Connection refused (os error 111)")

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
                result = self.package("--requirements", str(path), out=out, env={**NO_RETRIES, **env})
                self.assertRefused(result, out, before, f"the package index {index} cannot be reached: "
                                                        "Connection refused (os error 111)")


PURE_SETUP = "from setuptools import setup\nsetup(name='{name}', version='1.0', py_modules=['{name}'])\n"
C_SETUP = ("from setuptools import Extension, setup\n"
           "setup(name='cext', version='1.0', ext_modules=[Extension('cext', ['cext.c'])])\n")
C_SOURCE = ('#include <Python.h>\nstatic struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "cext", NULL, -1, NULL};\n'
            "PyMODINIT_FUNC PyInit_cext(void) { return PyModule_Create(&module); }\n")


class SourceOnly(IndexTest):
    """Dependencies published only as source: built here by uv, shipped when
    pure Python, refused with compiled code; one whose every wheel is for
    another platform is refused before its source is built."""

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
        result = self.package("--requirements", str(requirements), out=out)
        self.assertPackaged(result)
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
        # Taken from the cache into another OUT, they still ship built here: said again.
        again = self.package("--requirements", str(requirements), out=self.scratch / "again")
        self.assertPackaged(again)
        self.assertIn("the installed dependencies", "".join(again.progress))
        self.assertEqual([line for line in again.stderr.splitlines() if line.startswith("note:")],
                         [line for line in result.stderr.splitlines() if line.startswith("note:")])

    def test_hash_checked_sdist(self):
        """The sdist's own hash is checked before it is built: the right one
        ships, a wrong one is refused."""
        fetched = self.scratch / "fetched"
        download = subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "--no-binary=:all:", "-d",
                                   str(fetched), "docopt==0.6.2"], capture_output=True, text=True,
                                  stdin=subprocess.DEVNULL, env=pip_environment())
        self.assertEqual(download.returncode, 0, download.stderr)
        requirements = self.scratch / "requirements.txt"
        requirements.write_text(f"docopt==0.6.2 --hash=sha256:{pip_hash(next(fetched.glob('docopt-*')))}\n")
        out = self.scratch / "out"
        self.assertPackaged(self.package("--requirements", str(requirements), out=out))
        self.assertTrue((self.site_packages(out) / "docopt.py").is_file())
        wrong = self.scratch / "wrong.txt"
        wrong.write_text(f"docopt==0.6.2 --hash=sha256:{'1' * 64}\n")
        out, before = self.fresh_out("wrong")
        result = self.package("--requirements", str(wrong), out=out)
        self.assertNotEqual(result.returncode, 0)
        self.assertRegex(result.stderr, r"^package: uv could not install the dependencies for Windows [^\n]*hash"
                                        r"[^\n]*docopt[^\n]*\n$")
        self.assertEqual(snapshot(out), before)

    def test_compiled_sdist_refused(self):
        sdists = self.scratch / "sdists"
        sdists.mkdir()
        write_sdist(sdists, "cext", "1.0", {"cext.c": C_SOURCE}, C_SETUP)
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("--find-links sdists\nsix==1.16.0\ncext==1.0\n")
        out, before = self.fresh_out()
        result = self.package("--requirements", str(requirements), out=out)
        tag = f"cp3{HOST_MINOR}-cp3{HOST_MINOR}-linux_x86_64"
        self.assertRefused(result, out, before, f"cext==1.0: its source (cext-1.0) is its only distribution for "
                                                f"Windows (Python 3.{HOST_MINOR}, win_amd64), and the wheel built "
                                                f"from it holds compiled code ({tag}), which cannot run there; a "
                                                "Windows wheel of it is needed: build one on Windows (pip wheel) and "
                                                "pass its folder with --wheels")

    def test_platform_wheels_only_refused_at_once(self):
        """uvloop has wheels for Linux and macOS, none for Windows: its
        source is compiled code, refused before it is built (building it
        takes minutes)."""
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("six==1.16.0\nuvloop==0.21.0\n")
        out, before = self.fresh_out()
        result = self.package("--requirements", str(requirements), out=out)
        tags = ("macosx_10_13_universal2, macosx_10_13_x86_64, macosx_10_9_universal2, macosx_10_9_x86_64, "
                "manylinux_2_17_aarch64.manylinux2014_aarch64, manylinux_2_17_x86_64.manylinux2014_x86_64, "
                "musllinux_1_2_aarch64, musllinux_1_2_x86_64")
        self.assertRefused(result, out, before, f"uvloop==0.21.0: uvloop 0.21.0 has wheels only for other platforms "
                                                f"({tags}), none for Windows (Python 3.{HOST_MINOR}, win_amd64), so "
                                                "its source is compiled code, which is not built here; build a "
                                                "Windows wheel of it there (pip wheel) and pass its folder with "
                                                "--wheels")


def pure(name, requires=(), extras=()):
    return (name, {f"{name}/__init__.py": ""}, requires, extras)


class TheUvPath(IndexTest):
    """What uv installs from an index (a folder, or the real one), for each
    Windows and each Python: markers judged for the target, each cause of
    failure in one line, the resolved set reused, a lock's round trip."""

    installed = TargetTest.installed
    wheel_folder = TargetTest.wheel_folder

    def test_marker_table_for_each_target(self):
        """The marker table of the offline tests, through uv, from an index
        that is a folder (no network), for win_amd64, win32 and win_arm64
        and Python 3.9, 3.11 and 3.13, with the lowest and the newest uv."""
        for platform, machine in oracle.MACHINES.items():
            others = sorted(set(oracle.MACHINES.values()) - {machine}) + ["x86_64"]
            table = [(marker, wanted) for marker, wanted in TargetTest.REQUIRES_DIST
                     if "platform_machine" not in marker]
            table += [(f'platform_machine == "{machine}"', True)]
            table += [(f'platform_machine == "{other}"', False) for other in others]
            deps = [f"dep{index}" for index in range(len(table))]
            for minor in (9, 11, 13):
                # This Python's own version holds where it is the target's.
                wanted_here = [(marker, wanted or (minor == HOST_MINOR and "{host}" in marker))
                               for marker, wanted in table]
                requires = [f"{dep} ; {marker.format(minor=minor, host=HOST_MINOR)}"
                            for dep, (marker, _) in zip(deps, table)]
                name = f"wheels-{platform}-{minor}"
                wheels = self.wheel_folder(name, [
                    pure("markers", requires),
                    pure("server", ['colorish ; sys_platform == "win32" and extra == "standard"',
                                    'loopish ; sys_platform != "win32" and extra == "standard"'], ["standard"]),
                    pure("colorish"), pure("reqwin"), pure("reqlinux"), *[pure(dep) for dep in deps]])
                requirements = self.scratch / f"{name}.txt"
                requirements.write_text(f"--no-index\n--find-links {wheels}\nmarkers\nserver[standard]\n"
                                        "reqwin ; sys_platform == 'win32'\nreqlinux ; sys_platform == 'linux'\n"
                                        "absent ; sys_platform == 'darwin'\n")
                embed = make_embed(self.scratch / f"python-3.{minor}.4-embed-{EMBED_NAMES[platform]}.zip",
                                   minor=minor, interpreter=with_machine(STAND_IN_EXE, MACHINES[platform]))
                for uv in UV_VERSIONS:
                    with self.subTest(platform=platform, python=f"3.{minor}", uv=uv):
                        out = self.scratch / f"out-{platform}-{minor}-{uv}"
                        result = self.package("--requirements", str(requirements), python=embed, out=out,
                                              env=uv_environment(uv))
                        self.assertPackaged(result)
                        self.assertIn(f" for Python 3.{minor}.4 on {platform} with ", result.stdout)
                        installed = set(self.installed(out))
                        for dep, (marker, wanted) in zip(deps, wanted_here):
                            self.assertEqual(dep in installed, wanted, f"Requires-Dist: {dep} ; {marker}")
                        for dep, wanted in (("colorish", True), ("reqwin", True), ("reqlinux", False),
                                            ("loopish", False)):
                            self.assertEqual(dep in installed, wanted, dep)
                        self.assertFalse((self.site_packages(out) / ".lock").exists())
                        shutil.rmtree(out)

    def test_causes(self):
        """Each cause that the real index gives, in its one line."""
        need_index()
        cases = [
            ("no such project", "velmaro-no-such-project-7f3e==1.0\n",
             "velmaro-no-such-project-7f3e==1.0: no project of this name on the package index "
             "(https://pypi.org/simple/velmaro-no-such-project-7f3e/)"),
            ("no such version", "flask==2.99.0\n",
             "flask==2.99.0: the package index has no such version of flask; the nearest it has: 2.3.3, 3.0.0"),
            ("a conflict", "flask==3.0.3\nwerkzeug==2.0.0\n",
             "flask==3.0.3 and werkzeug==2.0.0 conflict: No solution found when resolving dependencies: Because "
             "flask==3.0.3 depends on werkzeug>=3.0.0 and you require flask==3.0.3, we can conclude that you require "
             "werkzeug>=3.0.0. And because you require werkzeug==2.0.0, we can conclude that your requirements are "
             "unsatisfiable."),
        ]
        for what, text, line in cases:
            with self.subTest(what):
                requirements = self.scratch / f"{what.replace(' ', '-')}.txt"
                requirements.write_text(text)
                out, before = self.fresh_out(what.replace(" ", "-"))
                result = self.package("--requirements", str(requirements), out=out)
                self.assertRefused(result, out, before, line)

    def test_resolved_set_reused(self):
        """A second app with the same requirements takes the installed set
        from the cache (uv installs nothing), the same bytes as a cold run;
        another resolution is installed anew."""
        need_index()
        requirements = CORPUS / "django.txt"
        epoch = {"SOURCE_DATE_EPOCH": "1700000000"}
        cold = self.package("--requirements", str(requirements), "--no-cache", out=self.scratch / "cold", env=epoch)
        self.assertPackaged(cold)
        first = self.package("--requirements", str(requirements), out=self.scratch / "first", env=epoch)
        self.assertPackaged(first)
        self.assertIn("uv: installed the dependencies", "".join(first.progress))
        other_app = self.scratch / "other-app"
        shutil.copytree(SOURCE / "examples" / "app", other_app)
        again = self.package("--requirements", str(requirements), out=self.scratch / "again", env=epoch)
        self.assertPackaged(again)
        self.assertNotIn("uv: installed", "".join(again.progress))
        self.assertIn("the installed dependencies", "".join(again.progress))
        self.assertEqual((self.scratch / "again" / "app.zip").read_bytes(),
                         (self.scratch / "cold" / "app.zip").read_bytes())
        other = self.package("--requirements", str(requirements), app=other_app, out=self.scratch / "other",
                             env=epoch)
        self.assertNotIn("uv: installed", "".join(other.progress))
        # Another pin: another resolved set, installed by uv.
        changed = self.scratch / "changed.txt"
        changed.write_text("Django==4.2.15\nwhitenoise==6.7.0\n")
        result = self.package("--requirements", str(changed), out=self.scratch / "changed", env=epoch)
        self.assertPackaged(result)
        self.assertIn("uv: installed the dependencies", "".join(result.progress))
        self.assertTrue((self.site_packages(self.scratch / "changed") / "Django-4.2.15.dist-info").is_dir())

    def test_lock_round_trip(self):
        """--lock writes the resolved set; --locked installs it, on a fresh
        cache, to the same bytes; the lock is pip's form too; the table of
        pyproject.toml names either."""
        need_index()
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("click==8.1.7\ndocopt==0.6.2\n")
        lock = self.scratch / "deps.lock"
        epoch = {"SOURCE_DATE_EPOCH": "1700000000"}
        made = self.package("--requirements", str(requirements), "--lock", str(lock), out=self.scratch / "made",
                            env=epoch)
        self.assertPackaged(made)
        text = lock.read_text()
        self.assertIn("colorama==0.4.6 \\\n    --hash=sha256:", text)  # click's, on Windows alone
        self.assertNotIn("# via", text)
        self.own_cache = None  # a fresh cache of the command's
        again = self.package("--locked", str(lock), out=self.scratch / "again", env=epoch)
        self.assertPackaged(again)
        self.assertEqual((self.scratch / "again" / "app.zip").read_bytes(),
                         (self.scratch / "made" / "app.zip").read_bytes())
        # A lock whose hash was changed is refused.
        tampered = self.scratch / "tampered.lock"
        tampered.write_text(re.sub(r"(colorama==0.4.6 \\\n    --hash=sha256:)[0-9a-f]{64}( \\\n    "
                                   r"--hash=sha256:)[0-9a-f]{64}", r"\g<1>" + "0" * 64 + r"\g<2>" + "1" * 64, text))
        self.assertNotEqual(tampered.read_text(), text)
        out, before = self.fresh_out("tampered")
        result = self.package("--locked", str(tampered), out=out, env=epoch)
        self.assertNotEqual(result.returncode, 0)
        self.assertRegex(result.stderr, r"^package: uv could not install [^\n]*colorama[^\n]*\n$")
        self.assertEqual(snapshot(out), before)
        # pip reads it as it is, and checks its hashes.
        check = subprocess.run([sys.executable, "-m", "pip", "download", "--no-deps", "-d",
                                str(self.scratch / "pip-read"), "-r", str(lock)],
                               capture_output=True, text=True, stdin=subprocess.DEVNULL, env=pip_environment())
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertEqual(sorted(path.name.split("-")[0] for path in (self.scratch / "pip-read").iterdir()),
                         ["click", "colorama", "docopt"])
        # The table's keys: locked = "deps.lock", relative to the app.
        app = self.scratch / "locked-app"
        shutil.copytree(SOURCE / "examples" / "app", app)
        shutil.copyfile(lock, app / "deps.lock")
        (app / "pyproject.toml").write_text('[tool.velmaro-package]\nlocked = "deps.lock"\n')
        from_table = self.package(app=app, out=self.scratch / "table", env=epoch)
        self.assertPackaged(from_table)
        self.assertEqual(sorted(self.installed(self.scratch / "table", "locked-app")),
                         sorted(self.installed(self.scratch / "made")))


class UvThatCannotBeUsed(IndexTest):
    """A uv that is missing, cannot run here, or judges markers for this
    machine: one line naming it, and OUT as it was. No index is needed."""

    def fake_uv(self, name, program):
        folder = self.scratch / name
        (folder / "uv").mkdir(parents=True)
        path = folder / "bin" / "uv"
        path.parent.mkdir()
        path.write_bytes(program)
        path.chmod(0o755)
        (folder / "uv" / "__init__.py").write_text(f"def find_uv_bin():\n    return {str(path)!r}\n")
        return folder, path

    def test_each_uv(self):
        requirements = self.scratch / "requirements.txt"
        requirements.write_text(f"--no-index\n--find-links {self.wheels}\ntinydep\n")
        empty = self.scratch / "no-uv"
        empty.mkdir()
        foreign, foreign_program = self.fake_uv("foreign", b"\x7fELF\x02\x01\x01\xff not for this machine")
        # A uv that resolves nothing it is given, as one that judged each marker for this machine would.
        blind, blind_program = self.fake_uv("blind", b"#!/bin/sh\ncase \"$1\" in --version) echo 'uv 0.99.0';; "
                                                     b"esac\nexit 0\n")
        cases = [
            ("missing", empty, f"uv is not available to {sys.executable}, and it installs the dependencies; "
                               "install it (python -m pip install \"uv>=0.13.15,<0.15\")"),
            ("cannot run here", foreign, f"uv ({foreign_program}) cannot run on this machine: Exec format error; "
                                         "install a uv made for it"),
            ("markers of this machine", blind,
             f"uv 0.99.0 ({blind_program}) does not judge environment markers for Windows (sys_platform == "
             "\"win32\" does not hold), so the dependencies would be those of this machine; use uv>=0.13.15,<0.15 "
             "(python -m pip install \"uv>=0.13.15,<0.15\")"),
        ]
        # From the index and from a --wheels folder alike: uv installs both.
        for what, folder, line in cases:
            for wheels in ((), ("--wheels", str(self.wheels))):
                with self.subTest(what, wheels=bool(wheels)):
                    out, before = self.fresh_out(what.replace(" ", "-") + ("-wheels" if wheels else ""))
                    result = self.package("--requirements", str(requirements), *wheels, out=out,
                                          env={"PYTHONPATH": str(folder)})
                    self.assertRefused(result, out, before, line)


class WheelFolder(IndexTest):
    """The wheels command fills a folder with what the target needs, its
    Windows-only dependencies included and a pure sdist built; a --wheels
    run from that folder then works with no network at all."""

    def wheels_command(self, *args):
        environment = dict(os.environ, **uv_environment(), PIP_CACHE_DIR=str(CACHE))
        return subprocess.run([sys.executable, str(SOURCE / "scripts" / "package"), "wheels", *args],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, env=environment,
                              timeout=TIMEOUT)

    def test_offline_from_the_folder(self):
        need_index()
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("unshare -n cannot make a network namespace here")
        requirements = self.scratch / "requirements.txt"
        # click asks for colorama on Windows alone; docopt is published as source only.
        requirements.write_text("click==8.1.7\ndocopt==0.6.2\n")
        for platform in ("win_amd64", "win32"):
            with self.subTest(platform):
                embed = make_embed(self.scratch / f"python-3.11.9-embed-{EMBED_NAMES[platform]}.zip", minor=11,
                                   interpreter=with_machine(STAND_IN_EXE, MACHINES[platform]))
                folder = self.scratch / f"wheels-{platform}"
                made = self.wheels_command("--python", str(embed), "-r", str(requirements), "-d", str(folder))
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertIn("note: built from source on this machine, as the package index has no wheel of them "
                              "for Windows, and kept as they hold no compiled code: "
                              "docopt-0.6.2-py2.py3-none-any.whl\n", made.stderr)
                self.assertEqual(made.stdout, f"3 wheels for Python 3.11.9 on {platform} in {folder}; package "
                                              f"offline with --wheels {folder}\n")
                self.assertEqual(sorted(path.name for path in folder.iterdir()),
                                 ["click-8.1.7-py3-none-any.whl", "colorama-0.4.6-py2.py3-none-any.whl",
                                  "docopt-0.6.2-py2.py3-none-any.whl"])
                # The packaging run in a network namespace with no route: nothing but the folder.
                offline = self.scratch / "offline-python"
                offline.write_text(f"#!/bin/sh\nexec unshare -n {sys.executable} \"$@\"\n")
                offline.chmod(0o755)
                self.interpreter = str(offline)
                out = self.scratch / f"out-{platform}"
                result = self.package("--requirements", str(requirements), "--wheels", str(folder), python=embed,
                                      out=out)
                del self.interpreter
                self.assertPackaged(result)
                self.assertEqual(oracle.problems(self.site_packages(out), requirements,
                                                 oracle.Target(platform, "3.11.9")), [])


    def test_compiled_source_refused(self):
        sdists = self.scratch / "sdists"
        sdists.mkdir()
        write_sdist(sdists, "cext", "1.0", {"cext.c": C_SOURCE}, C_SETUP)
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("--find-links sdists\ncext==1.0\n")
        folder = self.scratch / "wheels-made"
        made = self.wheels_command("--python", str(self.embed), "-r", str(requirements), "-d", str(folder))
        tag = f"cp3{HOST_MINOR}-cp3{HOST_MINOR}-linux_x86_64"
        self.assertEqual((made.returncode, made.stdout), (1, ""))
        self.assertTrue(made.stderr.endswith(
            f"package: cext==1.0: its source (cext-1.0.tar.gz) is its only distribution for Windows "
            f"(Python 3.{HOST_MINOR}, win_amd64), and the wheel built from it holds compiled code ({tag}), which "
            "cannot run there; a Windows wheel of it is needed: build one on Windows (pip wheel) and pass its "
            "folder with --wheels\n"), made.stderr)
        self.assertEqual(list(folder.glob("*.whl")), [])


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
