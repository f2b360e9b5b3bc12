#!/usr/bin/env python3
"""Tests of the packaging command on the trees and habits that real projects
have: OUT inside the app, links, names Windows cannot hold, syntax errors,
runs ended by a signal, time zones and extreme SOURCE_DATE_EPOCH values, and
a certificate that is not for code signing."""
import base64
import errno
import io
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import warnings
import zipfile
from unittest import mock
from pathlib import Path


import fixtures
from fixtures import (DEMO, HOST_MINOR, OTHER_MINOR, PASSWORD, PROGRESS_LINE, SCRIPT, SOURCE, TIMEOUT,
                      certificate_config, Certificates, LoopbackServer, make_embed, make_wheel, PackageTest, pyc_flags,
                      QuietHandler, recording_path, snapshot, uv_environment)
from velmaro_package import build, report
from velmaro_package.archive import zip_writer
from velmaro_package.deps import uv
from velmaro_package.folder import app_copy, staging, syntax
from velmaro_package.errors import PackageError
from velmaro_package.inputs.options import Options  # noqa: E402


def make_app(folder, files=None):
    """A copy of the demo application with more files ({path: text}), as
    the package app in `folder` (a package of another name would ship under
    its own name); returns the package's folder."""
    package = Path(folder, "app")
    shutil.copytree(DEMO, package, ignore=shutil.ignore_patterns("__pycache__"))
    for path, text in (files or {}).items():
        target = package / path
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(text)
    return package


def zip_names(zip_path):
    with zipfile.ZipFile(zip_path) as archive:
        return archive.namelist()


class TreeRefusals(PackageTest):
    """Each refused tree: one line on standard error that names the path at
    fault and no temporary one, a status other than 0, and OUT as it was."""

    def cases(self):
        s = self.scratch
        out = s / "out"

        def app(name, files=None):
            return make_app(s / name, files)

        def with_links(name, links, folders=()):
            folder = app(name)
            for path in folders:
                (folder / path).mkdir(parents=True)
            for link, target in links:
                os.symlink(target, folder / link)
            return folder

        in_app = app("holds-out")
        staged = make_app(out / ".package-abandoned" / "myapp")
        in_target = make_app(out / "app" / "myapp")
        as_zip_target = make_app(out / "app.zip")
        loops = with_links("loops", [("a/x", "../b"), ("b/y", "../a")], folders=("a", "b"))
        not_utf8 = app("not-utf8")
        (not_utf8 / os.fsdecode(b"caf\xe9.txt")).write_text("caf\u00e9")
        unpacked_link = s / "unpacked-link"
        with zipfile.ZipFile(self.embed) as archive:
            archive.extractall(unpacked_link)
        os.symlink("/etc", unpacked_link / "Lib")
        unpacked_case = s / "unpacked-case"
        with zipfile.ZipFile(self.embed) as archive:
            archive.extractall(unpacked_case)
        (unpacked_case / "license.txt").write_text("second license")
        bad_wheels = s / "bad-wheels"
        bad_wheels.mkdir()
        make_wheel(bad_wheels, "tinybad", {"tinybad/__init__.py": "", "tinybad/aux.py": ""})
        prefix = "the result failed its check: Windows cannot hold "
        return [
            # what, package() arguments, texts the line must hold
            ("OUT inside the app", dict(app=in_app, out=in_app / "dist"),
             [f"--out {in_app / 'dist'} is inside --app {in_app}"]),
            ("OUT is the app", dict(app=in_app, out=in_app), [f"--out {in_app} is inside --app {in_app}"]),
            ("app inside OUT/NAME, with --force", dict(app=in_target, args=("--force",)),
             [f"--app {in_target} is inside {out / 'app'}, which the command makes anew"]),
            ("app at OUT/NAME.zip, with --force", dict(app=as_zip_target, args=("--force",)),
             [f"--app {as_zip_target} is inside {out / 'app.zip'}, which the command makes anew"]),
            ("app inside a temporary folder of the command", dict(app=staged),
             [f"--app {staged} is inside a temporary folder of this command in {out}"]),
            ("link to the app's parent", dict(app=with_links("parent-loop", [("loop", "..")])),
             [f"the link {s / 'parent-loop' / 'app' / 'loop'} -> .. leads back to a folder that holds it"]),
            ("link to the app itself", dict(app=with_links("self-loop", [("static/here", "..")], ["static"])),
             [f"the link {s / 'self-loop' / 'app' / 'static' / 'here'} -> .. leads back"]),
            ("link to itself", dict(app=with_links("ouroboros", [("snake", "snake")])),
             [f"the link {s / 'ouroboros' / 'app' / 'snake'} -> snake leads back"]),
            ("two folders linked to each other", dict(app=loops),
             [f"the link {loops / 'a' / 'x' / 'y'} -> ../a leads back"]),
            ("dangling link", dict(app=with_links("dangling", [("data/old", "../gone")], ["data"])),
             [f"--app {s / 'dangling' / 'app'}: the link {s / 'dangling' / 'app' / 'data' / 'old'} -> ../gone "
              "points to nothing"]),
            ("link into OUT", dict(app=with_links("into-out", [("previous", str(out))])),
             [f"the link {s / 'into-out' / 'app' / 'previous'} -> {out} leads to where the result is being made"]),
            ("device name with an extension", dict(app=app("aux", {"aux.py": ""})),
             [prefix + "app/app/aux.py: a device name"]),
            ("device name in capitals, as a folder", dict(app=app("con", {"CON/x.txt": ""})),
             [prefix + "app/app/CON: a device name"]),
            ("numbered device, two extensions", dict(app=app("lpt", {"static/Lpt9.tar.gz": ""})),
             [prefix + "app/app/static/Lpt9.tar.gz: a device name"]),
            ("the printer's device name", dict(app=app("prn", {"logs/PRN.log": ""})),
             [prefix + "app/app/logs/PRN.log: a device name"]),
            ("device name, a space before the extension", dict(app=app("con-space", {"CON .txt": ""})),
             [prefix + "app/app/CON .txt: a device name"]),
            ("device name in lower case, a space before the extension", dict(app=app("aux-space", {"aux .py": ""})),
             [prefix + "app/app/aux .py: a device name"]),
            # Windows upper-cases each letter to compare names: both sigmas are
            # one Sigma, the long s is an S.
            ("final and other sigma", dict(app=app("sigma", {"\u03c3.txt": "", "\u03c2.txt": ""})),
             [prefix + "app/app/\u03c3.txt: the same name as app/app/\u03c2.txt on Windows"]),
            ("long s and s", dict(app=app("long-s", {"\u017f.txt": "", "s.txt": ""})),
             [prefix + "app/app/\u017f.txt: the same name as app/app/s.txt on Windows"]),
            ("names equal ignoring case", dict(app=app("case", {"Utils.py": "", "utils.py": ""})),
             [prefix + "app/app/utils.py: the same name as app/app/Utils.py on Windows"]),
            ("folders equal ignoring case", dict(app=app("case-folders", {"Static/a.css": "", "static/b.css": ""})),
             [prefix + "app/app/static: the same name as app/app/Static"]),
            ("angle brackets", dict(app=app("brackets", {"a<b>.txt": ""})),
             [prefix + "app/app/a<b>.txt: holds one of"]),
            ("colon in a file name", dict(app=app("colon", {"docs/12:30.txt": ""})),
             [prefix + "app/app/docs/12:30.txt: holds one of"]),
            ("backslash in a file name", dict(app=app("backslash", {"a\\b.txt": ""})),
             [prefix + "app/app/a\\b.txt: holds one of"]),
            ("control character", dict(app=app("control", {"tab\there.txt": ""})), [prefix + "app/app/tab\there.txt"]),
            ("trailing dot", dict(app=app("dot", {"notes./a.txt": ""})),
             [prefix + "app/app/notes.: ends with a dot or a space"]),
            ("trailing space", dict(app=app("space", {"readme ": ""})),
             [prefix + "app/app/readme : ends with a dot or a space"]),
            ("device name in a dependency", dict(args=("--wheels", str(bad_wheels))),
             [prefix + "app/runtime/Lib/site-packages/tinybad/aux.py: a device name"]),
            ("distribution entry CON", dict(python=make_embed(s / "con.zip", extra=[("CON", b"")])),
             ["refusing entry 'CON': Windows cannot hold the name 'CON' (a device name)"]),
            ("distribution entry Lib/nul.py", dict(python=make_embed(s / "nul.zip", extra=[("Lib/nul.py", b"")])),
             ["refusing entry 'Lib/nul.py': Windows cannot hold the name 'nul.py' (a device name)"]),
            ("distribution entry with a trailing dot",
             dict(python=make_embed(s / "trailing.zip", extra=[("trailing.", b"")])),
             ["refusing entry 'trailing.': Windows cannot hold the name 'trailing.'"]),
            ("distribution entry with a stream name",
             dict(python=make_embed(s / "ads.zip", extra=[("python.exe:ads", b"")])),
             ["refusing entry 'python.exe:ads': Windows cannot hold the name 'python.exe:ads' (holds one of"]),
            ("distribution entry with a colon in a later element",
             dict(python=make_embed(s / "ads-later.zip", extra=[("Lib/python.exe:ads", b"")])),
             ["refusing entry 'Lib/python.exe:ads': Windows cannot hold the name 'python.exe:ads' (holds one of"]),
            ("unpacked distribution holding a link", dict(python=unpacked_link),
             [f"--python {unpacked_link}: refusing entry 'Lib': links are not unpacked"]),
            ("unpacked distribution with names equal ignoring case", dict(python=unpacked_case),
             [prefix + "app/runtime/license.txt: the same name as app/runtime/LICENSE.txt"]),
            ("syntax error", dict(app=app("syntax", {"sub/bad.py": "x = 1\n\ndef broken(:\n    pass\n"})),
             [f"app does not compile with Python 3.{HOST_MINOR}: app/sub/bad.py, line 3: invalid syntax"]),
            ("null byte in a module", dict(app=app("null", {"sub/bad.py": "x = 1\n\0\n"})),
             [f"app does not compile with Python 3.{HOST_MINOR}: app/sub/bad.py: source code string cannot "
              "contain null bytes"]),
            ("file name not UTF-8", dict(app=not_utf8),
             [f"--app {not_utf8}: the name of {not_utf8}/caf\\xe9.txt is not UTF-8"]),
            ("SOURCE_DATE_EPOCH after 2107", dict(env={"SOURCE_DATE_EPOCH": "4354819200"}),
             ["SOURCE_DATE_EPOCH='4354819200': after 2107-12-31"]),
            ("SOURCE_DATE_EPOCH far away", dict(env={"SOURCE_DATE_EPOCH": "9" * 30}),
             [f"SOURCE_DATE_EPOCH='{'9' * 30}': after 2107-12-31"]),
        ]

    def test_refused(self):
        out = self.scratch / "out"
        out.mkdir(exist_ok=True)
        (out / "app").mkdir(exist_ok=True)
        (out / "app" / "mine.txt").write_text("existing")
        (out / "other.txt").write_text("other")
        for what, case, needles in self.cases():
            with self.subTest(what):
                before = snapshot(self.scratch)
                target = case.get("out", out)
                args = list(case.get("args", ()))
                if target == out and "--force" not in args:
                    args += ["--name", "app", "--force"]
                result = self.package(*args, python=case.get("python"), app=case.get("app", DEMO), out=target,
                                      env=case.get("env"))
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith("package: "), lines[0])
                for needle in needles:
                    self.assertIn(needle, lines[0])
                self.assertNotIn(".package-", lines[0].replace(".package-abandoned", ""))
                self.assertEqual(snapshot(self.scratch), before, "the failure changed files")


class TreeResults(PackageTest):
    """Trees that are packaged: what lands in the folder and the zip."""

    def test_links_inside_the_app_are_copied_as_what_they_point_to(self):
        app = make_app(self.scratch / "myapp", {"static/logo.txt": "logo", "static/css/site.css": "css"})
        os.symlink("static", app / "assets")
        os.symlink("static/logo.txt", app / "logo.txt")
        os.symlink("../../logo.txt", app / "static" / "css" / "up.txt")
        # Given relatively too, the app is the folder the name leads to.
        for given, cwd in ((app, None), (Path("myapp", "app"), self.scratch)):
            with self.subTest(app=str(given)):
                out = self.scratch / f"out-{given.is_absolute()}"
                result = self.package(app=given, out=out, cwd=cwd)
                self.assertPackaged(result)
                self.assertEqual(result.stderr, "")
                shipped = out / "app" / "app"
                for path, text in (("assets/logo.txt", "logo"), ("assets/css/site.css", "css"),
                                   ("logo.txt", "logo"), ("static/css/up.txt", "logo"),
                                   ("assets/css/up.txt", "logo")):
                    self.assertFalse((shipped / path).is_symlink(), path)
                    self.assertEqual((shipped / path).read_text(), text, path)
                self.assertFalse((shipped / "assets").is_symlink())
                self.assertIn("app/app/assets/css/site.css", zip_names(out / "app.zip"))

    def test_a_dependency_file_that_does_not_compile_is_passed_over(self):
        # Packages carry files for other versions; the app's own must compile
        # all the same, whichever folder is compiled first.
        wheels = self.scratch / "old-wheels"
        wheels.mkdir()
        make_wheel(wheels, "oldlib", {"oldlib/__init__.py": "VALUE = 1\n", "oldlib/py2.py": "print 'hi'\n"})
        good = make_app(self.scratch / "good")
        bad = make_app(self.scratch / "bad", {"sub/bad.py": "x = 1\n\ndef broken(:\n    pass\n"})
        tag = sys.implementation.cache_tag
        for app, refused in ((good, None),
                             (bad, f"package: app does not compile with Python 3.{HOST_MINOR}: app/sub/bad.py, "
                                   f"line 3: invalid syntax\n")):
            with self.subTest(app=app.parent.name):
                out = self.scratch / f"out-{app.parent.name}"
                result = self.package("--wheels", str(wheels), app=app, out=out)
                if refused:
                    self.assertEqual((result.returncode, result.stderr), (1, refused))
                    continue
                self.assertPackaged(result)
                names = zip_names(out / "app.zip")
                site = "app/runtime/Lib/site-packages/oldlib/__pycache__"
                self.assertIn(f"{site}/__init__.{tag}.pyc", names)
                self.assertNotIn(f"{site}/py2.{tag}.pyc", names)
                self.assertIn(f"app/app/__pycache__/__main__.{tag}.pyc", names)
                self.assertIn(f"app/velmaro_serve/__pycache__/__init__.{tag}.pyc", names)

    def test_links_out_of_the_app_are_included_with_a_note(self):
        frontend = self.scratch / "frontend" / "dist"
        frontend.mkdir(parents=True)
        (frontend / "index.html").write_text("<html></html>")
        (self.scratch / "settings.toml").write_text("debug = false\n")
        app = make_app(self.scratch / "myapp")
        os.symlink("../../frontend/dist", app / "web")
        os.symlink(self.scratch / "settings.toml", app / "settings.toml")
        result = self.package(app=app)
        self.assertPackaged(result)
        self.assertEqual(result.stderr.splitlines(), [
            f"note: --app {app}: the link {app / 'settings.toml'} points outside the app, to "
            f"{self.scratch / 'settings.toml'}; what it holds is included",
            f"note: --app {app}: the link {app / 'web'} points outside the app, to {frontend}; "
            f"what it holds is included"])
        names = zip_names(self.scratch / "out" / "app.zip")
        self.assertIn("app/app/web/index.html", names)
        self.assertIn("app/app/settings.toml", names)

    def test_version_control_is_left_out_and_hidden_files_are_named(self):
        app = make_app(self.scratch / "myapp", {
            ".git/config": '[remote "origin"]\n\turl = https://me:ghp_token@example.com/me/app.git\n',
            ".git/HEAD": "ref: refs/heads/main\n",
            "vendor/sub/.git": "gitdir: ../../.git/modules/sub\n",  # a submodule's
            "vendor/sub/sub.py": "",
            "vendor/lib/.hg/store/data": "",
            "vendor/lib/lib.py": "",
            "docs/.svn/entries": "12\n",
            "tools/.bzr/branch-format": "",
            ".env": "SECRET_KEY=abc\n",
            ".gitignore": "*.log\n",
            ".github/workflows/ci.yml": "on: push\n",
            ".venv/lib/site.py": "",
            ".venv/.gitignore": "*\n",  # named with its folder
            "static/.DS_Store": "",
            "git/notes.txt": "",
            "a.git": "",
            "hg.py": "",
        })
        result = self.package(app=app)
        self.assertPackaged(result)
        self.assertEqual(result.stderr.splitlines(), [
            f"note: --app {app}: left out .git, docs/.svn, tools/.bzr, vendor/lib/.hg, vendor/sub/.git "
            "(version control: the whole history, removed secrets included)",
            f"note: --app {app}: hidden files that ship: .env, .github, .gitignore, .venv, static/.DS_Store; "
            "remove any that users must not get"])
        shipped = self.scratch / "out" / "app" / "app"
        names = zip_names(self.scratch / "out" / "app.zip")
        for path in (".git", "docs/.svn", "tools/.bzr", "vendor/lib/.hg", "vendor/sub/.git"):
            self.assertFalse((shipped / path).exists(), path)
            self.assertEqual([name for name in names if name.rstrip("/") == f"app/app/{path}"
                              or name.startswith(f"app/app/{path}/")], [], path)
        for path in ("vendor/sub/sub.py", "vendor/lib/lib.py", ".env", ".gitignore", ".github/workflows/ci.yml",
                     ".venv/lib/site.py", ".venv/.gitignore", "static/.DS_Store", "git/notes.txt", "a.git", "hg.py"):
            self.assertIn(f"app/app/{path}", names)

    def test_many_hidden_files_are_counted_past_ten(self):
        for count, listed in ((10, ", ".join(f".h{index:02}" for index in range(10))),
                              (12, ", ".join(f".h{index:02}" for index in range(10)) + ", and 2 more")):
            with self.subTest(count=count):
                app = make_app(self.scratch / f"hidden{count}", {f".h{index:02}": "" for index in range(count)})
                out = self.scratch / f"out{count}"
                result = self.package(app=app, out=out)
                self.assertPackaged(result)
                self.assertEqual(result.stderr.splitlines(), [
                    f"note: --app {app}: hidden files that ship: {listed}; remove any that users must not get"])
                self.assertEqual(len([name for name in zip_names(out / "app.zip") if "/.h" in name]), count)

    def test_stale_byte_code_is_not_shipped(self):
        for minor in (HOST_MINOR, OTHER_MINOR):
            with self.subTest(minor=minor):
                app = make_app(self.scratch / f"stale{minor}")
                cache = app / "__pycache__"
                cache.mkdir()
                (cache / f"__main__.cpython-3{minor}.pyc").write_bytes(b"stale byte code")
                (cache / f"removed.cpython-3{minor}.pyc").write_bytes(b"stale byte code")
                (app / "static").mkdir(exist_ok=True)
                (app / "static" / "old.pyc").write_bytes(b"stale byte code")
                out = self.scratch / f"out{minor}"
                # No python3.X on PATH to compile for the other version with.
                env = {"PATH": str(self.scratch / "no-python")} if minor == OTHER_MINOR else None
                result = self.package(app=app, out=out, python=make_embed(self.scratch / f"e{minor}.zip", minor=minor),
                                      env=env)
                self.assertPackaged(result)
                shipped = out / "app" / "app"
                self.assertFalse((shipped / "__pycache__" / f"removed.cpython-3{minor}.pyc").exists())
                self.assertFalse((shipped / "static" / "old.pyc").exists())
                for pyc in shipped.rglob("*.pyc"):
                    self.assertNotEqual(pyc.read_bytes(), b"stale byte code", pyc)
                    self.assertEqual(pyc_flags(pyc), 3, f"{pyc} is not a checked-hash .pyc")
                if minor == OTHER_MINOR:
                    self.assertEqual(list(shipped.rglob("__pycache__")), [])
                else:
                    self.assertTrue((shipped / "__pycache__" / f"__main__.cpython-3{minor}.pyc").is_file())

    def test_names_of_the_runs_own_files_are_names_like_any_other(self):
        # The temporary folder also holds the run's marker and what --force
        # moves aside; a program folder of the same name must not meet them.
        for name in ("replaced", ".owner", "made", "0"):
            with self.subTest(name=name):
                out = self.scratch / f"out-{name}"
                for force in ((), ("--force",)):
                    result = self.package("--name", name, *force, out=out)
                    self.assertPackaged(result)
                    self.assertTrue((out / name / "launcher.exe").is_file())
                    self.assertIn(f"{name}/app/__main__.py", zip_names(out / f"{name}.zip"))
                self.assertEqual(sorted(path.name for path in out.iterdir()), sorted([name, f"{name}.zip"]))

    def test_names_that_only_look_like_devices_are_kept(self):
        files = {name: "" for name in ("console.py", "aux_tools.py", "com10.txt", "nul-handler.py", "a.b.c",
                                       "CONFIG.txt", "lpt.txt", " leading.txt", "ß.txt", "SS.txt", "conin.txt",
                                       "conout$s.txt", "COM\u2074.txt", "lpt\u2070", "com\u00b9\u00b9.txt",
                                       # The Kelvin sign upper-cases to itself, not to K; Windows
                                       # upper-cases no letter beyond 16 bits (Deseret).
                                       "\u212a.txt", "k.txt", "\U00010428.txt", "\U00010400.txt")}
        app = make_app(self.scratch / "near-misses", files)
        result = self.package(app=app)
        self.assertPackaged(result)
        self.assertEqual(result.stderr, "")
        names = zip_names(self.scratch / "out" / "app.zip")
        for name in files:
            self.assertIn(f"app/app/{name}", names)

    def test_names_in_the_zip_whatever_the_locale(self):
        """The zip holds the names' UTF-8 bytes as they are on disk, also where
        the locale reads file names in another encoding (here the C locale's
        ASCII, its UTF-8 coercion turned off)."""
        files = {"中文/文件 (1).txt": "", "naïve.py": ""}
        app = make_app(self.scratch / "myapp", files)
        (app / "café").mkdir()
        ascii_names = {"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}
        self.assertPackaged(self.package(app=app, env=ascii_names))
        names = zip_names(self.scratch / "out" / "app.zip")
        for name in [*files, "café/"]:
            self.assertIn(f"app/app/{name}", names)

    def test_empty_folders_ship(self):
        app = make_app(self.scratch / "myapp")
        for folder in ("uploads", "static/cache"):
            (app / folder).mkdir(parents=True)
        self.assertPackaged(self.package(app=app))
        names = zip_names(self.scratch / "out" / "app.zip")
        for folder in ("uploads", "static/cache"):
            self.assertTrue((self.scratch / "out" / "app" / "app" / folder).is_dir(), folder)
            self.assertIn(f"app/app/{folder}/", names)

    def test_long_paths_are_warned_about(self):
        # "app/app/" and the folders: one file at 200 characters, the others past it.
        deep = "d" * 90 + "/" + "e" * 90
        at_limit = f"{deep}/{'f' * (200 - len('app/app/') - len(deep) - 1)}"
        past = f"{deep}/{'g' * (201 - len('app/app/') - len(deep) - 1)}"
        longer, longest = past + "h", past + "hi"
        unpacked = ("; unpacked into a folder such as C:\\Users\\<name>\\Downloads\\ it can pass the 260 characters "
                    "that Windows allows")
        for files, expected in (
                ({at_limit: ""}, []),
                ({at_limit: "", past: ""}, [f"warning: app/app/{past} is 201 characters long{unpacked}"]),
                ({at_limit: "", past: "", longer: ""},
                 [f"warning: app/app/{longer} is 202 characters long, and 1 more path is longer than 200{unpacked}"]),
                ({at_limit: "", past: "", longer: "", longest: ""},
                 [f"warning: app/app/{longest} is 203 characters long, and 2 more paths are longer than "
                  f"200{unpacked}"])):
            with self.subTest(files=len(files)):
                app = make_app(self.scratch / f"long{len(files)}", files)
                out = self.scratch / f"out{len(files)}"
                result = self.package(app=app, out=out)
                self.assertPackaged(result)
                self.assertEqual(result.stderr.splitlines(), expected)
                self.assertIn(f"app/app/{at_limit}", zip_names(out / "app.zip"))

    def test_the_zip_is_the_same_made_on_windows(self):
        # zipfile marks an entry as made on the system it runs on, unless
        # told; the modes the entries hold are Unix ones.
        self.assertPackaged(self.package())
        made = self.scratch / "out" / "app.zip"
        on_windows = self.scratch / "on-windows.zip"
        with mock.patch.object(sys, "platform", "win32"):
            zip_writer.write_zip(self.scratch / "out" / "app", on_windows, "app", zip_writer.entry_time(None))
        self.assertTrue(on_windows.read_bytes() == made.read_bytes(), "the zip depends on the packaging system")
        with zipfile.ZipFile(made) as entries:
            self.assertEqual({info.create_system for info in entries.infolist()}, {3})

    def test_entry_times_whatever_the_time_zone(self):
        cases = [
            # SOURCE_DATE_EPOCH, TZ, the entries' time
            (None, "CST-8", (1980, 1, 1, 0, 0, 0)),
            (None, "EST+5", (1980, 1, 1, 0, 0, 0)),
            ("1700000000", "CST-8", (2023, 11, 14, 22, 13, 20)),
            ("1700000000", "EST+5", (2023, 11, 14, 22, 13, 20)),
            ("0", "UTC", (1980, 1, 1, 0, 0, 0)),
            ("-86400", "CST-8", (1980, 1, 1, 0, 0, 0)),
            ("4354819199", "CST-8", (2107, 12, 31, 23, 59, 58)),
        ]
        for epoch, zone, expected in cases:
            with self.subTest(epoch=epoch, zone=zone):
                env = {"TZ": zone}
                if epoch is not None:
                    env["SOURCE_DATE_EPOCH"] = epoch
                out = self.scratch / f"out-{epoch}-{zone}"
                self.assertPackaged(self.package(out=out, env=env))
                with zipfile.ZipFile(out / "app.zip") as archive:
                    self.assertEqual({info.date_time for info in archive.infolist()}, {expected})


class UncompilableFiles(unittest.TestCase):
    """The file named for an app that does not compile, with its line where
    a line is at fault."""

    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="syntax-test-"))
        self.addCleanup(shutil.rmtree, self.folder)
        (self.folder / "sub").mkdir()

    def test_a_null_byte_names_no_line(self):
        (self.folder / "sub" / "bad.py").write_bytes(b"x = 1\n\0\n")
        reason = "source code string cannot contain null bytes"
        self.assertEqual(syntax.first_error(self.folder, "app"), f"app/sub/bad.py: {reason}")
        # Newer Pythons raise a SyntaxError without a line for it, older ones
        # (Debian 12's 3.11.2) a ValueError.
        for raised in (SyntaxError(reason), ValueError(reason)):
            with self.subTest(type(raised).__name__):
                with mock.patch("builtins.compile", side_effect=raised):
                    self.assertEqual(syntax.first_error(self.folder, "app"), f"app/sub/bad.py: {reason}")

    def test_an_unknown_encoding_names_no_line(self):
        # Python puts it at line 0.
        (self.folder / "sub" / "bad.py").write_bytes(b"# -*- coding: no-such-codec -*-\nx = 1\n")
        self.assertEqual(syntax.first_error(self.folder, "app"), "app/sub/bad.py: unknown encoding: no-such-codec")


class MarkedHidden(unittest.TestCase):
    """Files that the packaging machine's system hides, whatever their
    names: Windows' hidden attribute and macOS' hidden flag, as os.lstat
    gives them there, stubbed in here; they ship, named in the note."""

    class Status:
        """What os.lstat gives, with the attribute or flags of another system."""

        def __init__(self, status, **fields):
            self.status = status
            self.__dict__.update(fields)

        def __getattr__(self, name):
            return getattr(self.status, name)

    def test_marked_files_are_named(self):
        scratch = Path(tempfile.mkdtemp(prefix="package-test-"))
        self.addCleanup(shutil.rmtree, scratch)
        app = make_app(scratch / "myapp", {"Thumbs.db": "", "desktop.ini": "", "cache/a.bin": "", "cache/b.bin": "",
                                           "static/logo.txt": ""})
        marked = {"Thumbs.db", "desktop.ini", "cache", "b.bin"}
        real_lstat = os.lstat
        cases = [
            # what, the fields of a marked file and of any other, the note's paths
            ("Windows' hidden attribute", dict(st_file_attributes=0x22), dict(st_file_attributes=0x20),
             "Thumbs.db, cache, desktop.ini"),
            ("macOS' hidden flag", dict(st_flags=0x8001), dict(st_flags=0x1), "Thumbs.db, cache, desktop.ini"),
            ("neither", dict(st_file_attributes=0x20, st_flags=0x1), dict(st_file_attributes=0x20, st_flags=0x1),
             None),
        ]
        for index, (what, hidden, other, paths) in enumerate(cases):
            with self.subTest(what):
                def lstat(path, *args, **kwargs):
                    status = real_lstat(path, *args, **kwargs)
                    return self.Status(status, **(hidden if os.path.basename(path) in marked else other))

                target = scratch / f"copy{index}"
                errors = io.StringIO()
                with mock.patch.object(app_copy.os, "lstat", lstat):
                    app_copy.copy_app(app, target, scratch / "staging", report.Reporter(errors))
                expected = [] if paths is None else [
                    f"note: --app {app}: hidden files that ship: {paths}; remove any that users must not get"]
                self.assertEqual(errors.getvalue().splitlines(), expected)
                for path in ("Thumbs.db", "desktop.ini", "cache/a.bin", "cache/b.bin", "static/logo.txt"):
                    self.assertTrue((target / path).is_file(), path)


class StallingIndex:
    """A package index on the loopback address that answers nothing until
    `release` is set, and then serves `wheel` when given: the first request
    sets `asked`, so a test knows pip is running."""

    def __init__(self, wheel=None):
        self.asked = threading.Event()
        self.release = threading.Event()
        index = self

        class Handler(QuietHandler):
            def do_GET(self):
                index.asked.set()
                index.release.wait(TIMEOUT)
                if wheel is None:
                    return
                if self.path.endswith(".whl"):
                    body, kind = wheel.read_bytes(), "application/octet-stream"
                else:
                    body = f'<html><body><a href="/files/{wheel.name}">{wheel.name}</a></body></html>'.encode()
                    kind = "text/html"
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.loopback = LoopbackServer(Handler, path="/simple/")
        self.url = self.loopback.url

    def close(self):
        self.release.set()
        self.loopback.close()


class Interrupted(PackageTest):
    """A run ended from outside while pip works: by a signal it cleans up as
    for Ctrl+C; killed, it leaves its folder, which a later run removes, but
    never the folder of a run that is still going."""

    def setUp(self):
        super().setUp()
        self.index = StallingIndex()
        self.addCleanup(self.index.close)
        self.requirements = self.scratch / "requirements.txt"
        self.requirements.write_text("tinydep\n")
        self.out = self.scratch / "out"
        self.out.mkdir()
        (self.out / "kept.txt").write_text("kept")

    def start(self, name, own_group=False):
        """A run that stops in uv, waiting for the index; in a process
        group of its own when asked, as a CI job's steps are."""
        return self.started([sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(DEMO),
                             "--out", str(self.out), "--launcher", str(self.launcher()), "--name", name,
                             "--requirements", str(self.requirements)], own_group)

    def started(self, command, own_group=False):
        """The command started with the stalling index as its index, once
        uv has asked it."""
        self.index.asked.clear()
        env = dict(os.environ, PIP_INDEX_URL=self.index.url, PIP_CONFIG_FILE=os.devnull, PIP_RETRIES="0",
                   UV_HTTP_RETRIES="0", **uv_environment())
        env.pop("PIP_NO_INDEX", None)
        run = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=env, start_new_session=own_group)
        self.addCleanup(self.finish, run)
        self.assertTrue(self.index.asked.wait(TIMEOUT), "uv never asked the index")
        return run

    def finish(self, run):
        if run.poll() is None:
            run.kill()
        run.communicate(timeout=TIMEOUT)

    def staging_folders(self):
        return sorted(path.name for path in self.out.glob(".package-*"))

    def test_signals_clean_up(self):
        # A cancelled CI job signals the whole group: pip gets it as well.
        for name, to_group in (("SIGTERM", False), ("SIGHUP", False), ("SIGINT", False), ("SIGTERM", True)):
            with self.subTest(name, to_group=to_group):
                before = snapshot(self.out)
                run = self.start("app", own_group=to_group)
                self.assertEqual(len(self.staging_folders()), 1)
                if to_group:
                    os.killpg(run.pid, getattr(signal, name))
                else:
                    run.send_signal(getattr(signal, name))
                stdout, stderr = run.communicate(timeout=TIMEOUT)
                self.assertNotEqual(run.returncode, 0)
                self.assertEqual(stdout, "")
                self.assertEqual(stderr, f"package: interrupted; nothing was changed in {self.out}\n")
                self.assertEqual(snapshot(self.out), before)

    def test_ctrl_c_before_the_run_handles_signals(self):
        """Ctrl+C while the command loads its modules (most of a run that
        leaves its result as it is), or while it reads its inputs, before
        it handles the signals itself: one line, status 1, OUT as it was.
        The SIGINT is raised at that moment by a sitecustomize that the
        command's Python imports: as the module named is imported, or as
        the function named is called."""
        hook = self.scratch / "hook"
        hook.mkdir()
        (hook / "sitecustomize.py").write_text(
            "import importlib.machinery, os, signal, sys\n"
            "module_name, _, function = os.environ.pop('STOP_AT', '').partition(':')\n"
            "def stop():\n"
            "    signal.raise_signal(signal.SIGINT)\n"
            "class Stop:\n"
            "    def find_spec(self, name, path, target=None):\n"
            "        if name != module_name:\n"
            "            return None\n"
            "        sys.meta_path.remove(self)\n"
            "        found = importlib.machinery.PathFinder.find_spec(name, path)\n"
            "        if not function:\n"
            "            stop()\n"
            "        run = found.loader.exec_module\n"
            "        def exec_module(module):\n"
            "            run(module)\n"
            "            original = getattr(module, function)\n"
            "            def stopped(*args, **kwargs):\n"
            "                stop()\n"
            "                return original(*args, **kwargs)\n"
            "            setattr(module, function, stopped)\n"
            "        found.loader.exec_module = exec_module\n"
            "        return found\n"
            "if module_name:\n"
            "    sys.meta_path.insert(0, Stop())\n")
        interrupted = f"package: interrupted; nothing was changed in {self.out}\n"
        # (where the signal comes, the line)
        cases = [
            ("velmaro_package.inputs.options", "package: interrupted as it started; nothing was changed\n"),
            ("velmaro_package.build", interrupted),
            ("velmaro_package.app.plan", interrupted),
            ("velmaro_package.app.plan:of", interrupted),
            ("velmaro_package.inputs.options:read", interrupted),
        ]
        for stop_at, line in cases:
            with self.subTest(stop_at):
                before = snapshot(self.out)
                env = dict(os.environ, PYTHONPATH=str(hook), STOP_AT=stop_at)
                run = subprocess.run(
                    [sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(DEMO),
                     "--out", str(self.out), "--launcher", str(self.launcher()), "--force"],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env, timeout=TIMEOUT)
                self.assertEqual((run.returncode, run.stdout, run.stderr), (1, "", line))
                self.assertEqual(snapshot(self.out), before)

    def test_ctrl_c_in_the_wheels_command(self):
        """Ctrl+C while the wheels command waits for the index: one line,
        status 1, and no uv left running."""
        wheels = self.scratch / "wheels"
        run = self.started([sys.executable, str(SCRIPT), "wheels", "--python", str(self.embed),
                            "-r", str(self.requirements), "-d", str(wheels)])
        run.send_signal(signal.SIGINT)
        stdout, stderr = run.communicate(timeout=TIMEOUT)
        self.assertEqual((run.returncode, stdout, stderr),
                         (1, "", f"package: interrupted; {wheels} may hold only some of the wheels: run the command "
                                 f"again to complete it\n"))
        self.assertEqual(subprocess.run(["pgrep", "-f", str(self.requirements)], capture_output=True).stdout, b"")

    def test_signals_while_compiling_end_the_workers(self):
        """A run signalled while compileall's workers compile ends at once,
        cleans up, and leaves none of them behind: the signal sent to the
        run alone (a `kill` of its process), and Ctrl+C at its terminal
        (to its whole group). A worker is held in the middle of a file, the
        one named `stall_here.py`, by a sitecustomize that every Python of
        the run imports."""
        hook = self.scratch / "hook"
        hook.mkdir()
        holding = self.scratch / "holding"
        (hook / "sitecustomize.py").write_text(
            "import compileall, os, time\n"
            "compile_file = compileall.compile_file\n"
            "def held(fullname, *args, **kwargs):\n"
            "    if os.path.basename(fullname) == 'stall_here.py':\n"
            f"        with open({str(holding)!r}, 'w') as file:\n"
            "            file.write(str(os.getpid()))\n"
            "        time.sleep(3600)\n"
            "    return compile_file(fullname, *args, **kwargs)\n"
            "compileall.compile_file = held\n")
        app = make_app(self.scratch / "stalling", {"stall_here.py": "VALUE = 1\n"})
        for name, to_group in (("SIGTERM", False), ("SIGINT", True)):
            with self.subTest(name, to_group=to_group):
                holding.unlink(missing_ok=True)
                before = snapshot(self.out)
                env = dict(os.environ, PYTHONPATH=str(hook))
                run = subprocess.Popen(
                    [sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(app),
                     "--out", str(self.out), "--launcher", str(self.launcher()), "--quiet"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                    start_new_session=True)
                self.addCleanup(self.finish, run)
                deadline = time.monotonic() + TIMEOUT
                while not holding.exists() or not holding.read_text():
                    self.assertIsNone(run.poll(), "the run ended before compiling stall_here.py")
                    self.assertLess(time.monotonic(), deadline, "no worker came to stall_here.py")
                    time.sleep(0.05)
                worker = int(holding.read_text())
                if to_group:
                    os.killpg(run.pid, getattr(signal, name))
                else:
                    run.send_signal(getattr(signal, name))
                stdout, stderr = run.communicate(timeout=TIMEOUT)
                self.assertEqual((run.returncode, stdout), (1, ""))
                self.assertEqual(stderr, f"package: interrupted; nothing was changed in {self.out}\n")
                self.assertEqual(snapshot(self.out), before)
                with self.assertRaises(ProcessLookupError, msg="a compileall worker outlived the run"):
                    os.kill(worker, 0)

    def test_a_later_run_removes_what_an_ended_run_left(self):
        killed = self.start("killed")
        killed.kill()
        killed.wait(TIMEOUT)
        left = self.staging_folders()
        self.assertEqual(len(left), 1, "a killed run left no folder: nothing to test")
        # A marker naming a living process (this one) but not locked is also over.
        reused = self.out / ".package-reused"
        reused.mkdir()
        (reused / ".owner").write_text(f"{os.getpid()} {socket.gethostname()}\n")
        # Not the command's: no marker.
        foreign = self.out / ".package-foreign"
        foreign.mkdir()
        # Another machine's, on a disk both share: its lock is not seen here.
        elsewhere = self.out / ".package-elsewhere"
        elsewhere.mkdir()
        (elsewhere / ".owner").write_text(f"{os.getpid()} {socket.gethostname()}-elsewhere\n")
        kept = [foreign.name, elsewhere.name]
        live = self.start("live")
        live_folder = [name for name in self.staging_folders() if name not in left + [reused.name] + kept]
        self.assertEqual(len(live_folder), 1)

        self.assertPackaged(self.package("--name", "later", out=self.out))
        self.assertEqual(self.staging_folders(), sorted(kept + live_folder))
        live.send_signal(signal.SIGTERM)
        live.communicate(timeout=TIMEOUT)
        self.assertEqual(self.staging_folders(), sorted(kept))
        self.assertEqual(sorted(path.name for path in self.out.iterdir()),
                         sorted(kept + ["kept.txt", "later", "later.zip"]))


class Concurrent(PackageTest):
    """What other runs and other programs do to OUT while a run goes on."""

    def options(self, app=DEMO, **fields):
        return Options(python=self.embed, app=app, launcher=Path(self.launcher()), **fields)

    def test_a_result_that_came_during_the_run_is_kept_without_force(self):
        index = StallingIndex(next(self.wheels.glob("*.whl")))
        self.addCleanup(index.close)
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("tinydep\n")
        out = self.scratch / "out"
        env = dict(os.environ, PIP_INDEX_URL=index.url, PIP_CONFIG_FILE=os.devnull, **uv_environment())
        env.pop("PIP_NO_INDEX", None)
        run = subprocess.Popen([sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(DEMO),
                                "--out", str(out), "--launcher", str(self.launcher()),
                                "--requirements", str(requirements)],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env)
        self.assertTrue(index.asked.wait(TIMEOUT), "uv never asked the index")
        (out / "app").mkdir()
        (out / "app" / "notes.txt").write_text("precious")
        index.release.set()
        stdout, stderr = run.communicate(timeout=TIMEOUT)
        self.assertEqual((run.returncode, stdout), (1, ""))
        self.assertEqual(PROGRESS_LINE.sub("", stderr),
                         f"package: {out / 'app'} exists already; pass --force to replace it\n")
        self.assertEqual(snapshot(out), {"app": "folder", "app/notes.txt": b"precious"})

    def test_out_made_by_another_run_meanwhile_is_used_and_kept(self):
        out = self.scratch / "out"
        out.mkdir()
        (out / ".package-other").mkdir()
        # As if another run made OUT after this one found it missing.
        with mock.patch.object(staging, "check_out", return_value=True):
            made = build.package(self.options(out=out))
        self.assertEqual(made.folder, out / "app")
        self.assertEqual(sorted(path.name for path in out.iterdir()), [".package-other", "app", "app.zip"])

    def test_an_out_that_another_run_uses_is_not_removed(self):
        out = self.scratch / "out"
        out.mkdir()
        (out / ".package-other").mkdir()
        staging.remove_if_empty(out)
        self.assertTrue((out / ".package-other").is_dir())

    def test_ctrl_c_during_the_cleaning_up_does_not_cut_it_short(self):
        # A failed run cleans up; a Ctrl+C then (or a second one after the
        # first) comes while the temporary folder is being removed.
        app = make_app(self.scratch / "broken", {"bad.py": "def broken(:\n"})
        out = self.scratch / "out"
        remove = shutil.rmtree

        def interrupted_remove(path, *args, **kwargs):
            signal.raise_signal(signal.SIGINT)
            remove(path, *args, **kwargs)

        with mock.patch.object(shutil, "rmtree", interrupted_remove):
            try:
                build.package(self.options(app=app, out=out))
            except KeyboardInterrupt:
                self.fail("the Ctrl+C cut the cleaning up short")
            except PackageError as error:
                self.assertIn("bad.py, line 1", str(error))
            else:
                self.fail("a broken app was packaged")
        self.assertFalse(out.exists(), "the run's own OUT is left, or its temporary folder in it")
        self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)

    def test_a_second_ctrl_c_does_not_cut_the_putting_back_short(self):
        # With --force the earlier results are moved aside; a Ctrl+C as the
        # new zip is moved in puts them back, and a second one comes then.
        out = self.scratch / "out"
        build.package(self.options(out=out))
        (out / "app" / "notes.txt").write_text("earlier")
        before = snapshot(out)
        replace = os.replace
        moves = []

        def interrupted_replace(source, target, *args, **kwargs):
            in_out = [Path(path).name for path in (source, target) if Path(path).parent == out]
            if in_out:
                moves.append(in_out[0])
                # The earlier two aside, the new two in, the earlier two back.
                if len(moves) in (4, 5):
                    signal.raise_signal(signal.SIGINT)
            replace(source, target, *args, **kwargs)

        with mock.patch.object(staging.os, "replace", interrupted_replace):
            with self.assertRaises(PackageError) as raised:
                build.package(self.options(out=out, force=True))
        self.assertEqual(str(raised.exception), f"interrupted; nothing was changed in {out}")
        self.assertEqual(snapshot(out), before, "the earlier results were not all put back")
        self.assertEqual(moves, ["app", "app.zip", "app", "app.zip", "app", "app.zip"])
        self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)


@unittest.skipUnless(shutil.which("unshare") and os.geteuid() == 0
                     and subprocess.run(["unshare", "-m", "true"]).returncode == 0,
                     "needs root and mount namespaces, to reach one folder by two names")
class OneFolderTwoNames(PackageTest):
    """A folder reached by two names that are not links, as on a disk that
    ignores letter case (where MyApp and myapp are one folder): here a bind
    mount of the app. The command must still see where the app lies."""

    def package_with_view(self, view, *args, source=None):
        """Runs the command with `source` (the app by default) reached at `view` too."""
        wrap = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" "$1" && shift 2 && exec "$@"',
                str(source or self.app), str(view)]
        command = [sys.executable, str(SCRIPT), "--python", str(self.embed), "--launcher", str(self.launcher()),
                   *args]
        return subprocess.run(wrap + command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=TIMEOUT)

    def setUp(self):
        super().setUp()
        self.app = make_app(self.scratch / "myapp")
        self.before = snapshot(self.app)

    def test_out_inside_the_app(self):
        view = self.scratch / "MyApp"
        view.mkdir()
        result = self.package_with_view(view, "--app", str(self.app), "--out", str(view / "dist"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, f"package: --out {view / 'dist'} is inside --app {self.app}: the app would "
                                        "be copied into itself; choose an OUT outside it\n")
        self.assertEqual(snapshot(self.app), self.before)

    def test_app_replaced_with_force(self):
        out = self.scratch / "out"
        view = out / "MyApp"
        view.mkdir(parents=True)
        result = self.package_with_view(view, "--app", str(self.app), "--out", str(out), "--name", "MyApp",
                                        "--force")
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, f"package: --app {self.app} is inside {view}, which the command makes "
                                        "anew; choose another --out or --name\n")
        self.assertEqual(snapshot(self.app), self.before)

    def test_app_in_a_temporary_folder_of_an_ended_run(self):
        # The folder's run has ended, so the run would remove it, app and all.
        out = self.scratch / "out"
        staged = out / ".package-ended"
        app = make_app(staged / "myapp")
        (staged / ".owner").write_text(f"{os.getpid()} {socket.gethostname()}\n")
        before = snapshot(out)
        view = self.scratch / "OUT"
        view.mkdir()
        result = self.package_with_view(view, "--app", str(app), "--out", str(view), source=out)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, f"package: --app {app} is inside a temporary folder of this command in "
                                        f"{view}; copy the app elsewhere\n")
        self.assertEqual(snapshot(out), before)


# The command, run after another program took the last bytes of the disk
# just before the byte code is written.
FILLED_BEFORE_COMPILING = """
import os, sys
from pathlib import Path
sys.path.insert(0, sys.argv.pop(1))
sys.argv[0] = "package"
from velmaro_package import cli
from velmaro_package.folder import precompile
compile_folders = precompile.compile_folders

def filled(folders, *args):
    filler = os.open(Path(folders[0][0]).parent / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(filler, bytes(1 << 16))
    except OSError:
        pass
    finally:
        os.close(filler)
    compile_folders(folders, *args)

precompile.compile_folders = filled
sys.exit(cli.main())
"""


class FullDisk(PackageTest):
    """OUT on a small disk of its own (a tmpfs, mounted for the run alone)
    that fills at each step that writes much, or on a file system that
    takes no file that large: the one line names OUT, not the file being
    copied nor the temporary folder, which is gone, and OUT is left as it
    was."""

    def test_a_file_larger_than_outs_file_system_takes(self):
        app = make_app(self.scratch / "myapp")
        (app / "static").mkdir()
        (app / "static" / "film.mp4").write_bytes(os.urandom(1536 * 1024))
        out = self.scratch / "out"
        out.mkdir()
        (out / "kept.txt").write_text("kept")

        def at_most_a_mebibyte():
            # As FAT32 refuses files of 4 GiB: the write fails, with no signal.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        result = subprocess.run([sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(app),
                                 "--out", str(out), "--launcher", str(self.launcher())], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=TIMEOUT, preexec_fn=at_most_a_mebibyte)
        self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
        self.assertEqual(result.stderr, f"package: cannot write {out}: File too large\n")
        self.assertEqual(snapshot(out), {"kept.txt": b"kept"})

    @unittest.skipUnless(shutil.which("unshare") and os.geteuid() == 0
                         and subprocess.run(["unshare", "-m", "true"]).returncode == 0,
                         "needs root and mount namespaces, to give OUT a small disk of its own")
    def test_out_fills(self):
        # Random bytes: the zip cannot make them smaller.
        photo = os.urandom(1536 * 1024)
        wheels = self.scratch / "big-wheels"
        wheels.mkdir()
        make_wheel(wheels, "bigdep", {"bigdep/__init__.py": "", "bigdep/data.txt": base64.b64encode(photo).decode()})
        cases = [
            # what, the disk's size in KiB, the app's added files, the command
            ("while the app is copied", 1024, {"static/photo.jpg": photo}, [str(SCRIPT)]),
            ("while uv installs", 1024, {}, [str(SCRIPT), "--wheels", str(wheels)]),
            ("while the byte code is written", 1024, {}, ["-c", FILLED_BEFORE_COMPILING, str(SOURCE)]),
            ("while the zip is written", 2560, {"static/photo.jpg": photo}, [str(SCRIPT)]),
        ]
        for number, (what, kib, files, command) in enumerate(cases):
            with self.subTest(what):
                app = make_app(self.scratch / f"app-{number}")
                for path, data in files.items():
                    (app / path).parent.mkdir(exist_ok=True)
                    (app / path).write_bytes(data)
                out = self.scratch / f"out-{number}"
                out.mkdir()
                listing = self.scratch / "left.txt"
                wrap = ["unshare", "-m", "sh", "-c",
                        'mount -t tmpfs -o "size=$1k" tmpfs "$0" && printf kept > "$0/kept.txt" && listing=$2 '
                        '&& shift 3 && { "$@"; status=$?; find "$0" -mindepth 1 > "$listing"; exit $status; }',
                        str(out), str(kib), str(listing), "--"]
                result = subprocess.run(wrap + [sys.executable, *command, "--python", str(self.embed), "--app",
                                                str(app), "--out", str(out), "--launcher", str(self.launcher())],
                                        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT,
                                        env=dict(os.environ, XDG_CACHE_HOME=str(self.cache_home()),
                                                 **uv_environment()))
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertEqual(PROGRESS_LINE.sub("", result.stderr),
                                 f"package: cannot write {out}: No space left on device\n")
                self.assertEqual(listing.read_text().splitlines(), [str(out / "kept.txt")])


class UvOnAFullDisk(unittest.TestCase):
    """Which full disk uv's words tell of: OUT's, where it installs, or
    that of its own cache or temporary folder."""

    def test_lines(self):
        target = Path("/srv/out/.package-x1/made/app/runtime/Lib/site-packages")
        failed = "error: Failed to install: bigdep-1.0-py3-none-any.whl (bigdep==1.0)\n"
        cases = [
            # what, uv's words after its first line, the error number to raise for OUT
            ("copied into place", f"  cause: Failed to copy to `{target}/bigdep/data.txt`\n  cause: failed to copy "
             f"file from /home/ann/.cache/uv/archive-v0/2ugr4j83/bigdep/data.txt to {target}/bigdep/.tmpYt9JgJ: No "
             "space left on device (os error 28)", errno.ENOSPC),
            ("over quota", f"  cause: failed to copy file from /tmp/a/data.txt to {target}/bigdep/.tmp1: Disk quota "
             "exceeded (os error 122)", errno.EDQUOT),
            ("its cache", "  cause: failed to write to file `/home/ann/.cache/uv/archive-v0/.tmpA/bigdep/data.txt`: "
             "No space left on device (os error 28)", None),
            ("a folder beside", f"  cause: failed to write to file `{target}-old/big`: No space left on device "
             "(os error 28)", None),
            ("another error", f"  cause: Failed to copy to `{target}/bigdep/data.txt`: Permission denied (os error "
             "13)", None),
        ]
        for what, line, expected in cases:
            with self.subTest(what):
                self.assertEqual(uv.full_target(failed + line + "\n", target), expected)


class MachineRecords(PackageTest):
    """What pip records of where a wheel lay, and paths that are not text."""

    def test_a_wheel_given_by_its_path_is_refused(self):
        elsewhere = self.scratch / "elsewhere"
        elsewhere.mkdir()
        wheel = make_wheel(elsewhere, "pathdep", {"pathdep/__init__.py": "VALUE = 1\n"})
        requirements = self.scratch / "req" / "requirements.txt"
        requirements.parent.mkdir()
        requirements.write_text(f"{wheel}\n")
        out = self.scratch / "out"
        result = self.package("--requirements", str(requirements), out=out, env={"PIP_NO_INDEX": "1"})
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, "package: the result failed its check: runtime/Lib/site-packages/"
                                        f"pathdep-1.0.dist-info/direct_url.json records {wheel.as_uri()}, where a "
                                        "wheel lay on this machine; give the wheel by name, with --wheels\n")
        self.assertFalse(out.exists())

    def test_names_no_stream_encoding_can_hold(self):
        out = self.scratch / os.fsdecode(b"out\xff")
        result = subprocess.run([sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(DEMO),
                                 "--out", str(out), "--launcher", str(self.launcher()), "--name", "速记"],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT,
                                env=dict(os.environ, PYTHONIOENCODING="cp1252"))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue((out / "速记" / "launcher.exe").is_file())
        self.assertTrue(result.stdout.startswith(b"made "), result.stdout)
        self.assertIn(b"\\u901f\\u8bb0", result.stdout)


SERVER_ONLY = certificate_config("Throwaway Web Server", "serverAuth")


class SigningPurpose(PackageTest):
    """The signature's digest, and a certificate for another use: osslsigncode
    signs with it, and only the verification refuses it."""

    @classmethod
    def setUpClass(cls):
        missing = [tool for tool in ("osslsigncode", "openssl") if shutil.which(tool) is None]
        if missing:
            raise unittest.SkipTest(f"needs {' and '.join(missing)}")

    def setUp(self):
        if not fixtures.OPTIONS.launcher:
            self.skipTest("needs --launcher, a real launcher.exe to sign")
        super().setUp()
        self.log = self.scratch / "commands.log"
        self.env = {"TEST_SIGN_PASSWORD": PASSWORD, "PATH": recording_path(self.scratch / "bin", self.log)}

    def test_signature_digest_is_sha256(self):
        certificates = Certificates(self.scratch)
        result = self.package("--sign-pfx", str(certificates.good_pfx), "--sign-password-env", "TEST_SIGN_PASSWORD",
                              env=self.env)
        self.assertPackaged(result)
        verified = subprocess.run(["osslsigncode", "verify", "-in", str(self.scratch / "out" / "app" / "launcher.exe"),
                                   "-CAfile", str(certificates.cert_pem)], capture_output=True, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        digests = [line.split(":", 1)[1].strip() for line in verified.stdout.splitlines()
                   if line.startswith("Message digest algorithm")]
        self.assertTrue(digests, verified.stdout)
        self.assertEqual(set(digests), {"SHA256"})

    def test_program_folder_named_like_the_trusted_certificates_file(self):
        certificates = Certificates(self.scratch)
        result = self.package("--name", "trusted.pem", "--sign-pfx", str(certificates.good_pfx),
                              "--sign-password-env", "TEST_SIGN_PASSWORD", env=self.env)
        self.assertPackaged(result)
        self.assertTrue((self.scratch / "out" / "trusted.pem" / "launcher.exe").is_file())

    def test_server_certificate_is_refused_by_the_verification(self):
        config = self.scratch / "server.cnf"
        config.write_text(SERVER_ONLY)
        env = dict(os.environ, TEST_SIGN_PASSWORD=PASSWORD)
        for args in (["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
                      "-days", "30", "-config", str(config)],
                     ["pkcs12", "-export", "-inkey", "key.pem", "-in", "cert.pem", "-out", "server.pfx",
                      "-passout", "env:TEST_SIGN_PASSWORD"]):
            subprocess.run(["openssl", *args], check=True, capture_output=True, env=env, cwd=self.scratch)
        out = self.scratch / "out"
        out.mkdir()
        (out / "kept.txt").write_text("kept")
        before = snapshot(out)
        pfx = self.scratch / "server.pfx"
        result = self.package("--sign-pfx", str(pfx), "--sign-password-env", "TEST_SIGN_PASSWORD", out=out,
                              env=self.env)
        self.assertNotEqual(result.returncode, 0)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith(f"package: the signature of launcher.exe does not verify against the "
                                            f"certificate of {pfx}: "), lines[0])
        self.assertIn("purpose", lines[0])
        commands = [line.split()[1] for line in self.log.read_text().splitlines()
                    if line.split()[0].endswith("osslsigncode")]
        self.assertEqual(commands[-2:], ["sign", "verify"], "signing did not pass before the verification")
        self.assertEqual(snapshot(out), before)


def damaged_embed(path, damage, entry="Lib/damaged.py"):
    """A distribution zip whose one entry is damaged as a hostile or broken
    download has it: "crc" (data not matching its CRC), "encrypted",
    "deflate64" (a method zipfile lacks), "garbage" (deflate data garbled) or
    "truncated" (sizes past the end of the zip)."""
    info = zipfile.ZipInfo(entry)
    info.compress_type = zipfile.ZIP_STORED if damage in ("crc", "truncated") else zipfile.ZIP_DEFLATED
    make_embed(path, extra=[(info, b"print('a damaged entry')\n" * 20)])
    raw = bytearray(path.read_bytes())
    name = entry.encode()
    # The name first appears in the entry's local header, 30 bytes in; last, in the central directory.
    local = raw.find(name) - 30
    central = raw.rfind(b"PK\x01\x02", 0, raw.rfind(name))
    data = local + 30 + len(name) + struct.unpack_from("<H", raw, local + 28)[0]

    def change(fields, value):
        for at, size in fields:
            form = "<H" if size == 2 else "<I"
            struct.pack_into(form, raw, at, value(struct.unpack_from(form, raw, at)[0]))

    if damage == "crc":
        change([(local + 14, 4), (central + 16, 4)], lambda crc: crc ^ 1)
    elif damage == "encrypted":
        change([(local + 6, 2), (central + 8, 2)], lambda flags: flags | 1)
    elif damage == "deflate64":
        change([(local + 8, 2), (central + 10, 2)], lambda method: 9)
    elif damage == "garbage":
        raw[data:data + 8] = b"\xff" * 8
    elif damage == "truncated":
        change([(central + 20, 4), (central + 24, 4)], lambda size: 1 << 30)
    path.write_bytes(bytes(raw))
    return path


def embed_with_entries(path, entries):
    """make_embed with entries that zipfile warns about (a name twice)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make_embed(path, extra=[(name, b"") for name in entries])


def nest(folder, depth):
    """Puts `depth` folders, one inside the other, into `folder`, and a module at the bottom."""
    bottom = Path(folder)
    for _ in range(depth):
        bottom = bottom / "a"
        bottom.mkdir()
    (bottom / "bottom.py").write_text("BOTTOM = True\n")
    return Path(folder)


class HostileInputs(TreeRefusals):
    """Inputs a careless or hostile packager gives, each refused as the
    trees are, and the edges of what is still taken."""

    def unpacked(self, folder):
        with zipfile.ZipFile(self.embed) as archive:
            archive.extractall(folder)
        return Path(folder)

    def cases(self):
        s = self.scratch
        out = s / "out"
        unpacked = self.unpacked(s / "unpacked")
        in_target = self.unpacked(out / "app" / "runtime")
        staged = self.unpacked(out / ".package-abandoned" / "embed")
        # Outside the scratch folder, whose snapshot would block reading the pipe.
        pipes = Path(tempfile.mkdtemp(prefix="package-test-pipe-"))
        self.addCleanup(shutil.rmtree, pipes, ignore_errors=True)
        piped = self.unpacked(pipes / "embed")
        (piped / "Lib").mkdir()
        os.mkfifo(piped / "Lib" / "pipe")
        deep = nest(make_app(s / "deep"), 301)
        deep_unpacked = nest(self.unpacked(s / "deep-unpacked"), 301)
        deep_zip = make_embed(s / "deep.zip", extra=[("a/" * 301 + "bottom.py", b"")])

        def damaged(damage):
            path = damaged_embed(s / f"{damage}.zip", damage)
            return dict(python=path), [f"--python {path}: cannot unpack entry 'Lib/damaged.py': "]

        def entries(name, *names):
            path = embed_with_entries(s / f"{name}.zip", names)
            return dict(python=path), [f"--python {path}: refusing entry "]

        def epoch(value):
            return (dict(env={"SOURCE_DATE_EPOCH": value}),
                    [f"SOURCE_DATE_EPOCH={value!r}: not a whole number of seconds"])

        def named(name):
            return dict(args=("--name", name, "--force")), [f"--name {name!r}: not usable as a folder name"]

        def app(name, path):
            return dict(app=make_app(s / name, {path: ""})), [
                f"the result failed its check: Windows cannot hold app/app/{path}: a device name"]

        def join(case, more):
            return case[0], case[1] + more

        return [
            # what, package() arguments, texts the line must hold
            ("OUT inside an unpacked distribution", dict(python=unpacked, out=unpacked / "dist"),
             [f"--out {unpacked / 'dist'} is inside --python {unpacked}: the distribution would be copied"]),
            ("OUT is the unpacked distribution", dict(python=unpacked, out=unpacked),
             [f"--out {unpacked} is inside --python {unpacked}"]),
            ("unpacked distribution inside OUT/NAME, with --force", dict(python=in_target, args=("--force",)),
             [f"--python {in_target} lies in what the command makes anew in {out} for --name 'app'"]),
            ("distribution zip at OUT/NAME.zip, with --force",
             dict(python=make_embed(out / "app.zip"), args=("--force",)),
             [f"--python {out / 'app.zip'} lies in what the command makes anew in {out}"]),
            ("unpacked distribution inside a temporary folder of the command", dict(python=staged),
             [f"--python {staged} is inside a temporary folder of this command in {out}"]),
            ("named pipe in an unpacked distribution", dict(python=piped),
             [f"--python {piped}: refusing 'Lib/pipe': it is neither a file nor a folder"]),
            ("entry whose data fails its CRC", *join(damaged("crc"), ["Bad CRC-32"])),
            ("encrypted entry", *join(damaged("encrypted"), ["it is encrypted"])),
            ("Deflate64 entry", *join(damaged("deflate64"), ["its compression method (9) is not supported"])),
            ("garbled deflate data", *join(damaged("garbage"), ["while decompressing data"])),
            ("entry running past the end of the zip", *join(damaged("truncated"), ["the zip ends before"])),
            ("entry twice", *join(entries("twice", "LICENSE.txt"),
                                  ["'LICENSE.txt': entry 'LICENSE.txt' has the same name on Windows"])),
            ("entries equal ignoring case", *join(entries("case", "Lib/a.py", "lib/A.py"),
                                                  ["'lib/A.py': entry 'Lib/a.py' has the same name on Windows"])),
            ("file, then a folder of its name", *join(entries("file-folder", "Lib", "Lib/os.py"),
                                                      ["'Lib/os.py': 'Lib' would be a file and a folder at once "
                                                       "(entry 'Lib')"])),
            ("folder, then a file of its name", *join(entries("folder-file", "Lib/os.py", "Lib"),
                                                      ["'Lib': 'Lib' would be a file and a folder at once "
                                                       "(entry 'Lib/os.py')"])),
            ("folder entry, then a file of its name", *join(entries("entry-file", "DLLs/", "DLLs"),
                                                            ["'DLLs': 'DLLs' would be a file and a folder"])),
            ("console input", *app("conin", "CONIN$")),
            ("console output with an extension", *app("conout", "static/conout$.log")),
            ("COM with a superscript digit", *app("com-sup", "COM\u00b9.txt")),
            ("LPT with a superscript digit, mixed case", *app("lpt-sup", "Lpt\u00b3")),
            ("distribution entry CONOUT$", dict(python=make_embed(s / "conout.zip", extra=[("Lib/CONOUT$", b"")])),
             ["refusing entry 'Lib/CONOUT$': Windows cannot hold the name 'CONOUT$' (a device name)"]),
            ("--name conin$", *join(named("conin$"), ["(a device name)"])),
            ("--name COM\u00b2", *join(named("COM\u00b2"), ["(a device name)"])),
            ("--name beginning with a space", *join(named(" app"), ["(begins with a space or ends with a dot"])),
            ("--name of 252 characters", *join(named("n" * 252), ["(with .zip, more than the 255 bytes of UTF-8"])),
            ("--name of 256 bytes in UTF-8", *join(named("\u5e94" * 84), ["more than the 255 bytes"])),
            ("folders nested 301 deep", dict(app=deep),
             [f"--app {deep}: the folders in {deep / 'a'} are nested more than 300 deep"]),
            ("unpacked distribution with folders nested 301 deep", dict(python=deep_unpacked),
             [f"--python {deep_unpacked}: the folders in 'a' are nested more than 300 deep"]),
            ("distribution entry in folders nested 301 deep", dict(python=deep_zip),
             [f"--python {deep_zip}: the folders in 'a' are nested more than 300 deep"]),
            ("SOURCE_DATE_EPOCH with a space", *epoch(" 1700000000")),
            ("SOURCE_DATE_EPOCH with underscores", *epoch("1_700_000_000")),
            ("SOURCE_DATE_EPOCH in Arabic-Indic digits", *epoch("\u0661\u0667" + "\u0660" * 8)),
            ("SOURCE_DATE_EPOCH with a plus", *epoch("+1700000000")),
            ("SOURCE_DATE_EPOCH with a line end", *epoch("1700000000\n")),
            ("SOURCE_DATE_EPOCH a minus alone", *epoch("-")),
            ("SOURCE_DATE_EPOCH of 5000 digits", dict(env={"SOURCE_DATE_EPOCH": "9" * 5000}),
             [f"SOURCE_DATE_EPOCH='{'9' * 5000}': after 2107-12-31"]),
        ]

    def test_longest_names_are_taken(self):
        for name in ("n" * 251, "\u5e94" * 83):  # NAME.zip of 255 and 253 bytes
            with self.subTest(name=name[:3]):
                out = self.scratch / f"out-{len(name)}"
                self.assertPackaged(self.package("--name", name, out=out))
                self.assertTrue((out / f"{name}.zip").is_file())

    def test_folders_nested_300_deep_are_taken(self):
        deep = nest(make_app(self.scratch / "deep"), 300)
        out = self.scratch / "out-deep"
        self.assertPackaged(self.package(app=deep, out=out))
        self.assertIn("app/app/" + "a/" * 300 + "bottom.py", zip_names(out / "app.zip"))
        self.assertEqual(pyc_flags(out / "app" / "app" / Path(*["a"] * 300) / "__pycache__" /
                                   f"bottom.cpython-3{HOST_MINOR}.pyc"), 3)
        deep_unpacked = nest(self.unpacked(self.scratch / "deep-unpacked"), 300)
        deep_zip = make_embed(self.scratch / "deep.zip", extra=[("b/" * 300 + "bottom.py", b"")])
        for python, shipped in ((deep_unpacked, "a/" * 300), (deep_zip, "b/" * 300)):
            with self.subTest(python=python.name):
                out = self.scratch / f"out-{python.name}"
                self.assertPackaged(self.package(python=python, out=out))
                self.assertIn(f"app/runtime/{shipped}bottom.py", zip_names(out / "app.zip"))

    def test_epochs_of_many_digits_are_taken(self):
        for epoch, expected in (("-" + "9" * 5000, (1980, 1, 1, 0, 0, 0)),
                                ("0" * 5000 + "1700000000", (2023, 11, 14, 22, 13, 20))):
            with self.subTest(epoch=epoch[:3]):
                out = self.scratch / f"out-{epoch[0]}"
                self.assertPackaged(self.package(out=out, env={"SOURCE_DATE_EPOCH": epoch}))
                with zipfile.ZipFile(out / "app.zip") as archive:
                    self.assertEqual({info.date_time for info in archive.infolist()}, {expected})


def main():
    unittest.main(argv=fixtures.options(), verbosity=2)


if __name__ == "__main__":
    main()
