#!/usr/bin/env python3
"""Fast tests of the dependencies' modules on their own, in this process:
which wheels fit the distribution (wheel_fit). Each refusal is told apart
by the message it is made from.
"""
import shutil
import unittest

import fixtures
from fixtures import ScratchTest, message_of
from velmaro_package import messages
from velmaro_package.deps import wheel_fit
from velmaro_package.errors import PackageError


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

    def test_pips_not_found_explained(self):
        not_found = "ERROR: No matching distribution found for tool>=2\n"
        other_python = ("ERROR: Ignored the following versions that require a different python version: 3.0 "
                        "Requires-Python >=3.12\n")
        cases = [
            # what, pip's output, the --wheels folder's wheels (None: no --wheels), the message, what it names
            ("pip failed otherwise", "ERROR: disk full\n", None, None, None),
            ("no Windows wheel on the index", not_found, None, "NO_WINDOWS_WHEEL", "tool>=2"),
            ("only for another Python", other_python + not_found, None, "OTHER_PYTHON_ONLY", "tool>=2"),
            ("no wheel of it in --wheels", not_found, ["other-2.0-py3-none-any.whl"], "WHEEL_MISSING", "tool>=2"),
            ("no wheel of a version it takes", not_found, ["tool-1.0-py3-none-any.whl"], "WHEEL_MISSING",
             "tool>=2"),
            ("only wheels that do not fit", not_found, ["tool-1.0-py3-none-any.whl", "tool-2.0-cp311-cp311-win32.whl"],
             "WHEEL_MISFIT", "tool-2.0-cp311-cp311-win32.whl"),
        ]
        for what, output, files, expected, named in cases:
            with self.subTest(what):
                folder = None if files is None else self.wheels(*files)
                said = wheel_fit.explain_not_found(output, folder, self.TARGET)
                if expected is None:
                    self.assertIsNone(said)
                else:
                    self.assertIn(expected, message_of(said or ""), said)
                    self.assertIn(named, said)
                if folder is not None:
                    shutil.rmtree(folder)


if __name__ == "__main__":
    unittest.main(argv=fixtures.options(), verbosity=2)
