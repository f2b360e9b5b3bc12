"""What the launcher's end-to-end tests share: the platforms it runs on
(launcher.exe under Wine, the native launcher), the program folders they lay
out with a test child as runtime\\python.exe, a run and its checks, the
base test case, and a program folder with the real python3 and the demo
application, its page fetched and its process group ended.

OPTIONS and PLATFORM are set by the main() of the test file that runs.
"""
import errno
import functools
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request


OPTIONS = None  # set in main()
PLATFORM = None  # set in main()
# The launcher's texts, as the user must see them.
NO_CURRENT_FOLDER = "无法切换到程序目录："
NO_INTERPRETER = "缺少 runtime\\python.exe，请确认解压时保留了 runtime 文件夹。\n"
STARTING = "Velmaro启动中… 浏览器会自动打开 http://127.0.0.1:48132\n"
STOP_HINT = "关闭此窗口或按 Ctrl+C 停止服务。\n"
SERVICE_EXITED = "\n服务退出："
PROMPT = "按回车键关闭…"
NOTICES = STARTING + STOP_HINT
TIMEOUT = 120  # seconds; a hang fails the test instead of the whole run


def wine_environment():
    env = dict(os.environ)
    env["WINEDEBUG"] = "-all"
    # Wine's interface language, and so its system messages, follow the locale.
    env["LC_ALL"] = OPTIONS.locale
    return env


def windows_path(path):
    """The path under Wine's Z: drive, which maps the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


@functools.cache
def platform_message(code, language=None):
    """The platform's own text for a Windows error code, asked of Wine once per
    test process: in US English or else the default language, or in the
    language given. A helper that finds no text, or does not run, fails the
    test with Wine's own words instead of an empty text to compare against."""
    languages = [] if language is None else [str(language)]
    result = subprocess.run(["wine", OPTIONS.parent, "--message", str(code), *languages], env=wine_environment(),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    if result.returncode != 0 or not result.stdout:
        raise AssertionError(f"no system text for error {code} (status {result.returncode}): "
                             f"{result.stderr.decode('utf-8', 'replace').strip()}")
    return result.stdout.decode("utf-8")


class Windows:
    """launcher.exe under Wine, with the Windows test child."""
    name = "windows"
    launcher_name = "launcher.exe"
    separator = "\\"

    def command(self, program, args=()):
        return ["wine", program, *args]

    def environment(self):
        return wine_environment()

    def path(self, path):
        return windows_path(path)

    def install_child(self, target):
        shutil.copy(OPTIONS.child, target)

    def start_failure_texts(self):
        # Windows says "access denied" (5) for a folder, Wine "invalid handle" (6).
        return [platform_message(5), platform_message(6)]

    def cannot_run_texts(self):
        # Not a valid application (193), bad format (11), access denied (5).
        return [platform_message(code) for code in (193, 11, 5)]

    def long_path_texts(self):
        # File name too long (206), file (2) or path (3) not found, invalid name (123).
        return [platform_message(code) for code in (206, 2, 3, 123)]

    def not_found_texts(self):
        return [platform_message(2), platform_message(3)]


class Native:
    """The native launcher, with the Python test child."""
    name = "native"
    launcher_name = "launcher"
    separator = "/"

    def command(self, program, args=()):
        return [program, *args]

    def environment(self):
        return dict(os.environ)

    def path(self, path):
        return os.path.abspath(path)

    def install_child(self, target):
        shutil.copy(OPTIONS.child, target)
        os.chmod(target, 0o755)

    def start_failure_texts(self):
        return [os.strerror(errno.EACCES)]

    def cannot_run_texts(self):
        return [os.strerror(errno.ENOEXEC), os.strerror(errno.EACCES)]

    def long_path_texts(self):
        return [os.strerror(errno.ENAMETOOLONG)]

    def not_found_texts(self):
        return [os.strerror(errno.ENOENT)]


class ProgramFolder:
    """A program folder in a scratch directory: launcher.exe and, unless told
    otherwise, the test child as runtime\\python.exe."""

    def __init__(self, scratch, name="Svc", interpreter="child"):
        self.path = os.path.join(scratch, name)
        os.makedirs(self.path)
        self.launcher = os.path.join(self.path, PLATFORM.launcher_name)
        shutil.copy(OPTIONS.launcher, self.launcher)
        self.runtime = os.path.join(self.path, "runtime")
        self.interpreter = os.path.join(self.runtime, "python.exe")
        if interpreter == "child":
            os.makedirs(self.runtime)
            PLATFORM.install_child(self.interpreter)
        elif interpreter == "folder":
            os.makedirs(self.interpreter)
        self.control_file = os.path.join(self.runtime, "child-control.txt")

    def control(self, **settings):
        with open(self.control_file, "w", encoding="utf-8") as out:
            for key, value in settings.items():
                out.write(f"{key}={value}\n")

    def report(self):
        with open(os.path.join(self.path, "child-report.json"), encoding="utf-8") as report:
            return json.load(report)

    def has_report(self):
        return os.path.exists(os.path.join(self.path, "child-report.json"))

    @property
    def shown(self):
        """The folder as the launcher sees it."""
        return PLATFORM.path(self.path)

    def inside(self, *names):
        return PLATFORM.separator.join([self.shown, *names])

    def expected_arguments(self):
        return [self.inside("runtime", "python.exe"), "-m", "app", "--host", "127.0.0.1", "--port", "48132",
                "--input", self.inside("input"), "--output", self.inside("output"), "--data",
                self.inside("data"), "--open-browser"]


class Run:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    @property
    def text(self):
        return self.stdout.decode("utf-8")


class LauncherTest(unittest.TestCase):
    # The platforms whose launcher the tests of a class apply to.
    platforms = ("windows", "native")

    def setUp(self):
        if PLATFORM.name not in self.platforms:
            self.skipTest(f"applies to {' and '.join(self.platforms)} only")
        self.scratch = tempfile.mkdtemp(prefix="launcher-e2e-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def folder(self, name="Svc", interpreter="child"):
        return ProgramFolder(self.scratch, name, interpreter)

    def run_launcher(self, folder, stdin=b"", args=(), cwd=None, program=None):
        """Runs the launcher with files as its standard streams."""
        stdin_path = os.path.join(self.scratch, "stdin")
        with open(stdin_path, "wb") as data:
            data.write(stdin)
        out_path = os.path.join(self.scratch, "stdout")
        err_path = os.path.join(self.scratch, "stderr")
        command = PLATFORM.command(program or folder.launcher, args)
        with open(stdin_path, "rb") as fin, open(out_path, "wb") as fout, open(err_path, "wb") as ferr:
            status = subprocess.run(command, stdin=fin, stdout=fout, stderr=ferr, env=PLATFORM.environment(),
                                    cwd=cwd or self.scratch, timeout=TIMEOUT).returncode
        with open(out_path, "rb") as fout, open(err_path, "rb") as ferr:
            return Run(status, fout.read(), ferr.read())

    def start_with_parent(self, folder, program, entries, handles=()):
        """Runs a program through the test parent, which chooses its
        environment (None: the parent's own), standard handles and process
        group and holds an extra inheritable handle on probe.bin."""
        env_file = os.path.join(self.scratch, "env.txt")
        if entries is not None:
            with open(env_file, "w", encoding="utf-8") as out:
                out.write("\n".join(entries) + "\n")
        probe = os.path.join(self.scratch, "probe.bin")
        command = ["wine", OPTIONS.parent, *handles, windows_path(program),
                   windows_path(env_file) if entries is not None else "-",
                   windows_path(probe), windows_path(folder.control_file)]
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=wine_environment(),
                              cwd=self.scratch, timeout=TIMEOUT)

    def assertClean(self, run):
        self.assertEqual(run.status, 0)
        self.assertEqual(run.stderr, b"")
        self.assertNotIn(b"\r", run.stdout)

    def assertRanInTheProgramFolder(self, folder, report):
        """The child ran in the program folder and, where the child can see
        it (natively, through its parent's entry in /proc), so did the
        launcher."""
        self.assertEqual(report["cwd"], folder.shown)
        if PLATFORM.name == "native":
            self.assertEqual(report["parentCwd"], folder.shown, "the launcher's own current directory")


def group_alive(pgid):
    """True while a process of the group runs."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


class DemoRun(LauncherTest):
    """A program folder with the real python3 and the demo application,
    served on 127.0.0.1:48132."""
    platforms = ("native",)
    URL = "http://127.0.0.1:48132/"

    def demo_folder(self, name="演示 Demo"):
        folder = self.folder(name=name, interpreter="none")
        os.makedirs(folder.runtime)
        os.symlink(OPTIONS.python, folder.interpreter)
        shutil.copytree(OPTIONS.demo, os.path.join(folder.path, "app"))
        # The runtime library it is served by, beside it as the packaging
        # command ships it.
        shutil.copytree(os.path.join(OPTIONS.source, "velmaro_serve"), os.path.join(folder.path, "velmaro_serve"),
                        ignore=shutil.ignore_patterns("tests", "__pycache__"))
        return folder

    def browser_environment(self):
        """A BROWSER that records the address it is asked to open."""
        record = os.path.join(self.scratch, "browser.txt")
        script = os.path.join(self.scratch, "browser.sh")
        with open(script, "w") as out:
            out.write("#!/bin/sh\nprintf '%s' \"$1\" > \"$(dirname \"$0\")/browser.txt\"\n")
        os.chmod(script, 0o755)
        env = PLATFORM.environment()
        env["BROWSER"] = script
        env["PYTHONUTF8"] = "0"  # the launcher's own setting must win
        return env, record

    def fetch(self, deadline):
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(self.URL, timeout=5) as response:
                    return response.read().decode("utf-8")
            except OSError:
                time.sleep(0.2)
        return None

    def start_demo(self, folder, env):
        """Starts the launcher on the demo; returns it, its output file and
        the page once it answers."""
        out_path = os.path.join(self.scratch, "stdout")
        with open(out_path, "wb") as out:
            launcher = subprocess.Popen(PLATFORM.command(folder.launcher), stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT, env=env, cwd=self.scratch,
                                        start_new_session=True)
        self.addCleanup(self.kill_group, launcher)
        page = self.fetch(time.monotonic() + 60)
        self.assertIsNotNone(page, "the page did not answer")
        return launcher, out_path, page

    @staticmethod
    def kill_group(launcher):
        try:
            os.killpg(launcher.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        launcher.wait()
        # The application, left without its parent, may still hold the port
        # for a moment after the launcher is reaped: the next test binds it.
        deadline = time.monotonic() + TIMEOUT
        while group_alive(launcher.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
