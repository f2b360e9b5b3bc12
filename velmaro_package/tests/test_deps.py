#!/usr/bin/env python3
"""Fast tests of the dependencies' modules on their own, in this process:
which wheels fit the distribution (wheel_fit), and what a requirements file
names (requirement_files). Each refusal is told apart by the message it is
made from.
"""
import shutil
import unittest

import fixtures
from fixtures import ScratchTest, message_of
from velmaro_package import messages
from velmaro_package.deps import requirement_files, uv, wheel_fit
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

    def test_uvs_error_in_one_line(self):
        """uv's error, its causes and hints as it writes them without a
        terminal, in one line that reads as sentences."""
        cases = [
            ("a cause after its error", "error: No solution found when resolving dependencies\n  cause: Because a "
             "depends on b>=2,\n         we can conclude that your requirements are unsatisfiable.\n",
             "No solution found when resolving dependencies: Because a depends on b>=2, we can conclude that your "
             "requirements are unsatisfiable."),
            ("a hint after a cause", "error: Failed to build `a==1.0`\n  Caused by: the build failed\nhint: build it "
             "elsewhere\n", "Failed to build `a==1.0`: the build failed; build it elsewhere"),
            ("a part that ends with its own stop", "error: It failed.\n  cause: Because of b.\n",
             "It failed. Because of b."),
            ("the carets under a line", "error: Couldn't parse requirement in `bad.txt` at position 0\n  cause: "
             "Unexpected end of version specifier, expected version\n         flask==\n              ^^\n",
             "Couldn't parse requirement in `bad.txt` at position 0: Unexpected end of version specifier, expected "
             "version flask=="),
            ("nothing said", "\n  \n", "no reason given"),
        ]
        for what, said, line in cases:
            with self.subTest(what):
                self.assertEqual(uv.one_line(said), line)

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
                wanted = uv.unsatisfied(output)
                if expected is None:
                    self.assertIsNone(wanted)
                else:
                    said = wheel_fit.explain_missing(wanted, folder, self.TARGET, uv.one_line(output))
                    self.assertIn(expected, message_of(said), said)
                    self.assertIn(named, said)
                shutil.rmtree(folder)


class RequirementFiles(ScratchTest):
    def test_files_and_folders_named_by_file_urls(self):
        """A file or folder named by its file: URL (as the command names
        those in folders with a space or a "#" in their paths) is read as
        the one named by its path: its options and hashes count, and the
        folder is found."""
        folder = self.scratch / "My C# files"
        folder.mkdir()
        wheels = folder / "wheels"
        wheels.mkdir()
        (folder / "nested.txt").write_text("--extra-index-url https://example.invalid/simple\n"
                                           "tinydep==1.0 --hash=sha256:" + "ab" * 32 + "\n")
        for what, line in (("by its path", f"-r '{folder / 'nested.txt'}'"),
                           ("by its file: URL", f"-r {(folder / 'nested.txt').as_uri()}")):
            with self.subTest(what):
                given = self.scratch / "requirements.txt"
                given.write_text(f"{line}\n--find-links {wheels.as_uri()}\n")
                self.assertEqual(requirement_files.index_options(given),
                                 ["--extra-index-url", "https://example.invalid/simple", "--find-links", str(wheels)])
                self.assertEqual(requirement_files.required_hashes(given), ["sha256:" + "ab" * 32])
        # Another machine's file: URL, or another scheme, is left as written.
        for url in ("file://server/share/wheels", "https://example.invalid/wheels"):
            with self.subTest(url):
                self.assertIsNone(requirement_files.local_path(url))
        # Each folder of this machine given to uv by --find-links is given as its file: URL.
        self.assertEqual(uv.as_urls(["--find-links", str(wheels), "--find-links", "https://example.invalid/x",
                                     "-r", str(folder / "nested.txt")]),
                         ["--find-links", wheels.as_uri(), "--find-links", "https://example.invalid/x",
                          "-r", str(folder / "nested.txt")])


if __name__ == "__main__":
    unittest.main(argv=fixtures.options(), verbosity=2)
