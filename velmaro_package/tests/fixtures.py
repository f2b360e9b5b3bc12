"""The packaging tests' fixtures, for every test file of the packaging
command: the options, stand-in embeddable distributions and hand-made
wheels, the corpus's targets, whether the package index can be reached, a
packaging run and its checks (PackageTest), the marker table packaged for
another Python (TargetTest), apps served through the native launcher
(ServedTest) from Debian's packages made into wheels, the modules' refusals
told apart by their messages (ScratchTest), runs that share a cache and
their checks against a cold run (CacheTest), a loopback HTTP server,
throwaway signing certificates, and Debian's real wheels with the fixture
application they run.

Importing it puts the checkout on sys.path, so that velmaro_package (and the
end-to-end tests' private_network) can be imported after it.
"""
import argparse
import base64
import calendar
import email.parser
import hashlib
import http.server
import os
import re
import shutil
import signal
import socket
import site
import stat
import struct
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import unittest
import urllib.request
import zipfile
from unittest import mock
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SOURCE), str(SOURCE / "tests" / "e2e")]

import oracle  # noqa: E402
import private_network  # noqa: E402
from velmaro_package import batches, messages  # noqa: E402
from velmaro_package.cache import storage  # noqa: E402
from velmaro_package.errors import PackageError  # noqa: E402

SCRIPT = SOURCE / "scripts" / "package"
DEMO = SOURCE / "examples" / "app"
TIMEOUT = 300
HOST_MINOR = sys.version_info[1]
OTHER_MINOR = 8 if HOST_MINOR != 8 else 9
DEFAULT_PTH = (b"python3{minor}.zip\r\n.\r\n\r\n# Uncomment to run site.main() automatically\r\n#import site\r\n")
STARTING = "Velmaro启动中… 浏览器会自动打开 http://127.0.0.1:48132\n"
STOP_HINT = "关闭此窗口或按 Ctrl+C 停止服务。\n"
WHEEL_FOLDER = Path("/usr/share/python-wheels")
WHEEL_PACKAGES = "python3-pip-whl and python3-setuptools-whl"
URL = "http://127.0.0.1:48132/"
# uv as scripts/install-uv installs it for the tests: the newest of the range
# that pyproject.toml declares, and the lowest; its cache under build/.
UV_VERSIONS = ("0.14.0", "0.13.15")
UV_FOLDERS = SOURCE / "build" / "uv"
UV_WHEELS = SOURCE / "build" / "uv-wheels"
UV_CACHE = SOURCE / "build" / "uv-cache"


def uv_environment(version=UV_VERSIONS[0]):
    """The environment in which the command finds uv `version`, as if it
    were installed for its Python, with uv's cache under build/."""
    folder = UV_FOLDERS / version
    if not (folder / "bin" / "uv").is_file():
        raise AssertionError(f"uv {version} is not installed in {folder}: run scripts/install-uv")
    return {"PYTHONPATH": str(folder), "UV_CACHE_DIR": str(UV_CACHE)}


# The package index, asked once whether it can be reached.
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


OPTIONS = argparse.Namespace(launcher=None, child=None)  # set by options()
# The launcher.exe that PackageTest packages; a stand-in file when None.
PACKAGED_LAUNCHER = None


def options(native_launcher=False):
    """Reads the packaging tests' own options into OPTIONS, made absolute,
    and returns the rest, for unittest. --launcher is the launcher.exe that
    PackageTest packages, or with `native_launcher` the native launcher that
    the file's own tests start, while a stand-in launcher.exe is packaged."""
    global OPTIONS, PACKAGED_LAUNCHER
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", help="launcher.exe (or the native launcher); a stand-in file when not given")
    parser.add_argument("--child", help="the Windows test child, the stand-in python.exe")
    OPTIONS, rest = parser.parse_known_args()
    for name in ("launcher", "child"):
        if getattr(OPTIONS, name):
            setattr(OPTIONS, name, os.path.abspath(getattr(OPTIONS, name)))
    PACKAGED_LAUNCHER = None if native_launcher else OPTIONS.launcher
    return [sys.argv[0], *rest]


def enter_private_network():
    """Serves the launcher's fixed port in a network namespace of this
    process's own where the system allows one, or says why not."""
    if not private_network.enter():
        print(private_network.NOTE, file=sys.stderr)


# Stand-in distributions and wheels.

# IMAGE_FILE_MACHINE_* values.
AMD64, I386, ARM64 = 0x8664, 0x014C, 0xAA64


# The corpus of real apps, each a requirements file whose first line names
# its targets, and the stand-in distributions made for them.
CORPUS = Path(__file__).resolve().parent / "corpus"
MACHINES = {"win_amd64": AMD64, "win32": I386, "win_arm64": ARM64}
EMBED_NAMES = {"win_amd64": "amd64", "win32": "win32", "win_arm64": "arm64"}


def corpus_targets(path):
    """The targets a corpus file names on its first line, and whether CI runs it."""
    first = path.read_text().splitlines()[0]
    targets = first.split("targets:", 1)[1].split(";")[0].split()
    return [oracle.Target(*target.split("-")) for target in targets], first.rstrip().endswith("; ci")


def with_machine(image, machine):
    """A copy of a PE image with its file header's Machine field changed."""
    image = bytearray(image)
    struct.pack_into("<H", image, struct.unpack_from("<I", image, 0x3C)[0] + 4, machine)
    return bytes(image)


# The smallest python.exe stand-in the architecture is read from: the DOS
# header, pointing to the PE signature and file header of an AMD64 image.
STAND_IN_EXE = with_machine(b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40) + b"PE\0\0" + b"\0" * 20, AMD64)


def make_embed(path, minor=HOST_MINOR, interpreter=STAND_IN_EXE, pth_text=None, extra=(), leave_out=(), dll=b"MZ dll"):
    """A stand-in embeddable distribution zip: python.exe, python3XY._pth,
    python3XY.zip, python3XY.dll, python3.dll."""
    entries = {
        "python.exe": interpreter,
        f"python3{minor}._pth": DEFAULT_PTH.replace(b"{minor}", str(minor).encode()) if pth_text is None
        else pth_text,
        f"python3{minor}.zip": b"PK\x05\x06" + b"\0" * 18,
        f"python3{minor}.dll": dll,
        "python3.dll": b"MZ dll",
        "LICENSE.txt": b"license",
    }
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in entries.items():
            if name not in leave_out:
                archive.writestr(name, data)
        for info, data in extra:
            archive.writestr(info, data)
    return path


def record_hash(data):
    """A file's hash as a wheel's RECORD gives it."""
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def write_wheel(wheel, contents):
    """The wheel file `wheel` holding `contents` ({path: bytes}, among them
    the .dist-info's METADATA and WHEEL), with the RECORD that lists them."""
    dist_info = next(path.split("/")[0] for path in contents if path.endswith(".dist-info/METADATA"))
    contents = dict(contents)
    record = [f"{path},{record_hash(data)},{len(data)}" for path, data in contents.items()]
    record.append(f"{dist_info}/RECORD,,")
    contents[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(wheel, "w") as archive:
        for path, data in contents.items():
            # Dated as a fixed time, so that the same contents make the same wheel whenever it is made.
            info = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            info.external_attr = 0o600 << 16  # as writestr gives a name
            archive.writestr(info, data)
    return Path(wheel)


def make_wheel(folder, name, files, tag="py3-none-any", version="1.0", requires=(), extras=()):
    """A wheel built by hand: the files ({path: text}), METADATA (with
    Requires-Dist and Provides-Extra lines), WHEEL and RECORD."""
    dist_info = f"{name}-{version}.dist-info"
    contents = dict(files)
    contents[f"{dist_info}/METADATA"] = (f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                                         + "".join(f"Provides-Extra: {extra}\n" for extra in extras)
                                         + "".join(f"Requires-Dist: {line}\n" for line in requires))
    contents[f"{dist_info}/WHEEL"] = f"Wheel-Version: 1.0\nGenerator: hand\nRoot-Is-Purelib: true\nTag: {tag}\n"
    return write_wheel(Path(folder) / f"{name}-{version}-{tag}.whl",
                       {path: text.encode("utf-8") for path, text in contents.items()})


TINYDEP_FILES = {
    "tinydep/__init__.py": "VALUE = 'from tinydep'\nKINDS = {'a', 'b', 'c', 'd'}\n",
    "tinydep.pth": "tinydep_extra\n",
    "tinydep_extra/extra_module.py": "EXTRA = True\n",
}


def with_processes(test):
    """Work on small files handed to processes while the test runs, however
    few the files; the test fails unless each use started them."""
    started = []
    pool = batches.processes

    def starting(workers, items):
        started.append(pool(workers, items))
        return started[-1]

    test.addCleanup(lambda: test.assertTrue(started and all(started), "no processes were started"))
    return mock.patch.multiple(batches, PROCESSES_FROM=0, processes=starting)


def snapshot(folder):
    """Everything under a folder: paths with their bytes, or a mark for folders, links and special files."""
    result = {}
    for current, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = Path(current, name)
            key = str(path.relative_to(folder))
            if path.is_symlink():
                result[key] = ("link", os.readlink(path))
            elif path.is_dir():
                result[key] = "folder"
            elif not path.is_file():
                result[key] = "special"  # a pipe, whose reading would wait for a writer
            else:
                result[key] = path.read_bytes()
    return result


def pyc_flags(path):
    """The flags word of a .pyc header: 3 is a checked hash."""
    return struct.unpack_from("<I", Path(path).read_bytes(), 4)[0]


# The line that each long step leaves on standard error when it is not a terminal.
PROGRESS_LINE = re.compile(r"^(?:pip|uv|compiling|checking|zipping|cache): .*\n", re.MULTILINE)


def without_progress(result):
    """The run with its progress lines taken out of stderr, into `progress`."""
    result.progress = [match.group(0) for match in PROGRESS_LINE.finditer(result.stderr)]
    result.stderr = PROGRESS_LINE.sub("", result.stderr)
    return result


def python_of_version(minor):
    """The real path of a working python3.MINOR: on PATH, else among
    pyenv's versions (whose shim on PATH fails for a version not enabled)."""
    candidates = [shutil.which(f"python3.{minor}")]
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True) if shutil.which("pyenv") else None
    if root is not None and root.returncode == 0:
        candidates += sorted(Path(root.stdout.strip(), "versions").glob(f"3.{minor}.*/bin/python3.{minor}"))
    for candidate in filter(None, candidates):
        probe = subprocess.run([str(candidate), "-c", "import sys; print(sys.executable, *sys.version_info[:2])"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
        words = probe.stdout.split()
        if probe.returncode == 0 and words[1:] == ["3", str(minor)]:
            return os.path.realpath(words[0])
    return None


class PackageTest(unittest.TestCase):
    # The Python that runs the command, and so its pip.
    interpreter = sys.executable

    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="package-test-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.wheels = self.scratch / "wheels"
        self.wheels.mkdir()
        make_wheel(self.wheels, "tinydep", TINYDEP_FILES)
        self.embed = make_embed(self.scratch / "embed.zip")

        self.launcher_file = PACKAGED_LAUNCHER
        if not self.launcher_file:
            self.launcher_file = self.scratch / "launcher.exe"
            self.launcher_file.write_bytes(b"MZ stand-in launcher")

    def launcher(self):
        return self.launcher_file

    def cache_home(self):
        """A cache of each test's own, outside the files a test compares:
        what one test made, another does not reuse."""
        if getattr(self, "own_cache", None) is None:
            self.own_cache = Path(tempfile.mkdtemp(prefix="package-cache-"))
            self.addCleanup(shutil.rmtree, self.own_cache, ignore_errors=True)
        return self.own_cache

    def package(self, *args, python=None, app=DEMO, out=None, launcher=True, env=None, cwd=None):
        command = [self.interpreter, str(SCRIPT)]
        if python is not False:
            command += ["--python", str(python or self.embed)]
        if app is not None:
            command += ["--app", str(app)]
        command += ["--out", str(out or self.scratch / "out")]
        if launcher:
            command += ["--launcher", str(self.launcher())]
        environment = dict(os.environ)
        environment.pop("SOURCE_DATE_EPOCH", None)
        environment["XDG_CACHE_HOME"] = str(self.cache_home())
        environment.update(uv_environment())
        environment.update(env or {})
        return without_progress(subprocess.run(command + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                                               text=True, env=environment, timeout=TIMEOUT, cwd=cwd))

    def assertEachRefused(self, cases, out):
        """Each case, (what, --app, arguments, the line), is refused in that
        one line, with OUT (a file in it) as it was."""
        out.mkdir()
        (out / "kept.txt").write_text("kept")
        before = snapshot(out)
        for what, app, args, line in cases:
            with self.subTest(what):
                result = self.package(*args, app=app, out=out)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", f"package: {line}\n"))
                self.assertEqual(snapshot(out), before)

    def assertPackaged(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("made "), result.stdout)
        self.assertEqual(result.stdout.count("\n"), 1, result.stdout)


def pure(name, requires=(), extras=()):
    """A pure wheel of one module that tells its name."""
    return name, {f"{name}/__init__.py": f"NAME = {name!r}\n"}, requires, extras


class TargetTest(PackageTest):
    """Packaging for a distribution of another Python than the one that
    runs the command, from hand-made wheels, and the table of markers
    judged for it."""

    # A distribution of another version than this Python's, so that
    # python_version cannot come from the Python that runs pip.
    MINOR = 12 if HOST_MINOR != 12 else 13

    def site_packages(self, out, name="app"):
        return out / name / "runtime" / "Lib" / "site-packages"

    def installed(self, out, name="app"):
        return sorted(p.name for p in self.site_packages(out, name).iterdir() if not p.name.endswith(".dist-info"))

    def wheel_folder(self, name, wheels):
        folder = self.scratch / name
        folder.mkdir()
        for wheel_name, files, requires, extras in wheels:
            make_wheel(folder, wheel_name, files, requires=requires, extras=extras)
        return folder

    # Requires-Dist lines of one wheel: each marker true or false on the
    # distribution's Windows interpreter (AMD64, Python 3.MINOR.4).
    REQUIRES_DIST = [
        ('sys_platform == "win32"', True),
        ('sys_platform != "win32"', False),
        ('sys_platform == "linux"', False),
        ('os_name == "nt"', True),
        ('os_name == "posix"', False),
        ('platform_system == "Windows"', True),
        ('platform_system == "Linux"', False),
        ('platform_machine == "AMD64"', True),
        ('platform_machine == "x86_64"', False),
        ('platform_machine == "x86"', False),
        ('implementation_name == "cpython"', True),
        ('python_version == "3.{minor}"', True),
        ('python_version == "3.{host}"', False),
        ('python_version < "3.{minor}"', False),
        ('python_full_version == "3.{minor}.4"', True),
        ('python_full_version < "3.{minor}.4"', False),
    ]

    def marker_table(self):
        """The Requires-Dist table packaged from a --wheels folder: each
        dependency there or not as its marker holds on the target."""
        minor = self.MINOR
        deps = [f"dep{index}" for index in range(len(self.REQUIRES_DIST))]
        requires = [f"{dep} ; {marker.format(minor=minor, host=HOST_MINOR)}"
                    for dep, (marker, _) in zip(deps, self.REQUIRES_DIST)]
        wheels = self.wheel_folder("wheels-markers", [
            pure("markers", requires),
            # An extra whose Linux-only dependency has no wheel here at all,
            # as uvicorn[standard] asks for uvloop everywhere but on Windows.
            pure("server", ['colorish ; sys_platform == "win32" and extra == "standard"',
                            'loopish ; sys_platform != "win32" and extra == "standard"'], ["standard"]),
            pure("colorish"), pure("reqwin"), pure("reqlinux"),
            *[pure(dep) for dep in deps]])
        requirements = self.scratch / "requirements.txt"
        requirements.write_text("markers\nserver[standard]\nreqwin ; sys_platform == 'win32'\n"
                                "reqlinux ; sys_platform == 'linux'\nabsent ; sys_platform == 'darwin'\n")
        out = self.scratch / "out"
        embed = make_embed(self.scratch / f"python-3.{minor}.4-embed-amd64.zip", minor=minor)
        result = self.package("--requirements", str(requirements), "--wheels", str(wheels), python=embed, out=out,
                              env={"PATH": str(self.scratch / "no-python")})
        self.assertPackaged(result)
        self.assertIn(f" for Python 3.{minor}.4 on win_amd64 with ", result.stdout)
        installed = set(self.installed(out))
        for dep, (marker, wanted) in zip(deps, self.REQUIRES_DIST):
            with self.subTest(marker):
                self.assertEqual(dep in installed, wanted, f"Requires-Dist: {dep} ; {marker}")
        for name, wanted in (("colorish", True), ("reqwin", True), ("reqlinux", False)):
            with self.subTest(name):
                self.assertEqual(name in installed, wanted, name)


# Apps served through the native launcher on the service's port.

HOST = "127.0.0.1"
PORT = 48132
DIST_PACKAGES = Path("/usr/lib/python3/dist-packages")
DEBIAN_PACKAGES = "python3-flask, python3-waitress, python3-starlette, python3-uvicorn, python3-wsproto"
ALREADY_OPENED = f"app：本程序已在运行，已在浏览器中打开 {URL}\n"
OTHER_FOLDER = "app：端口 48132 已被另一个文件夹中的本程序占用（{}），请先关闭它，再重新启动。\n"
PR_SET_CHILD_SUBREAPER = 36
# Each project: its top-level modules and packages in dist-packages.
FLASK_PROJECTS = {
    "Flask": ["flask"], "Werkzeug": ["werkzeug"], "Jinja2": ["jinja2"], "MarkupSafe": ["markupsafe"],
    "itsdangerous": ["itsdangerous"], "click": ["click"], "colorama": ["colorama"], "waitress": ["waitress"],
}
# A package of its own name, with absolute imports everywhere.
MYSERVICE = {
    "__init__.py": "",
    "helper.py": 'GREETING = "hello from myservice.helper"\n',
    "web.py": '''from myservice.helper import GREETING


def application(environ, start_response):
    body = GREETING.encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
''',
}


def metadata_folder(project):
    found = [path for path in DIST_PACKAGES.iterdir() if path.suffix in (".egg-info", ".dist-info")
             and path.name.split("-")[0].lower() == project.lower()]
    return found[0] if len(found) == 1 else None


def requires_dist(requires):
    """The Requires-Dist lines of an egg-info requires.txt: its sections are
    [extra], [:marker] and [extra:marker]."""
    lines, extras = [], []
    extra, marker = "", ""
    for line in requires.splitlines():
        line = line.strip()
        if not line:
            continue
        if line.startswith("["):
            extra, _, marker = line[1:-1].partition(":")
            if extra and extra not in extras:
                extras.append(extra)
            continue
        conditions = [f"({marker})"] if marker else []
        if extra:
            conditions.append(f'extra == "{extra}"')
        lines.append(f"Requires-Dist: {line}" + (f"; {' and '.join(conditions)}" if conditions else ""))
    return [f"Provides-Extra: {name}" for name in extras] + lines


def debian_wheel(folder, project, top_level):
    """A wheel of the installed project: its files (no byte code, no native
    extensions, which the pure-Python fallbacks replace) and its metadata,
    with the requirements of requires.txt where the metadata is egg-info."""
    meta = metadata_folder(project)
    if meta.suffix == ".dist-info":
        metadata = (meta / "METADATA").read_text(encoding="utf-8")
    else:
        head, _, body = (meta / "PKG-INFO").read_text(encoding="utf-8").partition("\n\n")
        requires = meta / "requires.txt"
        extra = requires_dist(requires.read_text(encoding="utf-8")) if requires.is_file() else []
        metadata = "\n".join([head, *extra]) + "\n\n" + body
    fields = email.parser.Parser().parsestr(metadata)
    name, version = fields["Name"], fields["Version"]
    dist_info = f"{re.sub(r'[-_.]+', '_', name)}-{version}.dist-info"
    contents = {}
    for top in top_level:
        root = DIST_PACKAGES / top
        paths = [root] if root.is_file() else sorted(root.rglob("*"))
        for path in paths:
            if path.is_file() and "__pycache__" not in path.parts and path.suffix not in (".so", ".pyc"):
                contents[path.relative_to(DIST_PACKAGES).as_posix()] = path.read_bytes()
    contents[f"{dist_info}/METADATA"] = metadata.encode("utf-8")
    contents[f"{dist_info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    return write_wheel(Path(folder) / f"{re.sub(r'[-_.]+', '_', name)}-{version}-py3-none-any.whl", contents)


def debian_wheels(folder, projects):
    missing = [project for project in projects if metadata_folder(project) is None]
    if missing:
        raise unittest.SkipTest(f"needs {', '.join(missing)} from Debian ({DEBIAN_PACKAGES}; scripts/install-deps)")
    Path(folder).mkdir(parents=True)
    for project, top_level in projects.items():
        debian_wheel(folder, project, top_level)
    return Path(folder)


def launcher_children(launcher):
    with open(f"/proc/{launcher.pid}/task/{launcher.pid}/children") as children:
        return [int(pid) for pid in children.read().split()]


def request(path="/", host=f"{HOST}:{PORT}"):
    connection = http.client.HTTPConnection(HOST, PORT, timeout=TIMEOUT)
    try:
        connection.request("GET", path, headers={"Host": host})
        response = connection.getresponse()
        return response.status, response.getheader("Server") or "", response.read().decode("utf-8")
    finally:
        connection.close()


class ServedTest(PackageTest):
    """Apps packaged with one option, or none, and run through the native
    launcher on this machine's CPython: packaging, starting, Ctrl+C and the
    checks of a running app."""

    @classmethod
    def setUpClass(cls):
        if not OPTIONS.launcher:
            raise unittest.SkipTest("needs --launcher, the native launcher (build/release/launcher)")

    def package_app(self, app, *args, wheels=None, name="Web App", quiet=True):
        out = self.scratch / "out"
        command = [sys.executable, str(SCRIPT), "--python", str(self.embed), "--app", str(app),
                   "--out", str(out), "--launcher", str(self.launcher()), "--name", name, *args]
        if quiet:
            command.append("--quiet")
        if wheels is not None:
            command += ["--wheels", str(wheels)]
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=TIMEOUT, env=dict(os.environ, **uv_environment()))
        self.assertPackaged(result)
        return result, out / name

    def browser(self):
        record = self.scratch / "browser.txt"
        script = self.scratch / "browser.sh"
        script.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
        script.chmod(0o755)
        return dict(os.environ, BROWSER=str(script)), record

    def start(self, launcher, env):
        out_path = self.scratch / f"{launcher.parent.name}.out"
        with open(out_path, "wb") as out:
            process = subprocess.Popen([str(launcher)], stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, env=env, cwd=self.scratch, start_new_session=True)
        self.addCleanup(stop, process)
        self.assertIsNotNone(fetch_page(time.monotonic() + 120), out_path.read_text(errors="replace"))
        return process, out_path

    def ctrl_c(self, launcher):
        """Ctrl+C at the terminal: the launcher and the app both get SIGINT.
        The launcher dies of it; the app, handed to this process, is waited
        for. Returns the app's exit status."""
        (application,) = launcher_children(launcher)
        os.killpg(launcher.pid, signal.SIGINT)
        launcher.wait(timeout=TIMEOUT)
        _, status = os.waitpid(application, 0)
        return os.waitstatus_to_exitcode(status)

    def assertPortFree(self):
        probe = socket.socket()
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((HOST, PORT))
        finally:
            probe.close()

    def assertHostChecked(self, paths):
        for path in paths:
            for host in ("evil.example:48132", "127.0.0.1.nip.io:48132", "127.0.0.1"):
                with self.subTest(path=path, host=host):
                    self.assertEqual(request(path, host)[0], 403)

    def assertSecondStarts(self, folder, launcher, env):
        """The same folder opens the running page and closes; a copy names
        the first and fails."""
        env, record = env
        second = subprocess.run([str(launcher)], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                cwd=self.scratch, timeout=TIMEOUT)
        self.assertEqual((second.returncode, second.stdout.decode()), (0, STARTING + STOP_HINT
                                                                       + ALREADY_OPENED))
        copy = self.scratch / "copy" / folder.name
        shutil.copytree(folder, copy, symlinks=True, ignore=shutil.ignore_patterns("data", "input", "output"))
        third = subprocess.run([str(copy / "launcher")], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                               cwd=self.scratch, timeout=TIMEOUT)
        self.assertEqual(third.stderr.decode(), OTHER_FOLDER.format(folder))
        self.assertIn("exit status 1", third.stdout.decode())
        return record


# The modules on their own: each refusal told apart by the message it is made from.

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


class LoopbackServer:
    """A threaded HTTP server on 127.0.0.1 (on a free port unless one is
    given) with the handler class given, serving in a thread of its own
    until closed."""

    def __init__(self, handler, port=0, path="/"):
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.http.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.http.server_address[1]}{path}"
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def close(self):
        self.http.shutdown()
        self.http.server_close()


class QuietHandler(http.server.BaseHTTPRequestHandler):
    """A request handler that logs nothing."""

    def log_message(self, format, *args):
        pass


PASSWORD = "correct horse \u7535\u6c60 staple"


def certificate_config(common_name, extended_key_usage):
    """openssl req settings for a self-signed certificate of one use."""
    return ("[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = ext\n"
            f"[dn]\nCN = {common_name}\n"
            "[ext]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
            f"extendedKeyUsage = {extended_key_usage}\n")


CODE_SIGNING = certificate_config("Throwaway Code Signing", "codeSigning")


TIMESTAMP_AUTHORITY = certificate_config("Throwaway Timestamp Authority", "critical,timeStamping") + """[tsa]
default_tsa = tsa_config
[tsa_config]
serial = {folder}/tsa-serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha1
accuracy = secs:1
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimestampServer:
    """An RFC 3161 timestamp server on the loopback address, answering with
    openssl ts and a throwaway authority."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.config = self.folder / "tsa.cnf"
        self.config.write_text(TIMESTAMP_AUTHORITY.format(folder=self.folder))
        (self.folder / "tsa-serial").write_text("01\n")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out",
                        "tsa.pem", "-days", "30", "-config", str(self.config)], check=True, capture_output=True,
                       cwd=self.folder)
        self.requests = 0
        server = self

        class Handler(QuietHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                server.requests += 1
                reply = server.reply(query)
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.loopback = LoopbackServer(Handler)
        self.url = self.loopback.url

    def reply(self, query):
        (self.folder / "query.tsq").write_bytes(query)
        result = subprocess.run(["openssl", "ts", "-reply", "-config", str(self.config), "-queryfile", "query.tsq",
                                 "-signer", "tsa.pem", "-inkey", "tsa.key", "-out", "reply.tsr"],
                                capture_output=True, cwd=self.folder)
        return (self.folder / "reply.tsr").read_bytes() if result.returncode == 0 else b""

    def close(self):
        self.loopback.close()


class Certificates:
    """Throwaway code-signing certificates in a folder: good.pfx (with
    PASSWORD), nokey.pfx, expired.pfx, and cert.pem, good.pfx's certificate."""

    def __init__(self, folder):
        self.folder = Path(folder)
        config = self.folder / "codesign.cnf"
        config.write_text(CODE_SIGNING)
        env = dict(os.environ, TEST_PASSWORD=PASSWORD)

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, env=env, cwd=self.folder)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
                "-days", "30", "-config", str(config))
        openssl("pkcs12", "-export", "-inkey", "key.pem", "-in", "cert.pem", "-out", "good.pfx",
                "-passout", "env:TEST_PASSWORD")
        openssl("pkcs12", "-export", "-nokeys", "-in", "cert.pem", "-out", "nokey.pfx", "-passout", "env:TEST_PASSWORD")
        openssl("req", "-new", "-key", "key.pem", "-out", "expired.csr", "-config", str(config))
        openssl("x509", "-req", "-in", "expired.csr", "-signkey", "key.pem", "-days", "-1", "-out", "expired.pem")
        openssl("pkcs12", "-export", "-inkey", "key.pem", "-in", "expired.pem", "-out", "expired.pfx",
                "-passout", "env:TEST_PASSWORD")
        end = subprocess.run(["openssl", "x509", "-in", "expired.pem", "-noout", "-enddate"], check=True,
                             capture_output=True, text=True, cwd=self.folder).stdout
        seconds = calendar.timegm(time.strptime(" ".join(end.partition("=")[2].split()), "%b %d %H:%M:%S %Y GMT"))
        self.expired_on = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))
        (self.folder / "junk.pfx").write_bytes(b"this is no PKCS#12 file\n")

    def __getattr__(self, name):
        return self.folder / f"{name.replace('_', '.')}"


def recording_path(folder, log):
    """A PATH whose osslsigncode and openssl record their command lines in
    `log` before they run the real tools."""
    folder.mkdir()
    for tool in ("osslsigncode", "openssl"):
        real = shutil.which(tool)
        shim = folder / tool
        shim.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '{log}'\nexec '{real}' \"$@\"\n")
        shim.chmod(0o755)
    return f"{folder}{os.pathsep}{os.environ.get('PATH', '')}"


# Debian's real wheels and the application that runs on them.

# An application that needs its dependencies: it imports setuptools and pip's
# command line, and serves a page of what it found. SHIM_AT_START is read
# before anything of its own imports setuptools: only setuptools' .pth file,
# run by site at the interpreter's start, can have put the finder there.
FIXTURE_APP = {
    "__init__.py": '''"""The fixture application's package."""
import sys

SHIM_AT_START = any(type(finder).__name__ == "DistutilsMetaFinder" for finder in sys.meta_path)
''',
    "__main__.py": '''"""Serves one page on the launcher's address until it is told to end."""
import argparse
import http.server
import signal
import socket
import stat
import sys

import setuptools
import pip._internal.cli.main

import app
from app import greeting


def page():
    return (f"greeting={greeting.TEXT}\\n"
            f"pip={pip.__version__}\\n"
            f"pip main={pip._internal.cli.main.main.__module__}\\n"
            f"setuptools={setuptools.__version__}\\n"
            f"shim at start={app.SHIM_AT_START}\\n")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = page().encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


def main():
    parser = argparse.ArgumentParser(prog="app")
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", required=True, type=int)
    options, _ = parser.parse_known_args()
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(0))
    with http.server.HTTPServer((options.host, options.port), Handler) as server:
        server.serve_forever()


main()
''',
    "greeting/__init__.py": 'TEXT = "shipped"\n',
}


def real_wheels():
    """Debian's pip and setuptools wheels, or None when one is missing."""
    found = [sorted(WHEEL_FOLDER.glob(f"{name}-*-py3-none-any.whl")) for name in ("pip", "setuptools")]
    return [paths[-1] for paths in found] if all(found) else None


def skip_without_wheels():
    if real_wheels() is None:
        raise unittest.SkipTest(f"needs pip and setuptools wheels in {WHEEL_FOLDER} (Debian: {WHEEL_PACKAGES})")


def write_app(folder, files=FIXTURE_APP):
    """The fixture application as the package folder `folder`."""
    for name, text in files.items():
        path = Path(folder, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return Path(folder)


def copy_wheels(folder):
    Path(folder).mkdir(parents=True)
    for wheel in real_wheels():
        shutil.copyfile(wheel, Path(folder, wheel.name))
    return Path(folder)


def make_runnable(folder, launcher):
    """Puts this machine's CPython in place of runtime/python.exe, with a
    python.exe._pth of the host's standard library and the packaged lines,
    a relative link to Lib/site-packages where this machine's site looks,
    and a copy of the native launcher (it finds its folder through its own
    path). Returns the launcher's path."""
    runtime = Path(folder, "runtime")
    (runtime / "python.exe").unlink()
    (runtime / "python.exe").symlink_to(os.path.realpath(sys.executable))
    library = [sysconfig.get_path("stdlib"), sysconfig.get_path("platstdlib"),
               os.path.join(sysconfig.get_path("platstdlib"), "lib-dynload")]
    packaged = (runtime / f"python3{HOST_MINOR}._pth").read_text().splitlines()
    (runtime / "python.exe._pth").write_text("\n".join(library + packaged) + "\n")
    # lib/pythonX.Y/site-packages, or where this machine's site looks instead
    # (Debian's: local/lib/pythonX.Y/dist-packages).
    site_link = Path(site.getsitepackages([str(runtime)])[0])
    site_link.parent.mkdir(parents=True)
    site_link.symlink_to(os.path.relpath(runtime / "Lib" / "site-packages", site_link.parent),
                         target_is_directory=True)
    native = Path(folder, "launcher")
    shutil.copyfile(launcher, native)
    native.chmod(0o755)
    return native


def fetch_page(deadline):
    """The page at URL once it answers, or None at the deadline."""
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    while time.monotonic() < deadline:
        try:
            with direct.open(URL, timeout=5) as response:
                return response.read().decode("utf-8")
        except OSError:
            time.sleep(0.1)
    return None


def stop(process):
    """Ends the launcher and everything it started, and waits until all of
    it has ended (and so written all it had to say)."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        deadline = time.monotonic() + 30
        try:
            os.killpg(process.pid, number)
            while time.monotonic() < deadline:
                process.poll()
                os.killpg(process.pid, 0)
                time.sleep(0.05)
        except ProcessLookupError:
            break
    process.wait()


# Runs that share a cache.

REUSED = re.compile(r"^cache: reused from (.*?): (.*)$", re.MULTILINE)
COUNT = re.compile(r"([0-9,]+) of ([0-9,]+) ([a-z ]+)")


def text(count, seed):
    words = [b"import", b"def", b"return", b"value", b"\n    ", b"name", b"(", b")"]
    data = bytearray()
    index = seed
    while len(data) < count:
        index = (index * 1103515245 + 12345) % (1 << 31)
        data += words[index % len(words)] + b" "
    return bytes(data[:count])


def reused(result):
    """What the closing note says was reused: {kind: (reused, total)}."""
    match = REUSED.search("".join(getattr(result, "progress", [])) + result.stderr)
    if match is None:
        return {}
    return {kind: (int(done.replace(",", "")), int(total.replace(",", "")))
            for done, total, kind in COUNT.findall(match.group(2))}


class CacheTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="cache-test-"))
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.cache_home = self.scratch / "cache-home"
        self.app = self.scratch / "src" / "app"
        shutil.copytree(DEMO, self.app)
        (self.app / "pkg").mkdir()
        (self.app / "pkg" / "__init__.py").write_text("from .mod import answer\n")
        (self.app / "pkg" / "mod.py").write_text("def answer():\n    return 42\n")
        # Three chunks of the zip writer, the later ones primed with the one before.
        (self.app / "big.txt").write_bytes(text(2 * (1 << 20) + 12345, 1))
        self.embed = make_embed(self.scratch / "embed.zip")
        self.launcher = self.scratch / "launcher.exe"
        self.launcher.write_bytes(b"MZ stand-in launcher")
        self.runs = 0

    @property
    def store_root(self):
        return self.cache_home / storage.NAME

    def package(self, *args, out=None, cached=True, env=None, python=None, wrap=(), wait=True, cwd=None):
        """Runs the command (from `cwd`, else this one's folder); out
        defaults to a new folder of its own."""
        self.runs += 1
        out = out or self.scratch / f"out{self.runs}"
        command = [*wrap, sys.executable, str(SCRIPT), "--python", str(python or self.embed), "--app", str(self.app),
                   "--out", str(out), "--launcher", str(self.launcher), *args]
        if not cached:
            command.append("--no-cache")
        environment = dict(os.environ, XDG_CACHE_HOME=str(self.cache_home))
        environment.pop("SOURCE_DATE_EPOCH", None)
        environment.pop(storage.SIZE_VARIABLE, None)
        environment.update(uv_environment())
        environment.update(env or {})
        if not wait:
            return subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True, env=environment), out
        result = without_progress(subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                                 env=environment, timeout=TIMEOUT, cwd=cwd))
        result.out = out
        return result

    def assertMade(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.startswith("made "), result.stdout)

    def assertSameAsCold(self, result, *args, name="app", **kwargs):
        """The cached run's folder and zip are a cold run's on the same inputs, byte for byte."""
        self.assertMade(result)
        cold = self.cold(*args, **kwargs)
        self.assertNotEqual(cold.out, result.out)
        self.assertSameResult(result, cold, name)
        return cold

    def cold(self, *args, **kwargs):
        """A cold run (--no-cache) into a folder of its own."""
        cold = self.package(*args, cached=False, out=self.scratch / f"cold{self.runs}", **kwargs)
        self.assertMade(cold)
        self.assertNotIn("cache: reused", cold.stderr + "".join(cold.progress))
        return cold

    def assertSameResult(self, result, cold, name="app"):
        """The run's folder and zip are the cold run's, byte for byte, and
        each file and folder has the cold run's mode."""
        self.assertMade(result)
        self.assertEqual((result.out / f"{name}.zip").read_bytes(), (cold.out / f"{name}.zip").read_bytes(),
                         "the zip differs from a cold run's")
        made, expected = snapshot(result.out / name), snapshot(cold.out / name)
        self.assertEqual(sorted(made), sorted(expected))
        for path in expected:
            self.assertEqual(made[path], expected[path], f"{path} differs from a cold run's")
            self.assertEqual(oct(stat.S_IMODE((result.out / name / path).lstat().st_mode)),
                             oct(stat.S_IMODE((cold.out / name / path).lstat().st_mode)),
                             f"the mode of {path} differs from a cold run's")

    def entries(self, kind):
        return sorted(path for path in (storage.Store(self.store_root).entries / kind).rglob("*") if path.is_file())
