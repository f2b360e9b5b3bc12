#!/usr/bin/env python3
"""Fast tests of the packaging command's modules on their own, in this
process: the names Windows can hold (names), where an input lies against
OUT (places), which wheels fit the distribution (wheel_fit), how --app
ships (webapp.plan), what the embeddable distribution is
(distribution) and the byte code made (precompile). Each refusal is told apart by the message it is made from.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

import fixtures
from fixtures import HOST_MINOR, I386, STAND_IN_EXE, make_embed, with_machine
from velmaro_package import distribution, messages, names, places, precompile, staging, uv_install, webapp, wheel_fit
from velmaro_package.errors import PackageError


def _template(text):
    """A message of messages.py as a pattern: each {field} stands for any text."""
    parts = re.split(r"\{[^{}]*\}", text)
    return re.compile(".*".join(re.escape(part) for part in parts), re.DOTALL)


MESSAGES = {name: _template(value) for name, value in vars(messages).items()
            if name.isupper() and isinstance(value, str)}


def message_of(text):
    """The names of the messages that the text can have been made from."""
    return sorted(name for name, pattern in MESSAGES.items() if pattern.fullmatch(text))


class ScratchTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="units-test-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def assertRefused(self, expected, call, *args):
        """The call raises a PackageError made from the message named."""
        with self.assertRaises(PackageError) as raised:
            call(*args)
        self.assertIn(expected, message_of(str(raised.exception)), str(raised.exception))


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


class WheelFit(ScratchTest):
    TARGET = wheel_fit.Target("3.11", "win_amd64")

    def test_misfits(self):
        t = self.TARGET
        cases = [
            # what, wheel, why it does not fit (None: it fits)
            ("pure Python", "tool-1.0-py3-none-any.whl", None),
            ("for the target", "tool-1.0-cp311-cp311-win_amd64.whl", None),
            ("the stable ABI of an older Python", "tool-1.0-cp38-abi3-win_amd64.whl", None),
            ("with a build tag", "tool-1.0-1-cp311-cp311-win_amd64.whl", None),
            ("several platforms, one of them the target's", "tool-1.0-cp311-cp311-win32.win_amd64.whl", None),
            ("32-bit Windows", "tool-1.0-cp311-cp311-win32.whl",
             messages.MISFIT_PLATFORM.format(tags="win32", platform="win_amd64")),
            ("Linux", "tool-1.0-cp311-cp311-manylinux_2_17_x86_64.whl",
             messages.MISFIT_PLATFORM.format(tags="manylinux_2_17_x86_64", platform="win_amd64")),
            ("another Python", "tool-1.0-cp38-cp38-win_amd64.whl",
             messages.MISFIT_PYTHON.format(tags="cp38", version="3.11")),
            ("a debug ABI", "tool-1.0-cp311-cp311d-win_amd64.whl",
             messages.MISFIT_ABI.format(tags="cp311d", version="3.11", platform="win_amd64")),
        ]
        for what, wheel, expected in cases:
            with self.subTest(what):
                self.assertEqual(wheel_fit.misfit(wheel, t), expected)

    def test_wheel_names(self):
        cases = [
            ("plain", "tool-1.0-py3-none-any.whl", ("tool", "1.0", "py3-none-any")),
            ("with a build tag", "tool-1.0-2-cp311-cp311-win_amd64.whl", ("tool", "1.0", "cp311-cp311-win_amd64")),
            ("too few parts", "tool-1.0.whl", None),
            ("too many parts", "a-b-c-d-e-f-g.whl", None),
        ]
        for what, wheel, expected in cases:
            with self.subTest(what):
                self.assertEqual(wheel_fit.wheel_parts(wheel), expected)

    def wheels(self, *files):
        folder = self.scratch / "wheels"
        folder.mkdir(exist_ok=True)
        for name in files:
            (folder / name).write_bytes(b"")
        return folder

    def test_a_folder_installed_whole(self):
        cases = [
            ("each project has a wheel that fits", ["a-1.0-py3-none-any.whl", "b-2.0-cp311-cp311-win_amd64.whl"],
             None),
            ("a project with the wheels of several platforms", ["b-2.0-cp311-cp311-win32.whl",
                                                                "b-2.0-cp311-cp311-win_amd64.whl"], None),
            ("a project with none that fits", ["a-1.0-py3-none-any.whl", "b-2.0-cp311-cp311-win32.whl",
                                               "b-2.0-cp311-cp311-manylinux_2_17_x86_64.whl"],
             "b-2.0-cp311-cp311-manylinux_2_17_x86_64.whl"),
        ]
        for what, files, refused in cases:
            with self.subTest(what):
                folder = self.wheels(*files)
                if refused is None:
                    wheel_fit.check_all_fit(folder, self.TARGET)
                else:
                    with self.assertRaises(PackageError) as raised:
                        wheel_fit.check_all_fit(folder, self.TARGET)
                    self.assertIn("WHEEL_MISFIT", message_of(str(raised.exception)))
                    self.assertIn(f" {refused} cannot be installed", str(raised.exception))
                shutil.rmtree(folder)

    def test_what_uv_could_not_have_from_the_folder(self):
        """uv's words for a requirement it could not satisfy from --wheels,
        as it writes them, turned into the one line that names the wheel."""
        because = "error: No solution found when resolving dependencies\n  cause: Because "
        unsatisfiable = ", we can conclude that your requirements are unsatisfiable.\n"
        cannot_be_used = (", we can conclude that all versions of {0} cannot be used.\n         And because you "
                          "require {0}" + unsatisfiable)
        cases = [
            # what, uv's output, the folder's wheels, the message, what it names
            ("no wheel of it", because + "tool was not found in the provided package locations and you require "
             "tool>=2" + unsatisfiable, ["other-2.0-py3-none-any.whl"], "WHEEL_MISSING", "of tool>=2;"),
            ("no wheel of a version it takes", because + "only tool==1.0 is available and you require tool>=2"
             + unsatisfiable, ["tool-1.0-py3-none-any.whl"], "WHEEL_MISSING", "of tool>=2;"),
            ("a marker of the requirement", because + "only tool{os_name == 'nt'}<2 is available and you require "
             "tool{os_name == 'nt'}>=2" + unsatisfiable, [], "WHEEL_MISSING", "of tool>=2;"),
            ("a dependency of a wheel, with its marker", because + "there are no versions of "
             "winonly{sys_platform == 'win32'} and all versions of needy depend on winonly{sys_platform == 'win32'}"
             + cannot_be_used.format("needy"), ["needy-1.0-py3-none-any.whl"], "WHEEL_MISSING", "of winonly;"),
            ("a version of a dependency", because + "only winonly{os_name == 'nt'}<2 is available and all versions "
             "of needy depend on winonly{os_name == 'nt'}>=2" + cannot_be_used.format("needy"),
             ["needy-1.0-py3-none-any.whl", "winonly-1.0-py3-none-any.whl"], "WHEEL_MISSING", "of winonly>=2;"),
            ("a pinned dependency", because + "there is no version of tool==2.0 and all versions of needy depend "
             "on tool==2.0" + cannot_be_used.format("needy"), ["tool-1.0-py3-none-any.whl"], "WHEEL_MISSING",
             "of tool==2.0;"),
            ("a dependency of an extra", because + "winonly was not found in the provided package locations and "
             "all versions of needy[x] depend on winonly" + cannot_be_used.format("needy[x]"), [], "WHEEL_MISSING",
             "of winonly;"),
            ("only a wheel of another platform", because + "tool==2.0 has no wheels with a matching platform tag "
             "(e.g., `win_amd64`) and only tool==2.0 is available" + cannot_be_used.format("tool") + "\nhint: "
             "Wheels are available for `tool` (v2.0) on the following platform: `win32`\n",
             ["tool-2.0-cp311-cp311-win32.whl"], "WHEEL_MISFIT", "tool-2.0-cp311-cp311-win32.whl"),
            ("only a wheel of another Python", because + "tool==2.0 has no wheels with a matching Python ABI tag "
             "(e.g., `cp311`) and only tool==2.0 is available" + cannot_be_used.format("tool"),
             ["tool-2.0-cp38-cp38-win_amd64.whl"], "WHEEL_MISFIT", "it is for cp38"),
            ("its sdist alone", because + "tool==2.0 has no usable wheels and only tool==2.0 is available"
             + cannot_be_used.format("tool"), [], "WHEEL_MISSING", "of tool;"),
            ("a name that starts another's", because + "tool was not found in the provided package locations and "
             "all versions of toolkit depend on tool>=3" + cannot_be_used.format("toolkit"),
             ["toolkit-1.0-py3-none-any.whl"], "WHEEL_MISSING", "of tool>=3;"),
            ("requirements that conflict", because + "all versions of needy depend on tool==2.0 and you require "
             "tool==1.0, we can conclude that your requirements and all versions of needy are incompatible.\n",
             ["tool-1.0-py3-none-any.whl", "needy-1.0-py3-none-any.whl"], None, None),
        ]
        for what, output, files, expected, named in cases:
            with self.subTest(what):
                folder = self.wheels(*files)
                wanted = uv_install.unsatisfied(output)
                if expected is None:
                    self.assertIsNone(wanted)
                else:
                    said = wheel_fit.explain_missing(wanted, folder, self.TARGET, uv_install.one_line(output))
                    self.assertIn(expected, message_of(said), said)
                    self.assertIn(named, said)
                shutil.rmtree(folder)


class WebAppPlan(ScratchTest):
    def app(self, name, *files):
        """A package of these files; each module binds the names that the
        cases serve, as the plan judges them from the source."""
        folder = self.scratch / name
        folder.mkdir(parents=True)
        for file in files:
            (folder / file).parent.mkdir(parents=True, exist_ok=True)
            (folder / file).write_text("app = demo = None\n" if file.endswith(".py") else "")
        return folder

    def test_plans(self):
        service = self.app("src/myservice", "__init__.py", "__main__.py", "web.py", "api/__init__.py")
        own = self.app("named/app", "__init__.py", "__main__.py", "web.py")
        spaced = self.app("my app", "__init__.py", "__main__.py")
        cases = [
            # what, app, --wsgi, --asgi, --allow-origin, the plan
            ("its own __main__, under its own name", service, None, None, (), webapp.Plan("myservice")),
            ("a package named app, as it is", own, None, None, (), webapp.Plan("app")),
            ("a folder no import can name ships as app", spaced, None, None, (), webapp.Plan("app")),
            ("--wsgi, a module file", service, "myservice.web:app", None, (),
             webapp.Plan("myservice", webapp.WSGI, "myservice.web:app")),
            ("--asgi, a package's __init__", service, None, "myservice.api:app", (),
             webapp.Plan("myservice", webapp.ASGI, "myservice.api:app")),
            ("--asgi, the package itself", service, None, "myservice:app", (),
             webapp.Plan("myservice", webapp.ASGI, "myservice:app")),
            ("an origin allowed", service, "myservice.web:app", None, ("https://Example.com:443",),
             webapp.Plan("myservice", webapp.WSGI, "myservice.web:app", ("https://example.com",))),
        ]
        for what, app, wsgi, asgi, origins, expected in cases:
            with self.subTest(what):
                self.assertEqual(webapp.plan(app, wsgi, asgi, origins), expected)

    def test_refusals(self):
        service = self.app("src/myservice", "__init__.py", "web.py")
        with_main = self.app("src/withmain", "__init__.py", "__main__.py", "web.py")
        own = self.app("named/app", "__init__.py", "__main__.py", "web.py")
        dashed = self.app("my-service", "__init__.py", "web.py")
        taken = self.app("runtime", "__init__.py", "web.py")
        standard = self.app("email", "__init__.py", "web.py")
        cases = [
            # what, app, --wsgi, --asgi, --allow-origin, the message
            ("both options", service, "myservice.web:app", "myservice.web:app", (), "WSGI_AND_ASGI"),
            ("neither, and no __main__", service, None, None, (), "NO_APP_MAIN"),
            ("an app named app with its own __main__, and an option", own, "app.web:app", None, (),
             "APP_MAIN_WITH_OPTION"),
            ("no NAME", service, "myservice.web", None, (), "BAD_TARGET"),
            ("a MODULE no import can name", service, "myservice.2web:app", None, (), "BAD_TARGET"),
            ("a MODULE not in the package", service, "myservice.missing:app", None, (), "TARGET_NOT_IN_APP"),
            ("a MODULE of another package", service, "other.web:app", None, (), "TARGET_NOT_IN_APP"),
            ("a package no import can name", dashed, "my-service.web:app", None, (), "APP_NOT_IDENTIFIER"),
            ("a name the program folder holds", taken, "runtime.web:app", None, (), "APP_NAME_TAKEN"),
            ("a module of the standard library", standard, "email.web:app", None, (), "APP_NAME_STANDARD"),
            ("an origin without serving", with_main, None, None, ("https://example.com",),
             "ORIGIN_WITHOUT_SERVING"),
            ("any origin", service, "myservice.web:app", None, ("*",), "BAD_ORIGIN"),
        ]
        for what, app, wsgi, asgi, origins, expected in cases:
            with self.subTest(what):
                self.assertRefused(expected, webapp.plan, app, wsgi, asgi, origins)

    def test_frameworks(self):
        service = self.app("src/myservice", "__init__.py", "ui.py", "pages/dash.py", "notes.txt")
        taken = self.app("runtime", "__init__.py", "dash.py")
        outside = self.scratch / "src" / "outside.py"
        outside.write_text("")
        cases = [
            # what, app, the options, the plan or the message
            ("--gradio", service, {"gradio": "myservice.ui:demo"},
             webapp.Plan("myservice", webapp.GRADIO, "myservice.ui:demo")),
            ("--streamlit, a path in the app", service, {"streamlit": "pages/dash.py"},
             webapp.Plan("myservice", webapp.STREAMLIT, "myservice/pages/dash.py")),
            ("--streamlit, a path from here into the app", service, {"streamlit": str(service / "ui.py")},
             webapp.Plan("myservice", webapp.STREAMLIT, "myservice/ui.py")),
            ("--wsgi and --gradio", service, {"wsgi": "myservice.ui:app", "gradio": "myservice.ui:demo"},
             "SERVING_TWICE"),
            ("--gradio, a module not in the package", service, {"gradio": "myservice.missing:demo"},
             "TARGET_NOT_IN_APP"),
            ("--streamlit, a script outside the app", service, {"streamlit": str(outside)}, "STREAMLIT_NOT_IN_APP"),
            ("--streamlit, out of the app by ..", service, {"streamlit": "../outside.py"}, "STREAMLIT_NOT_IN_APP"),
            ("--streamlit, no .py file", service, {"streamlit": "notes.txt"}, "STREAMLIT_NOT_IN_APP"),
            ("--streamlit, a name the program folder holds", taken, {"streamlit": "dash.py"}, "APP_NAME_TAKEN"),
        ]
        for what, app, options, expected in cases:
            with self.subTest(what):
                arguments = dict({"wsgi": None, "asgi": None}, **options)
                if isinstance(expected, str):
                    self.assertRefused(expected, lambda: webapp.plan(app, **arguments))
                else:
                    self.assertEqual(webapp.plan(app, **arguments), expected)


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


class Compiling(ScratchTest):
    """The byte code of each folder given, and of a file given on its own,
    is what `python -m compileall -q -o 0 --invalidation-mode checked-hash
    -d SHOWN PATH` makes of it: the same files, byte for byte, with the
    same folder named in them."""

    def tree(self, top):
        for index in range(30):  # more than a worker is handed at a time
            module = top / "pkg" / f"sub{index % 3}" / f"mod{index}.py"
            module.parent.mkdir(parents=True, exist_ok=True)
            module.write_text(f"VALUE = {{{index}, 'a', 'b'}}\ndef where():\n    return __file__\n")
        (top / "pkg" / "__init__.py").write_text("")
        (top / "pkg" / "data.txt").write_text("not a module")
        (top / "pkg" / "__pycache__").mkdir()
        (top / "pkg" / "__pycache__" / "stale.py").write_text("OLD = 1\n")
        (top / "other").mkdir()
        (top / "other" / "elsewhere.py").write_text("X = 1\n")
        os.symlink("../other", top / "pkg" / "linked")
        (top / "top.py").write_text("TOP = 1\n")
        return [(top / "pkg", "lib/pkg", False), (top / "top.py", "lib", False)]

    def byte_code(self, top):
        return {str(path.relative_to(top)): path.read_bytes() for path in sorted(top.rglob("*.pyc"))}

    def test_as_compileall_makes_it(self):
        mine, theirs = self.scratch / "mine", self.scratch / "theirs"
        folders = self.tree(mine)
        for path, shown, _ in self.tree(theirs):
            made = subprocess.run([sys.executable, "-m", "compileall", "-q", "-o", "0", "--invalidation-mode",
                                   "checked-hash", "-d", shown, str(path)], capture_output=True, text=True,
                                  env=dict(os.environ, PYTHONHASHSEED="0"), timeout=fixtures.TIMEOUT)
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        precompile.compile_folders(folders, precompile.host_version())
        expected = self.byte_code(theirs)
        self.assertEqual(len(expected), 32)
        self.assertEqual(self.byte_code(mine), expected)


if __name__ == "__main__":
    unittest.main(argv=fixtures.options(), verbosity=2)
