#!/usr/bin/env python3
"""Fast tests of the folder's modules on their own, in this process: the
byte code made (precompile), as compileall makes it.
"""
import os
import subprocess
import sys
import unittest
from pathlib import Path

import fixtures
from fixtures import ScratchTest
from velmaro_package.folder import precompile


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


class Processors(unittest.TestCase):
    """The work handed to processes and threads counts the processors this
    run may use, as `taskset` or a container's limit leaves them, not all
    the machine has."""

    @unittest.skipUnless(hasattr(os, "sched_setaffinity"), "the system sets no processors for a process")
    def test_only_those_the_run_may_use(self):
        script = ("import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); "
                  "from velmaro_package.processes import processors; print(processors())")
        # The checkout or installation this test's package comes from.
        top = str(Path(precompile.__file__).resolve().parents[2])
        shown = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                               env={**os.environ, "PYTHONPATH": top})
        self.assertEqual(shown.stdout.strip(), "1")


if __name__ == "__main__":
    unittest.main(argv=fixtures.options(), verbosity=2)
