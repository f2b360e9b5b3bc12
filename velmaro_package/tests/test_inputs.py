#!/usr/bin/env python3
"""Fast tests of the inputs' modules on their own, in this process: the
names Windows can hold (names), where an input lies against OUT (places)
and what the embeddable distribution is (distribution). Each refusal is
told apart by the message it is made from.
"""
import ntpath
import os
import posixpath
import unittest
import zipfile
from pathlib import Path
from unittest import mock

import fixtures
from fixtures import HOST_MINOR, I386, STAND_IN_EXE, ScratchTest, make_embed, with_machine
from velmaro_package.folder import staging
from velmaro_package.inputs import distribution, names, options, places


class Names(unittest.TestCase):
    def test_elements(self):
        cases = [
            # what, element, the problem (None: Windows holds it)
            ("a module", "app.py", None),
            ("Chinese letters", "应用.py", None),
            ("the relative steps", "..", None),
            ("a device, with an extension", "aux.py", names.DEVICE),
            ("a device in another case, a space before its extension", "CON .txt", names.DEVICE),
            ("a port with a superscript digit", "COM\u00b9", names.DEVICE),
            ("the console's input", "conin$", names.DEVICE),
            ("a port numbered 0 is no device", "com0", None),
            ("a device's name as part of a name", "auxiliary.py", None),
            ("a colon", "a:b", names.FORBIDDEN),
            ("a backslash", "a\\b", names.FORBIDDEN),
            ("a control character", "a\x1fb", names.FORBIDDEN),
            ("a dot at the end", "name.", names.TRAILING),
            ("a space at the end", "name ", names.TRAILING),
            ("bytes that are not UTF-8", os.fsdecode(b"caf\xe9"), names.NOT_UTF8),
        ]
        for what, element, expected in cases:
            with self.subTest(what):
                self.assertEqual(names.element_problem(element), expected)

    def test_program_folder_names(self):
        longest = names.LONGEST_NAME - len(".zip")
        cases = [
            ("a plain name", "My App", None),
            ("the longest name, with .zip", "a" * longest, None),
            ("one byte longer", "a" * (longest + 1), "more than the 255 bytes"),
            ("the longest in three-byte letters", "应" * (longest // 3), None),
            ("one letter longer", "应" * (longest // 3 + 1), "more than the 255 bytes"),
            ("empty", "", "empty or a relative step"),
            ("the parent", "..", "empty or a relative step"),
            ("a space first", " app", "begins with a space"),
            ("a dot last", "app.", "ends with a dot or a space"),
            ("a device", "nul", names.DEVICE),
            ("a slash", "a/b", names.FORBIDDEN),
        ]
        for what, name, expected in cases:
            with self.subTest(what):
                problem = names.name_problem(name)
                if expected is None:
                    self.assertIsNone(problem)
                else:
                    self.assertIn(expected, problem or "")

    def test_fold_as_windows_compares(self):
        cases = [
            ("ASCII", "Utils.py", "UTILS.PY"),
            ("a sharp s stays", "straße", "STRAßE"),
            ("a ligature whose upper case is two letters stays", "\ufb00", "\ufb00"),
            ("a letter beyond one UTF-16 unit stays", "\U00010428", "\U00010428"),
            ("Greek", "σοφία", "ΣΟΦΊΑ"),
        ]
        for what, name, folded in cases:
            with self.subTest(what):
                self.assertEqual(names.fold(name), folded)

    def test_tree_problems(self):
        def item(name, folder=False):
            return names.Item(name, folder, False, 0)

        cases = [
            ("a clean tree", [("", [item("app", True)]), ("app", [item("a.py"), item("b.py")])], None),
            ("two names that differ in case",
             [("", [item("app", True)]), ("app", [item("Utils.py"), item("utils.py")])],
             ("root/app/utils.py", "the same name as root/app/Utils.py on Windows, which ignores letter case")),
            ("a device name deep down",
             [("", [item("a", True)]), ("a", [item("b", True)]), ("a/b", [item("aux.txt")])],
             ("root/a/b/aux.txt", names.DEVICE)),
            ("a forbidden name at the top", [("", [item("x?.py")])], ("root/x?.py", names.FORBIDDEN)),
        ]
        for what, listed, expected in cases:
            with self.subTest(what):
                self.assertEqual(names.tree_problem(listed, "root"), expected)

    def test_long_paths(self):
        edge = names.LONG_PATH - len("root/app/")
        listed = [("", [names.Item("app", True, False, 0)]),
                  ("app", [names.Item("a" * edge, False, False, 0), names.Item("b" * (edge + 1), False, False, 0)])]
        self.assertEqual(list(names.long_paths(listed, "root")), ["root/app/" + "b" * (edge + 1)])

    def test_path_in_a_folder_is_the_joined_path(self):
        # Windows' rules are ntpath's, stubbed in as os.path and os.sep.
        cases = [
            (posixpath, "/out/app", "a.py"),
            (posixpath, "/out/app", "runtime/Lib/site-packages/pkg/__init__.py"),
            (posixpath, "/out/app/", "pkg/mod.py"),
            (posixpath, "/", "pkg/mod.py"),
            (posixpath, "/out/app", "a\\b/c"),  # a backslash is a character of a name here
            (ntpath, "C:\\out\\app", "runtime/Lib/site-packages/pkg/mod.py"),
            (ntpath, "C:\\out\\app\\", "pkg/mod.py"),
            (ntpath, "C:/out/app/", "pkg/mod.py"),
            (ntpath, "\\\\server\\share\\app", "pkg/mod.py"),
        ]
        for module, folder, name in cases:
            with self.subTest(module.__name__, folder=folder, name=name), \
                    mock.patch.multiple(os, sep=module.sep, altsep=module.altsep):
                made = names.path_in(folder, name)
                self.assertEqual(made, module.join(folder, *name.split("/")))
                self.assertEqual(module.normpath(made), module.normpath(module.join(folder, *name.split("/"))))


class Places(ScratchTest):
    def test_inputs_against_out(self):
        s = self.scratch
        for folder in ("project/app", "project/out/Name/inner", "project/out/.package-x1/runtime", "elsewhere",
                       "project/OUT2"):
            (s / folder).mkdir(parents=True)
        (s / "project" / "out" / "Name.zip").write_bytes(b"PK")
        (s / "linked out").symlink_to(s / "project" / "app", target_is_directory=True)
        cases = [
            # what, the input, OUT, the problem
            ("elsewhere", "elsewhere", "project/out", None),
            ("a sibling of OUT", "project/app", "project/out", None),
            ("OUT in the input", "project", "project/out", places.OUT_INSIDE),
            ("OUT is the input", "project/app", "project/app", places.OUT_INSIDE),
            ("OUT, through a link, in the input", "project/app", "linked out", places.OUT_INSIDE),
            ("in OUT/NAME", "project/out/Name/inner", "project/out", places.IN_TARGET),
            ("OUT/NAME.zip itself", "project/out/Name.zip", "project/out", places.IN_TARGET),
            ("in a temporary folder of the command", "project/out/.package-x1/runtime", "project/out",
             places.IN_STAGING),
            ("a folder named like one, in another OUT", "project/out/.package-x1/runtime", "project/OUT2", None),
        ]
        for what, source, out, expected in cases:
            with self.subTest(what):
                self.assertEqual(places.problem(s / source, s / out, "Name"), expected)
        self.assertTrue(staging.PREFIX.startswith(".package-"))

    def test_a_runs_folder_is_removed_whole_and_links_are_not_followed(self):
        outside = self.scratch / "outside"
        (outside / "kept").mkdir(parents=True)
        (outside / "kept" / "file.txt").write_text("not the run's")
        run = self.scratch / "out" / ".package-x1"
        cases = [("a few files", 3, 2), ("more parts than are taken at once", staging._PARTS + 5, 7)]
        for what, width, depth in cases:
            with self.subTest(what):
                for branch in range(width):
                    folder = run.joinpath("replaced", "0", *[f"d{level}" for level in range(depth)], f"b{branch}")
                    folder.mkdir(parents=True)
                    (folder / "module.py").write_text("X = 1\n")
                    (folder / "link to outside").symlink_to(outside, target_is_directory=True)
                    (folder / "link to a file").symlink_to(outside / "kept" / "file.txt")
                (run / "replaced" / "1").write_bytes(bytes(1 << 20))
                (run / "replaced" / "top link").symlink_to(outside / "kept", target_is_directory=True)
                (run / "made").mkdir()
                staging.remove_all(run)
                self.assertFalse(os.path.lexists(run))
                self.assertEqual((outside / "kept" / "file.txt").read_text(), "not the run's")
                self.assertEqual(sorted(path.name for path in outside.rglob("*")), ["file.txt", "kept"])

    def test_inside_is_judged_by_what_names_lead_to(self):
        s = self.scratch
        (s / "a" / "b").mkdir(parents=True)
        (s / "link").symlink_to(s / "a", target_is_directory=True)
        self.assertTrue(places.inside(s / "link" / "b", s / "a"))
        self.assertTrue(places.inside(s / "a", s / "a"))
        self.assertFalse(places.inside(s / "a", s / "a" / "b"))
        self.assertFalse(places.inside(s / "missing", s / "a"))


class DependencyFiles(ScratchTest):
    def test_where_the_lock_cannot_be_written(self):
        """--lock is written after the results are moved into place, so a
        place it cannot be written to is refused before anything is made."""
        (self.scratch / "requirements.txt").write_text("flask==3.0.3\n")
        (self.scratch / "locks").mkdir()
        cases = [
            # --lock, the message, or None where it is taken
            ("locks/deps.lock", None),
            ("deps.lock", None),
            ("missing/deps.lock", "LOCK_NO_FOLDER"),
            ("locks", "LOCK_IS_FOLDER"),
        ]
        for lock, expected in cases:
            with self.subTest(lock=lock):
                given = options.Options(self.scratch / "embed.zip", self.scratch / "app", self.scratch / "out",
                                        requirements=self.scratch / "requirements.txt", lock=self.scratch / lock)
                if expected is None:
                    options.check_dependency_files(given)
                else:
                    self.assertRefused(expected, options.check_dependency_files, given)


class Distribution(ScratchTest):
    def test_identified_by_its_top_names(self):
        source = Path("embed.zip")
        cases = [
            # what, names, the version and ._pth name, or the message
            ("as shipped", ["python.exe", "python311._pth", "python311.dll", "python3.dll", "python311.zip"],
             ("3.11", "python311._pth")),
            ("names in another case", ["PYTHON.EXE", "Python39._PTH"], ("3.9", "Python39._PTH")),
            ("a ._pth below the top does not count", ["python.exe", "python312._pth", "Lib/python313._pth"],
             ("3.12", "python312._pth")),
            ("no python.exe", ["python311._pth"], "NO_INTERPRETER"),
            ("python.exe below the top", ["bin/python.exe", "python311._pth"], "NO_INTERPRETER"),
            ("no ._pth", ["python.exe", "python311.dll"], "NO_PTH"),
            ("two ._pth", ["python.exe", "python311._pth", "python312._pth"], "MANY_PTH"),
            ("a DLL of another version", ["python.exe", "python311._pth", "python312.dll"], "VERSION_MISMATCH"),
        ]
        for what, top, expected in cases:
            with self.subTest(what):
                if isinstance(expected, str):
                    self.assertRefused(expected, distribution.identify, source, top)
                else:
                    dist = distribution.identify(source, top)
                    self.assertEqual((dist.version, dist.pth_name), expected)

    def test_opened(self):
        s = self.scratch
        cases = [
            # what, the zip's name, make_embed's arguments, version, full version and architecture
            ("the version from the zip's name", f"python-3.{HOST_MINOR}.9-embed-amd64.zip", {},
             (f"3.{HOST_MINOR}", f"3.{HOST_MINOR}.9", "win_amd64")),
            ("a name that tells nothing", "embed.zip", {}, (f"3.{HOST_MINOR}", f"3.{HOST_MINOR}.0", "win_amd64")),
            ("a name of another version", f"python-3.{HOST_MINOR + 1}.2-embed-amd64.zip", {},
             (f"3.{HOST_MINOR}", f"3.{HOST_MINOR}.0", "win_amd64")),
            ("32-bit", "embed.zip", {"interpreter": with_machine(STAND_IN_EXE, I386)},
             (f"3.{HOST_MINOR}", f"3.{HOST_MINOR}.0", "win32")),
        ]
        for what, name, arguments, expected in cases:
            with self.subTest(what):
                dist = distribution.open_distribution(make_embed(s / name, **arguments))
                self.assertEqual((dist.version, dist.full_version, dist.architecture.platform), expected)
                (s / name).unlink()

    def test_refused(self):
        s = self.scratch

        def entry(name):
            return [(zipfile.ZipInfo(name), b"x")]

        cases = [
            # what, make_embed's arguments, the message
            ("an entry out of the folder", {"extra": entry("../evil.py")}, "UNSAFE_ENTRY"),
            ("an absolute entry", {"extra": entry("/etc/evil")}, "UNSAFE_ENTRY"),
            ("an entry on a drive", {"extra": entry("C:evil")}, "UNSAFE_ENTRY"),
            ("an entry Windows cannot name", {"extra": entry("Lib/aux.py")}, "ENTRY_NAME"),
            ("two entries of one name on Windows", {"extra": entry("Lib/A.py") + entry("lib/a.py")},
             "ENTRY_TWICE"),
            ("a file and a folder of one name", {"extra": entry("Lib") + entry("lib/a.py")},
             "ENTRY_FILE_AND_FOLDER"),
            ("an interpreter that is no program", {"interpreter": b"#!/bin/sh\n"}, "INTERPRETER_NOT_PE"),
            ("an interpreter for another machine", {"interpreter": with_machine(STAND_IN_EXE, 0x01C4)},
             "UNKNOWN_MACHINE"),
        ]
        for index, (what, arguments, expected) in enumerate(cases):
            with self.subTest(what):
                self.assertRefused(expected, distribution.open_distribution, make_embed(s / f"{index}.zip",
                                                                                       **arguments))


if __name__ == "__main__":
    unittest.main(argv=fixtures.options(), verbosity=2)
