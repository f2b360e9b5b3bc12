#!/usr/bin/env python3
"""A sweep of damaged caches: the repeat runs of the cache's tests, each with
one entry of one kind damaged in one way (cut short, a byte changed,
missing, a link or a named pipe put in its place), in turn. Each run gives a cold run's
bytes, or one line and a non-zero status with OUT as it was; a damaged entry
that the run read is made again, and nothing is written through a link."""
import importlib.util
import os
import random
import re
import shutil
import sys
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fixtures as base  # noqa: E402
from fixtures import CacheTest, make_wheel, snapshot  # noqa: E402
from velmaro_package import messages  # noqa: E402
from velmaro_package.cache import reuse, storage  # noqa: E402

KINDS = (reuse.DISTRIBUTION, reuse.DEPENDENCIES, reuse.BLOB, reuse.BYTE_CODE, reuse.BYTE_CODE_PACK, reuse.VERDICT,
         reuse.DEFLATED, reuse.ZIP_INDEX, reuse.LATEST, reuse.PLACED, reuse.RESULT,
         reuse.ZIP_PLACED, reuse.WHEEL_HASH, reuse.UNIT)
DAMAGES = ("truncated", "changed", "missing", "link", "pipe")


class Sweep(CacheTest):
    def setUp(self):
        super().setUp()
        self.wheels = self.scratch / "wheels"
        self.wheels.mkdir()
        make_wheel(self.wheels, "tinydep", base.TINYDEP_FILES)
        self.in_place = self.scratch / "out-fixed"
        self.elsewhere = self.scratch / "out-other"
        self.kept = self.scratch / "kept"
        # Files outside the cache that a damaged entry links to.
        self.outside = self.scratch / "outside"
        self.outside.mkdir()

    def run_in(self, out):
        return self.package("--force", "--wheels", str(self.wheels), out=out)

    def keep(self):
        """Keeps the cache and the earlier result as the first run left them."""
        shutil.copytree(self.store_root, self.kept / "cache", symlinks=True)
        shutil.copytree(self.in_place, self.kept / "out", symlinks=True)

    def take_back(self):
        for folder in (self.store_root, self.in_place, self.elsewhere):
            shutil.rmtree(folder, ignore_errors=True)
        shutil.copytree(self.kept / "cache", self.store_root, symlinks=True)
        shutil.copytree(self.kept / "out", self.in_place, symlinks=True)

    def damage(self, kind, how, chosen, unread=b""):
        """Damages one entry of the kind, not one that holds `unread` (what
        the run has no more use for); returns it, and the file outside the
        cache that it links to, if any."""
        entries = [entry for entry in self.entries(kind) if not unread or unread not in entry.read_bytes()]
        self.assertTrue(entries, kind)
        path = chosen.choice(entries)
        data = path.read_bytes()
        outside = None
        if how == "truncated":
            path.write_bytes(data[:len(data) // 2])
        elif how == "changed":
            at = chosen.randrange(len(data))
            path.write_bytes(data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:])
        elif how == "missing":
            path.unlink()
        elif how == "pipe":
            # Which no process writes to: a read would wait for ever.
            path.unlink()
            os.mkfifo(path)
        else:
            # To a file elsewhere holding another entry, whole: of the same kind when there is one.
            others = [other for other in entries if other != path] or [
                other for other_kind in KINDS if other_kind != kind for other in self.entries(other_kind)]
            outside = self.outside / f"{kind}-{how}"
            shutil.copyfile(chosen.choice(others), outside)
            path.unlink()
            path.symlink_to(outside)
        return path, outside

    def test_each_kind_damaged_in_each_way(self):
        module = self.app / "pkg" / "mod.py"
        original = module.read_text()

        def edit():
            module.write_text(original + "# one more line\n")

        # (the repeat run, its change, where it goes, the kinds it reads whatever it finds)
        scenarios = [
            ("nothing changed", None, self.in_place,
             {reuse.DISTRIBUTION, reuse.DEPENDENCIES, reuse.BYTE_CODE, reuse.BYTE_CODE_PACK, reuse.VERDICT,
              reuse.ZIP_INDEX, reuse.PLACED, reuse.RESULT, reuse.ZIP_PLACED, reuse.WHEEL_HASH, reuse.UNIT}),
            # The damage to a pack of byte code may lie in the edited module's, which is not read.
            ("a one-line edit", edit, self.in_place,
             {reuse.DISTRIBUTION, reuse.DEPENDENCIES, reuse.BYTE_CODE, reuse.VERDICT, reuse.ZIP_INDEX,
              reuse.PLACED, reuse.RESULT, reuse.ZIP_PLACED, reuse.WHEEL_HASH, reuse.UNIT}),
            # No earlier result there: everything stored is read, and the
            # zip's entries are copied from the zip made last (in the other
            # OUT), whose record this run does not make again.
            ("another OUT", None, self.elsewhere,
             {reuse.DISTRIBUTION, reuse.DEPENDENCIES, reuse.BLOB, reuse.BYTE_CODE, reuse.BYTE_CODE_PACK,
              reuse.LATEST, reuse.WHEEL_HASH}),
        ]
        # The wheel hashed a while after it was written: its hash is kept.
        time.sleep(reuse._SETTLED / 1e9 + 0.1)
        self.assertMade(self.run_in(self.in_place))
        self.keep()
        for what, change, out, read in scenarios:
            module.write_text(original)
            if change is not None:
                change()
            cold = self.cold("--wheels", str(self.wheels))
            for kind in KINDS:
                for how in DAMAGES:
                    with self.subTest(what, kind=kind, how=how):
                        self.take_back()
                        chosen = random.Random(f"{what} {kind} {how}")
                        # The edited module's earlier byte code, which names its source's hash, is not read.
                        unread = (importlib.util.source_hash(original.encode())
                                  if change is not None and kind != reuse.BYTE_CODE_PACK else b"")
                        path, outside = self.damage(kind, how, chosen, unread)
                        linked = None if outside is None else outside.read_bytes()
                        before = snapshot(out) if out.exists() else None
                        result = self.run_in(out)
                        if result.returncode == 0:
                            self.assertSameResult(result, cold)
                        else:
                            self.assertEqual(result.stdout, "")
                            self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                            self.assertEqual(snapshot(out) if out.exists() else None, before)
                        if outside is not None:
                            self.assertEqual(outside.read_bytes(), linked, "written through a link")
                        if kind in read:
                            self.assertFalse(path.is_symlink(), "a link left in the cache")
                            if how != "missing":
                                self.assertRegex(result.stderr, re.escape(messages.CACHE_DAMAGED.format(
                                    count=0, path=self.store_root)).replace("0", "[0-9,]+", 1))
                            # Made again, whole.
                            self.assertIsNotNone(storage.Store(self.store_root).get(kind, path.name), path)
        module.write_text(original)


def main():
    unittest.main(argv=base.options(), verbosity=2)


if __name__ == "__main__":
    main()
