#!/usr/bin/env python3
"""Tests of what each cache key holds: each field that docs/packaging.md
states for a kind of entry keeps two uses that differ only in it apart; and
runs that a key short of a field would get wrong, each compared with a cold
run: a change at the end of a chunk, a second OUT, a stored folder short of
a file, another distribution of the same name, a nested requirements file
edited, and an installer setting from the environment or a configuration
file, for uv from a --wheels folder and from the package index."""
import contextlib
import os
import re
import shutil
import sys
import tempfile
import time
import unittest
import zipfile
import zlib
from pathlib import Path
from unittest import mock

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fixtures as base  # noqa: E402
from fixtures import CacheTest, make_embed, make_wheel, need_index, reused, snapshot, text  # noqa: E402
from velmaro_package.archive import zip_writer  # noqa: E402
from velmaro_package.cache import reuse, storage  # noqa: E402
from velmaro_package.deps import uv  # noqa: E402
from velmaro_package.folder import leaks  # noqa: E402
from velmaro_package.inputs import names  # noqa: E402

HOST_VERSION = f"3.{base.HOST_MINOR}"
# The entry that finds each source's byte code in the packs.
PYC_INDEX = reuse.BYTE_CODE + ", its index"
DOCS = base.SOURCE / "docs" / "packaging.md"
SECTION = "### What each cache key holds"
CHUNK = zip_writer.CHUNK
SITE_PACKAGES = Path("runtime", "Lib", "site-packages")


def documented_fields():
    """{(kind, field)} as the docs' tables give them, kind "*" for every key."""
    lines = DOCS.read_text(encoding="utf-8").split(SECTION, 1)[1].split("\n#", 1)[0].splitlines()
    found = set()
    kind = None
    for line in lines:
        heading = re.search(r"\(`([\w*-]+)`(, [\w ]+)?\):$", line)
        if heading is not None:
            kind = heading.group(1) + (heading.group(2) or "")
        elif line.startswith("| ") and not line.startswith("| Field |") and kind is not None:
            found.add((kind, line.split("|")[1].strip()))
    return found


@contextlib.contextmanager
def umask(mask):
    """The process's umask set to `mask` meanwhile."""
    before = os.umask(mask)
    try:
        yield
    finally:
        os.umask(before)


def stored_names(store, kind):
    return sorted(path.name for path in (store.entries / kind).rglob("*") if path.is_file())


class KeyFields(unittest.TestCase):
    """For each field of each key, two uses the same but for that field: the
    second never finds the first's entry, while the same use twice does."""

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="cache-keys-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.uses = 0

    def fresh(self):
        """A folder of its own for one use."""
        self.uses += 1
        folder = self.scratch / f"use{self.uses}"
        folder.mkdir()
        return folder

    def new_store(self):
        return storage.Store(self.fresh() / "store")

    # The key of one use of each kind, made as packaging makes it; `changed`
    # names the one field that differs from the first use, or is None.

    def every_key(self, changed):
        patches = {"layout": mock.patch.object(storage, "_LAYOUT", "v-other"),
                   "version": mock.patch.object(storage, "__version__", "0.0.0-other")}
        with patches[changed] if changed else contextlib.nullcontext():
            return storage.key(reuse.BLOB, "the same parts")

    def dist_key(self, changed):
        folder = self.fresh()
        embed = make_embed(folder / "python-embed.zip", dll=b"MZ dll B" if changed == "bytes" else b"MZ dll A")
        with umask(0o027 if changed == "umask" else 0o022):
            return reuse.distribution_key(embed)

    def resolved_key(self, changed):
        target = {"platform": ("win32", HOST_VERSION, f"{HOST_VERSION}.0"),
                  "version": ("win_amd64", "3.99", f"{HOST_VERSION}.0"),
                  "full version": ("win_amd64", HOST_VERSION, f"{HOST_VERSION}.9")}.get(
            changed, ("win_amd64", HOST_VERSION, f"{HOST_VERSION}.0"))
        markers = {"sys_platform": "win32", "platform_machine": "ARM64" if changed == "markers" else "AMD64"}
        pins = f"six==1.17.0 \\\n    --hash=sha256:{('1' if changed == 'pins' else '0') * 64}\n"
        built = ("six",) if changed == "built" else ()
        hashes = (f"sha256:{'2' * 64}",) if changed == "hashes" else ()
        # Files of the same place in each use, their bytes alone differing.
        constraints = self.scratch / "uv-build-constraints.txt"
        constraints.write_text("setuptools==70.0\n" if changed == "named file" else "setuptools==69.0\n")
        user = self.scratch / "uv-config" / "uv" / "uv.toml"
        user.parent.mkdir(parents=True, exist_ok=True)
        user.write_text("[pip]\nno-build-isolation = true\n" if changed == "configuration" else "[pip]\n")
        here = self.scratch / "uv-project" / "sub"
        here.mkdir(parents=True, exist_ok=True)
        (here.parent / "pyproject.toml").write_text(
            "[tool.uv.pip]\nno-build-isolation = true\n" if changed == "project" else "[tool.uv.pip]\n")
        environ = {"HOME": "/home/ann", "UV_NO_BUILD_ISOLATION": "1" if changed == "settings" else "0",
                   "UV_BUILD_CONSTRAINT": str(constraints), "XDG_CONFIG_HOME": str(user.parent.parent),
                   "XDG_CONFIG_DIRS": str(self.scratch / "no-system-config")}
        # A --wheels folder of its own for each use, the same wheels in each but for the change.
        wheels = self.fresh()
        made = make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
        if changed == "wheel name":
            made.rename(wheels / "tinydep-1.0-py3-none-win_amd64.whl")
        if changed == "wheel bytes":
            made.unlink()
            make_wheel(wheels, "tinydep", dict(base.TINYDEP_FILES, **{"tinydep/__init__.py": "VALUE = 2\n"}))
        with umask(0o027 if changed == "umask" else 0o022):
            return reuse.resolved_key(target, markers, pins, built, hashes,
                                      "0.0.1-other" if changed == "uv" else "0.14.0", uv.settings(environ, here),
                                      uv.folder_contents(uv.folder_wheels([wheels]), wheels))

    def pyc_store(self, changed):
        """The cache after byte code was made and stored for one module."""
        store = self.new_store()
        folder = store.root.parent / "code"
        folder.mkdir()
        (folder / "mod.py").write_text("X = 2\n" if changed == "source" else "X = 1\n")
        version = "3.99" if changed == "version" else HOST_VERSION
        shown = "other" if changed in ("path", "folders") else "app"
        identity = mock.patch.object(reuse, "compiler_identity", lambda interpreter: "another interpreter\n0d0d")
        with identity if changed == "interpreter" else contextlib.nullcontext():
            left, store_made = reuse.byte_code(store, [(folder, shown, True)], version, sys.executable)
        self.assertEqual(left, [(folder / "mod.py", shown, True)])
        made = folder / "__pycache__" / f"mod.cpython-{version.replace('.', '')}.pyc"
        made.parent.mkdir()
        made.write_bytes(b"byte code of " + (folder / "mod.py").read_bytes())
        store_made()
        store.settle()
        return store

    def pyc_key(self, changed):
        """The keys of the sources that the index holds."""
        store = self.pyc_store(changed)
        names = stored_names(store, reuse.BYTE_CODE)
        self.assertEqual(len(names), 1)
        return sorted(reuse.ByteCodeIndex(store, names[0]).keys())

    def pyc_index_key(self, changed):
        return stored_names(self.pyc_store(changed), reuse.BYTE_CODE)

    def pyc_pack_key(self, changed):
        return stored_names(self.pyc_store(changed), reuse.BYTE_CODE_PACK)

    def check_key(self, changed):
        out = "/srv/packaging/out2" if changed == "paths" else "/srv/packaging/out1"
        # The same texts looked for, compared in one way or the other.
        searched = leaks.needles([leaks.Place("OUT", out)], False)
        return reuse.Verdicts(self.new_store(), searched, changed == "windows").key

    def deflate_key(self, changed):
        store = self.new_store()
        data = b"the same chunk" * 100
        primer = b"other bytes before it" if changed == "primer" else b"the bytes before it"
        patches = {"zlib": mock.patch.object(zlib, "ZLIB_RUNTIME_VERSION", "0.0.0-other"),
                   "level": mock.patch.object(zip_writer, "LEVEL", 9),
                   "window": mock.patch.object(zlib, "MAX_WBITS", 14)}
        with patches[changed] if changed in patches else contextlib.nullcontext():
            chunks = reuse.Deflated(store, Path("/srv/packaging/out/app.zip"))
            entry = chunks.key(primer, data + b"!" if changed == "data" else data, changed == "last")
            chunks.placed(entry, b"deflated", 0)
            chunks.finish()
        return stored_names(store, reuse.DEFLATED)

    def zip_key(self, changed):
        target = Path("/srv/packaging", "other" if changed == "place" else "out", "app.zip")
        patches = {"zlib": mock.patch.object(zlib, "ZLIB_RUNTIME_VERSION", "0.0.0-other"),
                   "level": mock.patch.object(zip_writer, "LEVEL", 9),
                   "window": mock.patch.object(zlib, "MAX_WBITS", 14)}
        with patches[changed] if changed in patches else contextlib.nullcontext():
            return reuse.EarlierZip(self.new_store(), target, "app", {}).key

    def latest_key(self, changed):
        patches = {"zlib": mock.patch.object(zlib, "ZLIB_RUNTIME_VERSION", "0.0.0-other"),
                   "level": mock.patch.object(zip_writer, "LEVEL", 9),
                   "window": mock.patch.object(zlib, "MAX_WBITS", 14)}
        with patches[changed] if changed in patches else contextlib.nullcontext():
            return reuse.EarlierZip.latest_key()

    def placed_key(self, changed):
        store = self.new_store()
        # The same place in each use but one.
        result = self.scratch / ("other" if changed == "place" else "out") / "app"
        shutil.rmtree(result.parent, ignore_errors=True)
        made = store.root.parent / "made"
        made.mkdir()
        (made / "file.txt").write_text("the same bytes\n")
        store.digests.digest(str(made / "file.txt"))
        result.parent.mkdir()
        os.rename(made, result)
        # Recorded once the file system's clock has moved past its last change.
        reuse.Placed.record(store, made, result, names.listing(result), reuse.clock_past(result.parent))
        self.assertEqual(list(reuse.Placed.read(store, result)), [str(result / "file.txt")])
        return stored_names(store, reuse.PLACED)

    def wheel_hash_key(self, changed):
        """The entry that keeps a wheel's sha256, by the wheel's place."""
        store = self.new_store()
        wheels = self.scratch / ("other-wheels" if changed == "place" else "wheels")
        wheels.mkdir(exist_ok=True)
        wheel = wheels / "tinydep-1.0-py3-none-any.whl"
        if not wheel.exists():
            make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
            # Written a while before it is hashed: its hash is kept.
            written = time.time_ns() - 10 * reuse._SETTLED
            os.utime(wheel, ns=(written, written))
        with mock.patch.object(time, "time_ns", lambda: wheel.stat().st_ctime_ns + 10 * reuse._SETTLED):
            reuse.wheel_sha256(store, wheel, uv.wheel_sha256)
        return stored_names(store, reuse.WHEEL_HASH)

    def zip_placed_key(self, changed):
        out = Path("/srv/packaging", "other" if changed == "place" else "out")
        return reuse.EarlierZip.placed_key(str(out / "app.zip"))

    def result_place_key(self, changed):
        out = Path("/srv/packaging", "other" if changed == "place" else "out")
        return reuse.WholeResult(self.new_store(), out / "app", out / "app.zip").entry

    def result_key(self, changed):
        """The key of all a result is made of, from a folder laid out as the
        run lays it out."""
        folder = self.fresh() / "app"
        (folder / "app").mkdir(parents=True)
        (folder / "launcher.exe").write_bytes(b"MZ another launcher" if changed == "bytes" else b"MZ launcher")
        main = folder / "app" / ("other.py" if changed == "path" else "__main__.py")
        main.write_text("print('the app')\n")
        main.chmod(0o755 if changed == "mode" else 0o644)
        out = "/srv/packaging/out2" if changed == "paths" else "/srv/packaging/out1"
        searched = reuse.significant(leaks.needles([leaks.Place("OUT", out)], changed == "windows"))
        patches = {"zlib": mock.patch.object(zlib, "ZLIB_RUNTIME_VERSION", "0.0.0-other"),
                   "level": mock.patch.object(zip_writer, "LEVEL", 9),
                   "window": mock.patch.object(zlib, "MAX_WBITS", 14)}
        with patches[changed] if changed in patches else contextlib.nullcontext():
            return reuse.result_key(
                reuse.tree_digest(folder, storage.Digests()), "f" * 64 if changed == "dependencies" else "e" * 64,
                ("3.99" if changed == "version" else HOST_VERSION,
                 "another interpreter" if changed == "interpreter" else "this interpreter"),
                "the plan, --allow-origin https://example.org" if changed == "plan" else "the plan", searched,
                changed == "windows", "other" if changed == "root" else "app",
                (2023, 11, 14, 22, 13, 20) if changed == "time" else (1980, 1, 1, 0, 0, 0))

    def unit_key(self, changed):
        """The record of a result's dependencies' folder: its entry, and what
        the folder is made of, which a run must find the same to take it."""
        place = Path("/srv/packaging", "other" if changed == "place" else "out", "app")
        compiler = ("3.99" if changed == "version" else HOST_VERSION,
                    "another interpreter" if changed == "interpreter" else "this interpreter")
        folder = reuse.DependencyFolder(self.new_store(), place, compiler)
        umask = os.umask(0o027 if changed == "umask" else 0o022)
        try:
            folder.key_of("f" * 64 if changed == "dependencies" else "e" * 64)
        finally:
            os.umask(umask)
        return folder.entry, folder.made_of

    def unit_verdict(self, changed):
        """Whether a folder taken over whole, found clean with the first use's
        path check, is clean as a whole for this use's."""
        folder = reuse.DependencyFolder(self.new_store(), Path("/srv/packaging/out/app"),
                                        (HOST_VERSION, "this interpreter"))
        folder.taken = True
        folder.checked = bytes.fromhex(self.check_key(None))
        return folder.clean_for(self.check_key(changed))

    def blob_key(self, changed):
        """The entries of a stored folder's files: a large file's own, and
        the pack of its small files."""
        store = self.new_store()
        folder = store.root.parent / "stored"
        folder.mkdir()
        (folder / "small.txt").write_text("the small bytes\n")
        (folder / "large.bin").write_bytes((b"other" if changed == "bytes" else b"the") + bytes(reuse.PACKED))
        kind = reuse.BYTE_CODE if changed == "kind" else reuse.DEPENDENCIES
        reuse.save_tree(store, kind, ("f" if changed == "entry" else "e") * 64, folder)
        return stored_names(store, reuse.BLOB)

    def test_each_documented_field_keeps_two_uses_apart(self):
        laid_out = "each file laid out before the dependencies: its path, mode and bytes"
        # (kind, the field as the docs name it, the use's key, what the second use changes)
        rows = [
            ("*", "the layout of the entries", self.every_key, "layout"),
            ("*", "the command's version", self.every_key, "version"),
            (reuse.DISTRIBUTION, "the zip's bytes", self.dist_key, "bytes"),
            (reuse.DISTRIBUTION, "the umask", self.dist_key, "umask"),
            (reuse.DEPENDENCIES, "the target platform", self.resolved_key, "platform"),
            (reuse.DEPENDENCIES, "the target version", self.resolved_key, "version"),
            (reuse.DEPENDENCIES, "the target's full version", self.resolved_key, "full version"),
            (reuse.DEPENDENCIES, "the target's markers", self.resolved_key, "markers"),
            (reuse.DEPENDENCIES, "the resolved pins with their files' hashes", self.resolved_key, "pins"),
            (reuse.DEPENDENCIES, "the projects built from source", self.resolved_key, "built"),
            (reuse.DEPENDENCIES, "the hashes the requirements file gives", self.resolved_key, "hashes"),
            (reuse.DEPENDENCIES, "uv's version", self.resolved_key, "uv"),
            (reuse.DEPENDENCIES, "uv's settings from the environment (`UV_*`)", self.resolved_key, "settings"),
            (reuse.DEPENDENCIES, "the files that uv's settings name", self.resolved_key, "named file"),
            (reuse.DEPENDENCIES, "uv's configuration files", self.resolved_key, "configuration"),
            (reuse.DEPENDENCIES, "the project's configuration from the current folder up", self.resolved_key,
             "project"),
            (reuse.DEPENDENCIES, "each wheel of `--wheels` (its file name and hash)", self.resolved_key, "wheel name"),
            (reuse.DEPENDENCIES, "each wheel of `--wheels` (its file name and hash)", self.resolved_key, "wheel bytes"),
            (reuse.DEPENDENCIES, "the umask", self.resolved_key, "umask"),
            (reuse.BYTE_CODE, "the source's bytes", self.pyc_key, "source"),
            (reuse.BYTE_CODE, "the source's path in the folder", self.pyc_key, "path"),
            (reuse.BYTE_CODE, "the target version", self.pyc_key, "version"),
            (reuse.BYTE_CODE, "the compiling interpreter", self.pyc_key, "interpreter"),
            (PYC_INDEX, "the target version", self.pyc_index_key, "version"),
            (PYC_INDEX, "the compiling interpreter", self.pyc_index_key, "interpreter"),
            (PYC_INDEX, "the folders compiled, as the byte code names them", self.pyc_index_key, "folders"),
            (reuse.BYTE_CODE_PACK, "the bytes it holds", self.pyc_pack_key, "source"),
            (reuse.VERDICT, "the paths looked for", self.check_key, "paths"),
            (reuse.VERDICT, "how names compare", self.check_key, "windows"),
            (reuse.DEFLATED, "the chunk's bytes", self.deflate_key, "data"),
            (reuse.DEFLATED, "the bytes before it", self.deflate_key, "primer"),
            (reuse.DEFLATED, "whether it ends its file", self.deflate_key, "last"),
            (reuse.DEFLATED, "zlib's version", self.deflate_key, "zlib"),
            (reuse.DEFLATED, "deflate's level", self.deflate_key, "level"),
            (reuse.DEFLATED, "deflate's window", self.deflate_key, "window"),
            (reuse.ZIP_INDEX, "the zip's place", self.zip_key, "place"),
            (reuse.ZIP_INDEX, "zlib's version", self.zip_key, "zlib"),
            (reuse.ZIP_INDEX, "deflate's level", self.zip_key, "level"),
            (reuse.ZIP_INDEX, "deflate's window", self.zip_key, "window"),
            (reuse.LATEST, "zlib's version", self.latest_key, "zlib"),
            (reuse.LATEST, "deflate's level", self.latest_key, "level"),
            (reuse.LATEST, "deflate's window", self.latest_key, "window"),
            (reuse.PLACED, "the result's place", self.placed_key, "place"),
            (reuse.WHEEL_HASH, "the wheel's place", self.wheel_hash_key, "place"),
            (reuse.ZIP_PLACED, "the zip's place", self.zip_placed_key, "place"),
            (reuse.RESULT, "the result's place", self.result_place_key, "place"),
            (reuse.RESULT, laid_out, self.result_key, "bytes"),
            (reuse.RESULT, laid_out, self.result_key, "mode"),
            (reuse.RESULT, laid_out, self.result_key, "path"),
            (reuse.RESULT, "the installed dependencies' key", self.result_key, "dependencies"),
            (reuse.RESULT, "the target version", self.result_key, "version"),
            (reuse.RESULT, "the compiling interpreter", self.result_key, "interpreter"),
            (reuse.RESULT, "the app's plan and the options", self.result_key, "plan"),
            (reuse.RESULT, "the paths looked for", self.result_key, "paths"),
            (reuse.RESULT, "how names compare", self.result_key, "windows"),
            (reuse.RESULT, "the zip's top folder", self.result_key, "root"),
            (reuse.RESULT, "the entries' time", self.result_key, "time"),
            (reuse.RESULT, "zlib's version", self.result_key, "zlib"),
            (reuse.RESULT, "deflate's level", self.result_key, "level"),
            (reuse.RESULT, "deflate's window", self.result_key, "window"),
            (reuse.UNIT, "the result's place", self.unit_key, "place"),
            (reuse.UNIT, "the installed dependencies' key", self.unit_key, "dependencies"),
            (reuse.UNIT, "the target version", self.unit_key, "version"),
            (reuse.UNIT, "the compiling interpreter", self.unit_key, "interpreter"),
            (reuse.UNIT, "the umask", self.unit_key, "umask"),
            (reuse.UNIT + ", its verdict", "the paths looked for", self.unit_verdict, "paths"),
            (reuse.UNIT + ", its verdict", "how names compare", self.unit_verdict, "windows"),
            (reuse.BLOB, "a large file's bytes", self.blob_key, "bytes"),
            (reuse.BLOB, "the stored folder's kind", self.blob_key, "kind"),
            (reuse.BLOB, "the stored folder's key", self.blob_key, "entry"),
        ]
        self.assertEqual({(kind, field) for kind, field, _, _ in rows}, documented_fields(),
                         f"the fields tested are not those that {DOCS.name} states")
        for kind, field, key_of, changed in rows:
            with self.subTest(kind=kind, field=field, changed=changed):
                first = key_of(None)
                self.assertTrue(first, "no entry was keyed")
                self.assertEqual(key_of(None), first, "the same use twice does not share its entry")
                self.assertNotEqual(key_of(changed), first, f"{field} is not in the key")


    def test_uv_settings_that_cannot_change_the_install(self):
        """uv's settings that the install is made deaf to are neither keyed
        nor given to uv; a pyproject.toml without [tool.uv] is not keyed."""
        here = self.fresh()
        plain = uv.settings({"HOME": "/home/ann"}, here)
        for name, value in (("UV_COMPILE_BYTECODE", "1"), ("UV_LINK_MODE", "symlink"),
                            ("UV_NO_INSTALLER_METADATA", "1"), ("UV_WORKING_DIRECTORY", str(here))):
            with self.subTest(name):
                self.assertEqual(uv.settings({"HOME": "/home/ann", name: value}, here), plain)
                with mock.patch.dict(os.environ, {name: value}):
                    self.assertNotIn(name, uv.environment())
        (here / "pyproject.toml").write_text("[project]\nname = 'app'\n")
        self.assertEqual(uv.settings({"HOME": "/home/ann"}, here), plain)
        (here / "pyproject.toml").write_text("[project]\nname = 'app'\n[tool.uv]\n")
        self.assertNotEqual(uv.settings({"HOME": "/home/ann"}, here), plain)

class Gaps(CacheTest):
    """Runs that a key short of one field would get wrong."""

    def test_a_change_at_the_end_of_a_chunk(self):
        """The next chunk is the same, but deflate looked back into the change."""
        big = self.app / "big.txt"
        self.assertGreater(big.stat().st_size, 2 * CHUNK)
        self.assertMade(self.package())
        for at, seed in ((CHUNK, 2), (2 * CHUNK, 3)):
            with self.subTest(chunk_ends_at=at):
                data = bytearray(big.read_bytes())
                data[at - 4096:at] = text(4096, seed)
                big.write_bytes(data)
                result = self.package()
                self.assertSameAsCold(result)
                with zipfile.ZipFile(result.out / "app.zip") as made:
                    self.assertIsNone(made.testzip())
                done, total = reused(result)["zip chunks"]
                self.assertLess(done, total)
                self.assertGreater(done, 0)

    def test_a_second_out_is_looked_for(self):
        """A file clean for one OUT names the next: refused, as a cold run refuses it."""
        first, second = self.scratch / "first", self.scratch / "second"
        (self.app / "notes.txt").write_text(f"made in {second}\n")
        self.assertMade(self.package(out=first))
        second.mkdir()
        (second / "kept.txt").write_text("kept")
        before = snapshot(second)
        for cached in (True, False):
            with self.subTest(cached=cached):
                result = self.package(out=second, cached=cached)
                self.assertEqual((result.returncode, result.stdout), (1, ""), result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(f"app/notes.txt holds {second}, the path of --out on this machine", result.stderr)
                self.assertEqual(snapshot(second), before)

    def test_a_stored_folder_short_of_a_file(self):
        """Each stored file's entry removed in turn, as the bound can leave a
        folder: the folder is made again, never shipped without it."""
        wheels = self.scratch / "wheels"
        wheels.mkdir()
        make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
        args = ("--wheels", str(wheels))
        self.assertMade(self.package(*args))
        cold = self.cold(*args)
        for kind in (reuse.DISTRIBUTION, reuse.DEPENDENCIES):
            self.assertTrue(self.entries(kind), f"no folder stored as {kind}")
        stored = self.entries(reuse.BLOB)
        for path in stored:
            with self.subTest(path.name):
                self.assertTrue(path.is_file(), "not stored again")
                path.unlink()
                result = self.package(*args)
                self.assertSameResult(result, cold)

    def test_distributions_of_one_name(self):
        """Two distributions of the same file name, size and time, with other
        files: each run gets its own."""
        made = []
        for folder, dll in (("a", b"MZ dll A"), ("b", b"MZ dll B")):
            (self.scratch / folder).mkdir()
            made.append((make_embed(self.scratch / folder / "python-embed.zip", dll=dll), dll))
        self.assertEqual(made[0][0].stat().st_size, made[1][0].stat().st_size)
        for path, _ in made:
            os.utime(path, (1700000000, 1700000000))
        for path, dll in made + made:
            with self.subTest(python=str(path)):
                result = self.package(python=path)
                self.assertSameAsCold(result, python=path)
                runtime = result.out / "app" / "runtime"
                self.assertEqual((runtime / f"python3{base.HOST_MINOR}.dll").read_bytes(), dll)

    def test_a_nested_requirements_file_edited(self):
        """What a requirements file names is read again after it changed."""
        wheels = self.scratch / "wheels"
        wheels.mkdir()
        make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
        make_wheel(wheels, "tinydep", {"tinydep/__init__.py": "VALUE = 2\n"}, version="2.0")
        make_wheel(wheels, "extradep", {"extradep/__init__.py": "X = 1\n"})
        # (the line that names the nested file, its name, its text, then its text edited)
        cases = [
            ("-r base.txt", "base.txt", "tinydep==1.0\n", "extradep==1.0\n"),
            ("-c pins.txt\ntinydep", "pins.txt", "tinydep==1.0\n", "tinydep==2.0\n"),
        ]
        for line, name, before, after in cases:
            with self.subTest(line):
                folder = self.scratch / "requirements" / name.partition(".")[0]
                folder.mkdir(parents=True)
                (folder / "requirements.txt").write_text(line + "\n")
                nested = folder / name
                nested.write_text(before)
                args = ("--wheels", str(wheels), "--requirements", str(folder / "requirements.txt"))
                first = self.package(*args)
                self.assertMade(first)
                nested.write_text(after)
                result = self.package(*args)
                self.assertSameAsCold(result, *args)
                self.assertNotEqual(snapshot(result.out / "app" / SITE_PACKAGES),
                                    snapshot(first.out / "app" / SITE_PACKAGES))

    def test_an_installer_setting_from_the_environment(self):
        """On the --wheels path, a setting that uv reads from the
        environment or a configuration file, and that changes what it
        installs, gives the cold run's result, never the first's; pip's
        settings, which nothing reads there any more, change nothing."""
        wheels = self.scratch / "wheels"
        wheels.mkdir()
        make_wheel(wheels, "tinydep", base.TINYDEP_FILES)
        make_wheel(wheels, "tinydep", {"tinydep/__init__.py": "VALUE = 'pre'\n"}, version="2.0rc1")
        make_wheel(wheels, "toplevel", {"toplevel/__init__.py": "import tinydep\n"}, requires=("tinydep",))
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("toplevel\n")
        args = ("--wheels", str(wheels), "--requirements", str(requirements))
        settings = self.scratch / "settings"
        links = settings / "links"
        links.mkdir(parents=True)
        user_config = settings / "uv" / "uv.toml"
        user_config.parent.mkdir()
        pins, config = settings / "pins.txt", settings / "config.toml"

        def writes(path, text):
            return lambda: path.write_text(text)

        def newer_wheel():
            make_wheel(links, "tinydep", {"tinydep/__init__.py": "VALUE = 3\n"}, version="3.0")

        def nothing():
            pass

        # (what differs, the environment of both runs, what is made before
        # the first run, then before the second, the second run's own
        # settings, the dist-info folder that the difference brings, or
        # None when it changes nothing)
        cases = [
            ("UV_PRERELEASE", {}, nothing, nothing, {"UV_PRERELEASE": "allow"}, "tinydep-2.0rc1.dist-info"),
            ("the file UV_CONSTRAINT names", {"UV_CONSTRAINT": str(pins)}, writes(pins, "tinydep==1.0\n"),
             writes(pins, "tinydep==2.0rc1\n"), {}, "tinydep-2.0rc1.dist-info"),
            ("the file UV_CONFIG_FILE names", {"UV_CONFIG_FILE": str(config)}, writes(config, "[pip]\n"),
             writes(config, '[pip]\nprerelease = "allow"\n'), {}, "tinydep-2.0rc1.dist-info"),
            ("uv's own configuration file", {"XDG_CONFIG_HOME": str(settings)}, writes(user_config, "[pip]\n"),
             writes(user_config, '[pip]\nprerelease = "allow"\n'), {}, "tinydep-2.0rc1.dist-info"),
            ("PIP_NO_DEPS", {}, nothing, nothing, {"PIP_NO_DEPS": "1"}, None),
            ("PIP_FIND_LINKS", {}, nothing, newer_wheel, {"PIP_FIND_LINKS": str(links)}, None),
        ]
        for what, both, before, after, second, differs in cases:
            with self.subTest(what):
                before()
                without = self.package(*args, env=both)
                self.assertMade(without)
                after()
                env = dict(both, **second)
                result = self.package(*args, env=env)
                self.assertSameAsCold(result, *args, env=env)
                # The --wheels path: uv resolves offline from the folder at each run.
                self.assertIn("uv: resolved the dependencies", "".join(result.progress))
                installed = [sorted(os.listdir(run.out / "app" / SITE_PACKAGES)) for run in (without, result)]
                self.assertIn("tinydep-1.0.dist-info", installed[0])
                if differs is None:
                    self.assertSameResult(result, without)
                    self.assertNotIn("uv: installed", "".join(result.progress))
                else:
                    self.assertIn(differs, installed[1])
                # As it was, the run without it still gets its own.
                for path in [*links.iterdir(), pins, config, user_config]:
                    path.unlink(missing_ok=True)
                before()
                self.assertSameResult(self.package(*args, env=both), without)

    def test_an_installer_setting_on_the_index_path(self):
        """uv's settings from the environment and its configuration files,
        on the index path: one that changes what is resolved gives the cold
        run's result, never the first's; one that the install is made deaf
        to gives the cold run's either way, the first's too."""
        need_index()
        requirements = self.scratch / "requirements.txt"
        # six 1.17.0 came out in December 2024, 1.16.0 in May 2021.
        requirements.write_text("six>=1.16.0,<=1.17.0\n")
        args = ("--requirements", str(requirements))
        settings = self.scratch / "settings"
        user_config = settings / "uv" / "uv.toml"
        user_config.parent.mkdir(parents=True)
        config, pins, project = settings / "config.toml", settings / "pins.txt", self.scratch / "project"
        project.mkdir()
        older = '[pip]\nexclude-newer = "2024-06-01T00:00:00Z"\n'
        deaf = '[pip]\ncompile-bytecode = true\nlink-mode = "symlink"\n'

        def writes(path, text):
            return lambda: path.write_text(text)

        def nothing():
            pass

        # (what differs, the environment of both runs, what is made before
        # the first run, then before the second, the second run's own
        # settings, whether it changes the result)
        cases = [
            ("UV_EXCLUDE_NEWER", {}, nothing, nothing, {"UV_EXCLUDE_NEWER": "2024-06-01T00:00:00Z"}, True),
            ("the file UV_CONFIG_FILE names", {"UV_CONFIG_FILE": str(config)}, writes(config, "[pip]\n"),
             writes(config, older), {}, True),
            ("the file UV_CONSTRAINT names", {"UV_CONSTRAINT": str(pins)}, writes(pins, "six\n"),
             writes(pins, "six==1.16.0\n"), {}, True),
            ("UV_NO_BINARY, where the command chooses wheels itself", {}, nothing, nothing,
             {"UV_NO_BINARY": "1"}, False),
            ("uv's own configuration file", {"XDG_CONFIG_HOME": str(settings)}, writes(user_config, "[pip]\n"),
             writes(user_config, older), {}, True),
            ("a pyproject.toml with [tool.uv] in the current folder", {}, writes(project / "pyproject.toml",
             "[tool.uv.pip]\n"), writes(project / "pyproject.toml", "[tool.uv.pip]\n" + older[len("[pip]\n"):]),
             {}, True),
            ("UV_COMPILE_BYTECODE", {}, nothing, nothing, {"UV_COMPILE_BYTECODE": "1"}, False),
            ("UV_LINK_MODE", {}, nothing, nothing, {"UV_LINK_MODE": "symlink"}, False),
            ("UV_NO_INSTALLER_METADATA", {}, nothing, nothing, {"UV_NO_INSTALLER_METADATA": "1"}, False),
            ("compile-bytecode and link-mode in uv's own configuration file", {"XDG_CONFIG_HOME": str(settings)},
             writes(user_config, "[pip]\n"), writes(user_config, deaf), {}, False),
        ]
        for what, both, before, after, second, changes in cases:
            with self.subTest(what):
                both = dict(base.uv_environment(), **both)
                before()
                without = self.package(*args, env=both, cwd=project)
                self.assertMade(without)
                self.assertIn("uv: resolved the dependencies", "".join(without.progress))
                after()
                env = dict(both, **second)
                result = self.package(*args, env=env, cwd=project)
                self.assertSameAsCold(result, *args, env=env, cwd=project)
                installed = [sorted(os.listdir(run.out / "app" / SITE_PACKAGES)) for run in (without, result)]
                self.assertIn("six-1.17.0.dist-info", installed[0])
                if changes:
                    self.assertIn("six-1.16.0.dist-info", installed[1])
                else:
                    self.assertSameResult(result, without)
                if second and not changes:
                    # Not keyed, as it cannot change the result: the first's entry is taken.
                    self.assertNotIn("uv: installed", "".join(result.progress))
                # As it was, the run without it still gets its own.
                for path in [config, pins, user_config, project / "pyproject.toml"]:
                    path.unlink(missing_ok=True)
                before()
                self.assertSameResult(self.package(*args, env=both, cwd=project), without)


def main():
    unittest.main(argv=base.options(), verbosity=2)


if __name__ == "__main__":
    main()
