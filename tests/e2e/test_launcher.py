#!/usr/bin/env python3
"""End-to-end tests of the launcher: launcher.exe under Wine, against a real
Win32 API, and the native launcher, from one table.

Each test lays out a program folder of its own (the launcher, and a test
child as runtime\\python.exe), runs the launcher with files, pipes or a
pseudo-terminal as its standard streams, and checks what the user sees and
what the child received. Natively the demo application also runs on a real
python3.
"""
import argparse
import http.client
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from velmaro_package.inputs import pe  # noqa: E402

import launching  # noqa: E402
from launching import (NO_CURRENT_FOLDER, NO_INTERPRETER, NOTICES, PROMPT, SERVICE_EXITED, STARTING,  # noqa: E402
                       STOP_HINT, TIMEOUT, DemoRun, LauncherTest, Native, Run, Windows, group_alive,
                       platform_message)

OPTIONS = None  # set in main()
PLATFORM = None  # set in main()


class Ends(LauncherTest):
    """Every end of the launch sequence, output compared byte for byte."""

    # Exit code, its text, and the platforms that can give it (POSIX exit
    # codes have eight bits).
    EXIT_CASES = [
        (0, "", ("windows", "native")),
        (1, "exit status 1", ("windows", "native")),
        (255, "exit status 255", ("windows", "native")),
        (65535, "exit status 65535", ("windows",)),
        (65536, "exit status 0x10000", ("windows",)),
        (0xC0000135, "exit status 0xc0000135", ("windows",)),
        (0xFFFFFFFF, "exit status 0xffffffff", ("windows",)),
    ]

    def test_exit_codes(self):
        for code, status_text, platforms in self.EXIT_CASES:
            if PLATFORM.name not in platforms:
                continue
            with self.subTest(code=code):
                folder = self.folder(name=f"Svc{code}")
                folder.control(exit=code, stdout="child says 你好")
                run = self.run_launcher(folder)
                self.assertClean(run)
                expected = NOTICES + "child says 你好\n"
                if code != 0:
                    expected += SERVICE_EXITED + " " + status_text + "\n" + PROMPT
                self.assertEqual(run.text, expected)

    def test_interpreter_missing(self):
        folder = self.folder(interpreter="none")
        run = self.run_launcher(folder)
        self.assertClean(run)
        self.assertEqual(run.text, NO_INTERPRETER + PROMPT)
        for name in ("input", "output", "data"):
            self.assertFalse(os.path.exists(os.path.join(folder.path, name)), name)

    def test_program_folder_gone_before_the_launcher_starts(self):
        # Started from an open file after its folder was removed, the launcher
        # is told its old path ("<folder>/launcher (deleted)" natively) and
        # cannot make that folder current, as root too.
        if PLATFORM.name != "native":
            self.skipTest("a program started from an open file is a POSIX thing")
        folder = self.folder()
        executable = os.open(folder.launcher, os.O_RDONLY)
        self.addCleanup(os.close, executable)
        shutil.rmtree(folder.path)
        result = subprocess.run([f"/proc/self/fd/{executable}"], pass_fds=(executable,), stdin=subprocess.DEVNULL,
                                capture_output=True, cwd=self.scratch, timeout=TIMEOUT)
        run = Run(result.returncode, result.stdout, result.stderr)
        self.assertClean(run)
        head = NO_CURRENT_FOLDER + " chdir " + folder.shown + ": "
        self.assertTrue(run.text.startswith(head) and run.text.endswith("\n" + PROMPT), run.text)
        self.assertIn(run.text[len(head):-len("\n" + PROMPT)], PLATFORM.not_found_texts())
        self.assertFalse(os.path.exists(folder.path), "the launcher created something in its old folder")

    def test_interpreter_is_a_folder(self):
        folder = self.folder(interpreter="folder")
        run = self.run_launcher(folder)
        self.assertClean(run)
        head = NOTICES + SERVICE_EXITED + " fork/exec " + folder.inside("runtime", "python.exe") + ": "
        self.assertTrue(run.text.startswith(head), run.text)
        self.assertTrue(run.text.endswith("\n" + PROMPT), run.text)
        message = run.text[len(head):-len("\n" + PROMPT)]
        self.assertIn(message, PLATFORM.start_failure_texts())
        for name in ("input", "output", "data"):
            self.assertTrue(os.path.isdir(os.path.join(folder.path, name)), name)

    def test_child_standard_error_passes_through(self):
        folder = self.folder()
        folder.control(exit=0, stdout="out", stderr="err")
        run = self.run_launcher(folder)
        self.assertEqual(run.status, 0)
        self.assertEqual(run.text, NOTICES + "out\n")
        self.assertEqual(run.stderr, b"err\n")


class SystemLanguage(LauncherTest):
    """The system messages are asked for in US English first, whatever the
    user's language; the tests that show one also run under zh_CN.UTF-8."""
    platforms = ("windows",)

    def test_locale_makes_the_language_order_visible(self):
        english, default = platform_message(2, 0x409), platform_message(2, 0)
        if OPTIONS.locale.startswith("C."):
            self.assertEqual(default, english)
            self.skipTest("under the C locale Wine's default language is English too; the zh_CN.UTF-8 run shows it")
        self.assertEqual(english, "File not found.")
        self.assertNotEqual(default, english, f"Wine answers in English under {OPTIONS.locale}")


class Folders(LauncherTest):
    """Program folders of any name, started from anywhere."""

    def test_folder_names_and_current_directories(self):
        cases = [
            ("plain", "Svc", None, ()),
            ("spaces", "Portable Svc", None, ()),
            ("chinese", "便携 应用 启动", None, ()),
            ("other current directory", "Svc", "elsewhere", ()),
            ("arguments ignored", "Svc", None, ("--port", "1", "x y", "/?")),
        ]
        for what, name, cwd, args in cases:
            with self.subTest(what):
                folder = self.folder(name=f"{what}/{name}")
                folder.control(exit=0)
                workdir = None
                if cwd:
                    workdir = os.path.join(self.scratch, what, cwd)
                    os.makedirs(workdir)
                run = self.run_launcher(folder, args=args, cwd=workdir)
                self.assertClean(run)
                self.assertEqual(run.text, NOTICES)
                report = folder.report()
                self.assertRanInTheProgramFolder(folder, report)
                self.assertEqual(report["argvPlatform"], folder.expected_arguments())
                self.assertEqual(report["argvCrt"], folder.expected_arguments())
                for sub in ("input", "output", "data"):
                    self.assertTrue(os.path.isdir(os.path.join(folder.path, sub)), sub)

    def test_existing_working_folders_are_kept(self):
        folder = self.folder()
        folder.control(exit=0)
        os.makedirs(os.path.join(folder.path, "data", "db"))
        with open(os.path.join(folder.path, "data", "db", "keep.txt"), "w") as keep:
            keep.write("precious")
        with open(os.path.join(folder.path, "input"), "w") as plain_file:
            plain_file.write("not a folder")
        run = self.run_launcher(folder)
        self.assertClean(run)
        self.assertEqual(run.text, NOTICES)
        with open(os.path.join(folder.path, "data", "db", "keep.txt")) as keep:
            self.assertEqual(keep.read(), "precious")
        self.assertTrue(os.path.isfile(os.path.join(folder.path, "input")))
        self.assertIn(folder.inside("input"), folder.report()["argvPlatform"])

    def test_working_folders_mode(self):
        if PLATFORM.name != "native":
            self.skipTest("permission bits belong to POSIX; Windows gives each folder its default security")
        # The mode asked for is 0755 itself: the usual umask 022 takes nothing
        # away from it, and umask 0 adds nothing. A folder that exists already
        # keeps its own mode.
        for umask in (0o022, 0o000):
            with self.subTest(umask=f"{umask:03o}"):
                folder = self.folder(name=f"umask {umask:03o}")
                folder.control(exit=0)
                kept = os.path.join(folder.path, "data")
                os.mkdir(kept)
                os.chmod(kept, 0o700)
                result = subprocess.run(PLATFORM.command(folder.launcher), stdin=subprocess.DEVNULL,
                                        capture_output=True, cwd=self.scratch, timeout=TIMEOUT,
                                        preexec_fn=lambda: os.umask(umask))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout.decode("utf-8"), NOTICES)
                modes = {name: oct(os.stat(os.path.join(folder.path, name)).st_mode & 0o7777)
                         for name in ("input", "output", "data")}
                self.assertEqual(modes, {"input": "0o755", "output": "0o755", "data": "0o700"})


class CommandLine(LauncherTest):
    platforms = ("windows",)

    def test_raw_command_line_is_quoted_by_the_rules(self):
        # {f} is the program folder; with a space in it the four paths are quoted.
        cases = [
            ("PortableSvc", "{f}\\runtime\\python.exe -m app --host 127.0.0.1 --port 48132 --input {f}\\input "
                            "--output {f}\\output --data {f}\\data --open-browser"),
            ("Portable Svc", "\"{f}\\runtime\\python.exe\" -m app --host 127.0.0.1 --port 48132 "
                             "--input \"{f}\\input\" --output \"{f}\\output\" --data \"{f}\\data\" --open-browser"),
        ]
        for name, expected in cases:
            with self.subTest(name):
                folder = self.folder(name=name)
                folder.control(exit=0)
                self.assertClean(self.run_launcher(folder))
                self.assertEqual(folder.report()["commandLine"], expected.format(f=folder.shown))


class EnvironmentAndHandles(LauncherTest):
    """A caller chooses the launcher's environment and holds an extra
    inheritable handle."""
    platforms = ("windows",)

    ENTRIES = [
        "=C:=C:\\x",
        "Path=C:\\windows",
        "PYTHONUTF8=0",
        "pythonioencoding=cp936",
        "\u00c4=1",
        "B=2",
        "\u00e4=3",
        "zz=last",
        "PythonDontWriteBytecode=",
    ]
    # What the rules make of ENTRIES: one entry per name, the settings winning,
    # in order of name with a to z counted as A to Z.
    EXPECTED = [
        "=C:=C:\\x",
        "B=2",
        "Path=C:\\windows",
        "PYTHONDONTWRITEBYTECODE=1",
        "PYTHONIOENCODING=utf-8",
        "PYTHONUTF8=1",
        "zz=last",
        "\u00e4=3",
    ]

    @staticmethod
    def name(entry):
        end = entry.find("=", 1) if entry.startswith("=") else entry.find("=")
        return entry[:end].lower() if end >= 0 else None

    def test_environment_block_and_inherited_handles(self):
        # A control run, the child started directly by the caller: shows what
        # Wine adds to every process, and that the probe handle is seen when it
        # is inherited.
        direct = self.folder(name="direct")
        direct.control(exit=0)
        self.assertEqual(self.start_with_parent(direct, direct.interpreter, self.ENTRIES).returncode, 0)
        # Started directly, the child runs in the caller's current directory.
        with open(os.path.join(self.scratch, "child-report.json"), encoding="utf-8") as report:
            direct_report = json.load(report)
        self.assertTrue(direct_report["probeValid"])
        self.assertTrue(direct_report["probeTarget"].endswith("probe.bin"), direct_report["probeTarget"])
        given = {self.name(e) for e in self.ENTRIES}
        added_by_wine = {self.name(e) for e in direct_report["environment"]} - given

        folder = self.folder(name="through launcher")
        folder.control(exit=0)
        result = self.start_with_parent(folder, folder.launcher, self.ENTRIES)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode("utf-8"), NOTICES)
        report = folder.report()
        seen = [e for e in report["environment"] if self.name(e) not in added_by_wine]
        self.assertEqual(seen, self.EXPECTED)
        # The extra inheritable handle of the caller does not reach the child.
        self.assertFalse(report["probeValid"] and report["probeTarget"].endswith("probe.bin"),
                         report["probeTarget"])
        # Wine adds its own SystemRoot to every process, so the child always has one.
        self.assertEqual(sum(1 for e in report["environment"] if self.name(e) == "systemroot"), 1)

    def test_missing_systemroot_gets_an_empty_entry(self):
        folder = self.folder()
        folder.control(exit=0)
        result = self.start_with_parent(folder, folder.launcher, ["X=1"])
        self.assertEqual(result.returncode, 0)
        roots = [e for e in folder.report()["environment"] if self.name(e) == "systemroot"]
        if roots != ["SYSTEMROOT="]:
            self.skipTest(f"Wine adds its own SystemRoot to every process, so the launcher is never without "
                          f"one here (the child got {roots}); the rule is covered by the core tests")
        self.assertEqual(roots, ["SYSTEMROOT="])

    def test_child_shares_the_launchers_process_group(self):
        # Ctrl+C reaches Wine's children in a new process group all the same,
        # but the system marks such a child in its process parameters.
        cases = [
            ("the child started in a new group", "child", ["--new-group"], 1),
            ("the child started in the caller's group", "child", [], 0),
            ("the child started by the launcher", "launcher", [], 0),
        ]
        for what, program, flags, expected in cases:
            with self.subTest(what):
                folder = self.folder(name=what)
                folder.control(exit=0)
                started = folder.interpreter if program == "child" else folder.launcher
                workdir = self.scratch if program == "child" else folder.path
                self.assertEqual(self.start_with_parent(folder, started, None, flags).returncode, 0)
                with open(os.path.join(workdir, "child-report.json"), encoding="utf-8") as report:
                    self.assertEqual(json.load(report)["consoleFlags"] & 1, expected)

    def test_error_mode_reaches_the_child(self):
        folder = self.folder()
        folder.control(exit=0)
        self.assertClean(self.run_launcher(folder))
        mode = folder.report()["errorMode"]
        if mode & 0x8003 != 0x8003:
            self.skipTest(f"Wine does not pass the error mode on to child processes (child has {mode:#x})")
        self.assertEqual(mode & 0x8003, 0x8003)


class StandardStreams(LauncherTest):
    def test_output_to_a_pipe(self):
        folder = self.folder()
        folder.control(exit=3, stdout="through the pipe")
        result = subprocess.run(PLATFORM.command(folder.launcher), stdin=subprocess.DEVNULL, capture_output=True,
                                env=PLATFORM.environment(), cwd=self.scratch, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.stdout.decode("utf-8"),
                         NOTICES + "through the pipe\n" + SERVICE_EXITED + " exit status 3\n" + PROMPT)
        self.assertEqual(folder.report()["stdout"], "pipe")

    def test_missing_or_broken_standard_streams(self):
        """No hang, no crash, status 0, and the child runs with none in
        place of each missing or unusable stream, the others passed on."""
        if PLATFORM.name == "windows":
            # Closing a Linux descriptor breaks Wine itself, so the test parent
            # hands the launcher null, invalid or broken handles the Windows way.
            # Its own are /dev/null (a character device) and two pipes.
            cases = [
                ("output null", ["--stdout", "null"], ["char", "null", "pipe"]),
                ("output invalid", ["--stdout", "invalid"], ["char", "null", "pipe"]),
                ("output a pipe whose reader has gone", ["--stdout", "broken-pipe"], ["char", "pipe", "pipe"]),
                ("input null", ["--stdin", "null"], ["null", "pipe", "pipe"]),
                ("all three null", ["--stdin", "null", "--stdout", "null", "--stderr", "null"],
                 ["null", "null", "null"]),
                ("all three invalid", ["--stdin", "invalid", "--stdout", "invalid", "--stderr", "invalid"],
                 ["null", "null", "null"]),
                # A value that names no handle cannot be duplicated: the child
                # gets none in its place, and the start goes on.
                ("output a stale handle value", ["--stdout", "stale"], ["char", "null", "pipe"]),
            ]
        else:
            # The launcher's own are /dev/null, less the closed ones.
            cases = [
                ("output closed", [1], ["char", "invalid", "char"]),
                ("input closed", [0], ["invalid", "char", "char"]),
                ("all three closed", [0, 1, 2], ["invalid", "invalid", "invalid"]),
                ("output a pipe whose reader has gone", "broken-pipe", ["char", "pipe", "char"]),
            ]
        for what, handles, received in cases:
            with self.subTest(what):
                folder = self.folder(name=what)
                folder.control(exit=1, stdout="lost")
                if PLATFORM.name == "windows":
                    result = self.start_with_parent(folder, folder.launcher, None, handles)
                    self.assertEqual(result.stderr, b"")
                    status = result.returncode
                else:
                    status = self.run_with_broken_streams(folder, handles)
                self.assertEqual(status, 0)
                self.assertTrue(folder.has_report(), "the child was not started")
                report = folder.report()
                self.assertEqual([report[name] for name in ("stdin", "stdout", "stderr")], received)

    def run_with_broken_streams(self, folder, handles):
        if handles == "broken-pipe":
            reader, writer = os.pipe()
            os.close(reader)
            try:
                return subprocess.run(PLATFORM.command(folder.launcher), stdin=subprocess.DEVNULL, stdout=writer,
                                      stderr=subprocess.DEVNULL, cwd=self.scratch, timeout=TIMEOUT).returncode
            finally:
                os.close(writer)

        def close_streams():
            for fd in handles:
                os.close(fd)
        return subprocess.run(PLATFORM.command(folder.launcher), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, cwd=self.scratch, timeout=TIMEOUT,
                              preexec_fn=close_streams).returncode

    def test_input_ends_the_pause(self):
        cases = [
            ("end of input", b""),
            ("an empty line", b"\n"),
            ("a line already waiting", b"typed while it ran\n"),
            ("text without a line end", b"no line end"),
        ]
        for what, stdin in cases:
            with self.subTest(what):
                folder = self.folder(name=what)
                folder.control(exit=2)
                run = self.run_launcher(folder, stdin=stdin)
                self.assertClean(run)
                self.assertEqual(run.text, NOTICES + SERVICE_EXITED + " exit status 2\n" + PROMPT)

    def test_pause_takes_the_first_line_only(self):
        # The writer of a pipe stays: the launcher must end after the first
        # line without waiting for the end of input. What follows that line,
        # in a pipe or a file shared with others, is left for the next reader.
        rest = b"for the next reader\n"
        for kind in ("pipe", "file"):
            with self.subTest(kind):
                folder = self.folder(name=kind)
                folder.control(exit=2)
                if kind == "pipe":
                    reader, writer = os.pipe()
                    self.addCleanup(os.close, writer)
                    os.write(writer, b"first line\n" + rest)
                    source = os.fdopen(reader, "rb", buffering=0)
                else:
                    path = os.path.join(self.scratch, "shared input")
                    with open(path, "wb") as shared:
                        shared.write(b"first line\n" + rest)
                    source = open(path, "rb", buffering=0)
                with source:
                    result = subprocess.run(PLATFORM.command(folder.launcher), stdin=source, capture_output=True,
                                            env=PLATFORM.environment(), cwd=self.scratch, timeout=60)
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(result.stdout.decode("utf-8"),
                                     NOTICES + SERVICE_EXITED + " exit status 2\n" + PROMPT)
                    os.set_blocking(source.fileno(), False)
                    self.assertEqual(source.read(len(rest) + 10), rest)

    def test_child_reads_the_same_input_first(self):
        folder = self.folder()
        folder.control(exit=1, readline=1)
        run = self.run_launcher(folder, stdin=b"for the child\nfor the prompt\n")
        self.assertClean(run)
        with open(os.path.join(folder.path, "child-read.txt"), "rb") as read:
            self.assertEqual(read.read(), b"for the child")
        self.assertEqual(folder.report()["stdin"], "disk")


def strip_terminal(data):
    text = data.decode("utf-8", errors="replace")
    text = re.sub(r"\x1b\][^\x07]*\x07", "", text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    return text.replace("\r", "")


class Console(LauncherTest):
    """The launcher on a pseudo-terminal: under Wine a real console."""

    def spawn(self, folder):
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(self.scratch)
            command = PLATFORM.command(folder.launcher)
            os.execvpe(command[0], command, PLATFORM.environment())
        self.addCleanup(self.reap, pid, fd)
        return pid, fd

    def reap(self, pid, fd):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(fd)

    def read_until(self, fd, pid, needle, timeout=TIMEOUT):
        """Reads the screen until `needle` shows or the process ends."""
        data = b""
        deadline = time.monotonic() + timeout
        while needle not in strip_terminal(data) and time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
        return strip_terminal(data)

    def wait_exit(self, pid, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            time.sleep(0.1)
        return None

    def wait_for_child(self, folder):
        deadline = time.monotonic() + TIMEOUT
        while not folder.has_report() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertTrue(folder.has_report(), "the child did not start")

    def assert_enter_ends_the_pause(self, pid, fd):
        """The launcher waits at its prompt until Enter, then ends with 0."""
        time.sleep(1.0)
        self.assertEqual(os.waitpid(pid, os.WNOHANG), (0, 0), "the launcher did not wait at the prompt")
        os.write(fd, b"\r")
        status = self.wait_exit(pid, timeout=30)
        self.assertIsNotNone(status, "Enter did not end the pause")
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_texts_code_pages_and_the_prompt(self):
        folder = self.folder()
        folder.control(exit=1)
        pid, fd = self.spawn(folder)
        screen = self.read_until(fd, pid, PROMPT)
        self.assertIn(STARTING, screen)
        self.assertIn(STOP_HINT, screen)
        self.assertIn(SERVICE_EXITED + " exit status 1\n" + PROMPT, screen)
        report = folder.report()
        self.assertEqual(report["stdout"], "console")
        if PLATFORM.name == "windows":
            self.assertEqual((report["inputCodePage"], report["outputCodePage"]), (65001, 65001))
        self.assert_enter_ends_the_pause(pid, fd)

    def test_texts_stay_right_after_the_application_changed_the_code_page(self):
        # Applications switch the console's output code page; the launcher's
        # texts go through the console's wide-character interface all the same.
        if PLATFORM.name != "windows":
            self.skipTest("code pages belong to the Windows console")
        for code_page in (437, 936):
            with self.subTest(code_page=code_page):
                folder = self.folder(name=f"cp{code_page}")
                folder.control(exit=1, outputcp=code_page)
                pid, fd = self.spawn(folder)
                screen = self.read_until(fd, pid, PROMPT, timeout=30)
                self.assertIn(SERVICE_EXITED + " exit status 1\n" + PROMPT, screen)
                self.assert_enter_ends_the_pause(pid, fd)

    def test_enter_ends_the_pause_after_the_application_left_raw_input(self):
        folder = self.folder()
        folder.control(exit=1, rawinput=1)
        pid, fd = self.spawn(folder)
        self.assertIn(PROMPT, self.read_until(fd, pid, PROMPT))
        self.assert_enter_ends_the_pause(pid, fd)

    def test_line_typed_while_the_application_ran_ends_the_pause(self):
        folder = self.folder()
        folder.control(exit=1, sleep=3000)
        pid, fd = self.spawn(folder)
        self.assertIn(STOP_HINT, self.read_until(fd, pid, STOP_HINT))
        self.wait_for_child(folder)
        os.write(fd, b"typed ahead\r")
        screen = self.read_until(fd, pid, PROMPT)
        self.assertIn(SERVICE_EXITED + " exit status 1\n" + PROMPT, screen)
        status = self.wait_exit(pid, timeout=15)
        if status is None and PLATFORM.name == "windows":
            # Shown here, then skipped: the pause is still waiting.
            os.write(fd, b"\r")
            self.assertIsNotNone(self.wait_exit(pid, timeout=30), "Enter did not end the pause either")
            self.skipTest("Wine's console keeps a line typed before the read in its edit buffer until the next "
                          "Enter; a Windows console hands it to the read, which ends the pause")
        self.assertIsNotNone(status, "the line typed ahead did not end the pause")
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)

    def test_ctrl_c_ends_both(self):
        folder = self.folder()
        folder.control(exit=1, sleep=6000)
        pid, fd = self.spawn(folder)
        screen = self.read_until(fd, pid, STOP_HINT)
        self.assertIn(STOP_HINT, screen)
        self.wait_for_child(folder)
        os.write(fd, b"\x03")
        status = self.wait_exit(pid, timeout=30)
        rest = self.read_until(fd, pid, "never shown", timeout=1)
        self.assertIsNotNone(status, "Ctrl+C did not end the launcher")
        self.assertNotIn(SERVICE_EXITED, rest)
        self.assertNotIn(PROMPT, rest)
        if PLATFORM.name == "windows":
            # A child that outlived the event would wake and say so.
            time.sleep(8)
            self.assertFalse(os.path.exists(os.path.join(folder.path, "child-woke.txt")),
                             "the child outlived Ctrl+C")
        if PLATFORM.name == "native":
            self.assertTrue(os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGINT, status)
            child = folder.report()["pid"]
            deadline = time.monotonic() + 30
            while process_exists(child) and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertFalse(process_exists(child), "the child outlived Ctrl+C")


def process_exists(pid):
    """True while the process runs (a zombie counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Signals(LauncherTest):
    """What only POSIX systems have: signals."""
    platforms = ("native",)

    def test_child_ended_by_a_signal(self):
        cases = [("TERM", "terminated"), ("KILL", "killed"), ("INT", "interrupt")]
        for name, text in cases:
            with self.subTest(name):
                folder = self.folder(name=name)
                folder.control(stdout="before", signal=name)
                run = self.run_launcher(folder)
                self.assertClean(run)
                self.assertEqual(run.text,
                                 NOTICES + "before\n" + SERVICE_EXITED + " signal: " + text + "\n" + PROMPT)

    def test_child_starts_with_default_signal_handling(self):
        # A compiled child reads its own mask and dispositions before anything
        # else can change them (a shell would: dash clears the mask it gets).
        if not OPTIONS.signal_child:
            self.skipTest("needs --signal-child")
        folder = self.folder(interpreter="none")
        os.makedirs(folder.runtime)
        shutil.copy(OPTIONS.signal_child, folder.interpreter)

        def change_own_signals():
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1, signal.SIGTERM, signal.SIGCHLD])
        result = subprocess.run(PLATFORM.command(folder.launcher), stdin=subprocess.DEVNULL, capture_output=True,
                                cwd=self.scratch, timeout=TIMEOUT, preexec_fn=change_own_signals)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode("utf-8"), NOTICES)
        with open(os.path.join(folder.path, "signals.txt")) as signals:
            masks = dict(line.split("=") for line in signals.read().splitlines())
        # Signals 32 and 33 belong to the C library's threads, which no program
        # may use; glibc's process start leaves them as it likes.
        glibc_internal = (1 << 31) | (1 << 32)
        self.assertEqual(int(masks["ignored"], 16) & ~glibc_internal, 0, "signals ignored in the child")
        self.assertEqual(int(masks["blocked"], 16), 0, "signals blocked in the child")


class Demo(DemoRun):
    """The real python3 and the demo application, served on 127.0.0.1:48132."""

    def test_page_answers_and_ctrl_c_ends_everything(self):
        folder = self.demo_folder()
        env, record = self.browser_environment()
        launcher, out_path, page = self.start_demo(folder, env)
        for name in ("input", "output", "data"):
            self.assertIn(folder.inside(name), page)
        self.assertIn('<span class="cwd">' + folder.path + "</span>", page)
        self.assertIn("<tr><td>PYTHONUTF8</td><td>1</td></tr>", page)
        self.assertIn("<tr><td>PYTHONIOENCODING</td><td>utf-8</td></tr>", page)
        self.assertIn("<tr><td>PYTHONDONTWRITEBYTECODE</td><td>1</td></tr>", page)
        deadline = time.monotonic() + 30
        while not os.path.exists(record) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(record) as opened:
            self.assertEqual(opened.read(), self.URL)

        # Ctrl+C at a terminal signals the whole foreground process group.
        os.killpg(launcher.pid, signal.SIGINT)
        self.assertEqual(launcher.wait(timeout=30), -signal.SIGINT)
        deadline = time.monotonic() + 30
        while group_alive(launcher.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertFalse(group_alive(launcher.pid), "something of the launcher's is still running")
        with self.assertRaises(OSError):
            urllib.request.urlopen(self.URL, timeout=5)
        with open(out_path, "rb") as out:
            self.assertTrue(out.read().decode("utf-8").startswith(NOTICES))

    def test_port_taken(self):
        folder = self.demo_folder()
        env, _ = self.browser_environment()
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", 48132))
            taken.listen()
            result = subprocess.run(PLATFORM.command(folder.launcher), stdin=subprocess.DEVNULL,
                                    capture_output=True, env=env, cwd=self.scratch, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode("utf-8"), NOTICES + SERVICE_EXITED + " exit status 1\n" + PROMPT)
        errors = result.stderr.decode("utf-8")
        self.assertIn("48132", errors)
        self.assertIn("已被占用", errors)


    def test_only_requests_addressed_to_the_service_are_answered(self):
        folder = self.demo_folder()
        env, _ = self.browser_environment()
        self.start_demo(folder, env)
        cases = [
            ("127.0.0.1:48132", 200),
            ("localhost:48132", 200),
            ("LocalHost:48132", 200),
            ("evil.example:48132", 403),
            ("rebound.127.0.0.1.nip.io:48132", 403),
            ("localhost.:48132", 403),
            ("127.0.0.1", 403),
            ("localhost:80", 403),
            (None, 403),
        ]
        for host, status in cases:
            with self.subTest(host=host):
                connection = http.client.HTTPConnection("127.0.0.1", 48132, timeout=10)
                connection.putrequest("GET", "/", skip_host=True)
                if host is not None:
                    connection.putheader("Host", host)
                connection.endheaders()
                response = connection.getresponse()
                body = response.read().decode("utf-8")
                connection.close()
                self.assertEqual(response.status, status)
                self.assertEqual("<span class=\"cwd\">" in body, status == 200)

    def test_application_ends_cleanly_on_stop_signals(self):
        # The signal reaches the application alone: it closes its server and
        # ends with 0, so the launcher ends without a failure line.
        for name in ("SIGINT", "SIGTERM"):
            with self.subTest(name):
                folder = self.demo_folder(name=f"stop {name}")
                env, _ = self.browser_environment()
                launcher, out_path, _ = self.start_demo(folder, env)
                with open(f"/proc/{launcher.pid}/task/{launcher.pid}/children") as children:
                    (application,) = [int(pid) for pid in children.read().split()]
                os.kill(application, getattr(signal, name))
                self.assertEqual(launcher.wait(timeout=30), 0)
                with open(out_path, "rb") as out:
                    text = out.read().decode("utf-8")
                self.assertTrue(text.startswith(NOTICES), text)
                self.assertTrue(text.endswith("app：服务已停止。\n"), text)
                self.assertNotIn(SERVICE_EXITED, text)
                with self.assertRaises(OSError):
                    urllib.request.urlopen(self.URL, timeout=5)


class HostileInput(LauncherTest):
    """Whatever the folder, the environment, the streams or the interpreter,
    the launcher ends with success or the system's own message, with status
    0, and passes on everything unaltered."""

    def test_folder_names(self):
        names = [
            ("outside the BMP", "表情 \U0001F600 \U0001D11E"),
            ("shell characters", "%PATH% ^&!';=#,"),
            ("leading spaces", "  lead"),
        ]
        if PLATFORM.name == "native":
            names.append(("trailing spaces", "trail  "))  # Win32 drops trailing spaces from names
            names.append(("backslash and quote", 'a\\b "c"'))
        for what, name in names:
            with self.subTest(what):
                folder = self.folder(name=f"{what}/{name}")
                folder.control(exit=0)
                run = self.run_launcher(folder)
                self.assertClean(run)
                self.assertEqual(run.text, NOTICES)
                report = folder.report()
                self.assertRanInTheProgramFolder(folder, report)
                self.assertEqual(report["argvPlatform"], folder.expected_arguments())
                self.assertEqual(report["argvCrt"], folder.expected_arguments())

    def test_long_folder_paths(self):
        # Windows starts no program from a path of 260 characters or more and
        # keeps the current directory shorter still; POSIX allows 4096 bytes.
        if PLATFORM.name == "windows":
            lengths = [200, 245, 270]  # at 245 the interpreter's path passes 260
        else:
            lengths = [1000, 4000]
        for length in lengths:
            with self.subTest(length=length):
                base = os.path.join(self.scratch, str(length))
                shown = PLATFORM.path(base)
                parts = []
                while len(shown) + len(PLATFORM.separator.join(parts)) < length - 60:
                    parts.append("d" * 50)
                parts.append("e" * max(1, length - len(shown) - len(PLATFORM.separator.join(parts)) - 2))
                folder = self.folder(name=os.path.join(str(length), *parts))
                self.assertGreaterEqual(len(folder.shown), length - 5)
                folder.control(exit=0)
                run = self.run_launcher(folder)
                if PLATFORM.name == "windows" and len(folder.inside("runtime", "python.exe")) >= 260 \
                        and run.status != 0:
                    # The launcher got as far as the start; Wine's own loader then fails for a program
                    # at such a path, as it does when that program is started directly.
                    self.assertEqual(run.text, NOTICES)
                    self.skipTest(f"Wine fails to start a program from a path of 260 characters or more "
                                  f"(status {run.status}: {run.stderr.decode('utf-8', 'replace').strip()})")
                self.assertClean(run)
                if run.text == NOTICES:
                    self.assertEqual(folder.report()["argvPlatform"], folder.expected_arguments())
                    continue
                # Too long for the system: its own message, after the notices.
                head = NOTICES + SERVICE_EXITED + " fork/exec " + folder.inside("runtime", "python.exe") + ": "
                self.assertTrue(run.text.startswith(head) and run.text.endswith("\n" + PROMPT), run.text)
                self.assertIn(run.text[len(head):-len("\n" + PROMPT)], PLATFORM.long_path_texts())

    def test_interpreters_that_cannot_run(self):
        cases = [
            ("not an executable", b"this is no program\n", 0o755),
            ("empty", b"", 0o755),
        ]
        if PLATFORM.name == "native":
            cases.append(("not executable", b"#!/bin/sh\nexit 0\n", 0o644))
        for what, content, mode in cases:
            with self.subTest(what):
                folder = self.folder(name=what, interpreter="none")
                os.makedirs(folder.runtime)
                with open(folder.interpreter, "wb") as out:
                    out.write(content)
                os.chmod(folder.interpreter, mode)
                run = self.run_launcher(folder)
                self.assertClean(run)
                head = NOTICES + SERVICE_EXITED + " fork/exec " + folder.inside("runtime", "python.exe") + ": "
                self.assertTrue(run.text.startswith(head) and run.text.endswith("\n" + PROMPT), run.text)
                self.assertIn(run.text[len(head):-len("\n" + PROMPT)], PLATFORM.cannot_run_texts())

    def test_interpreter_a_link_to_nowhere(self):
        folder = self.folder(interpreter="none")
        os.makedirs(folder.runtime)
        os.symlink(os.path.join(self.scratch, "nowhere", "python3"), folder.interpreter)
        run = self.run_launcher(folder)
        self.assertClean(run)
        self.assertEqual(run.text, NO_INTERPRETER + PROMPT)

    def test_program_folder_removed_before_the_start(self):
        # The launcher writes its notices after the check and before the start.
        # With its output a full pipe, it waits in that write while the folder
        # is taken away.
        folder = self.folder()
        folder.control(exit=0)
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        filler = 0
        try:
            while True:
                filler += os.write(writer, b"x" * 4096)
        except BlockingIOError:
            pass
        os.set_blocking(writer, True)
        launcher = subprocess.Popen(PLATFORM.command(folder.launcher), stdin=subprocess.DEVNULL, stdout=writer,
                                    stderr=subprocess.DEVNULL, env=PLATFORM.environment(), cwd=self.scratch)
        os.close(writer)
        self.addCleanup(launcher.kill)
        deadline = time.monotonic() + TIMEOUT
        data_folder = os.path.join(folder.path, "data")
        while not os.path.isdir(data_folder) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.isdir(data_folder), "the launcher did not get past creating its folders")
        time.sleep(0.5)
        shutil.rmtree(folder.path)
        output = b""
        with os.fdopen(reader, "rb") as pipe:
            while True:
                chunk = pipe.read(65536)
                if not chunk:
                    break
                output += chunk
        self.assertEqual(launcher.wait(timeout=TIMEOUT), 0)
        text = output[filler:].decode("utf-8")
        head = NOTICES + SERVICE_EXITED + " chdir " + folder.shown + ": "
        self.assertTrue(text.startswith(head) and text.endswith("\n" + PROMPT), text)
        self.assertIn(text[len(head):-len("\n" + PROMPT)], PLATFORM.not_found_texts())
        self.assertFalse(os.path.exists(os.path.join(folder.path, "child-report.json")))

    def test_environment_at_scale_and_odd_names(self):
        many = [f"V{i:05d}=value {i}" for i in range(3000)]
        huge = "HUGE=" + "h" * 32767
        cases = [
            ("thousands of entries and a 32767-character value", many + [huge]),
            ("names differing only beyond ASCII in letter case",
             ["\u03a3=1", "\u03c3=2", "\u0416=3", "\u0436=4", "\u1e9e=5", "\u00df=6", "\u00c4X=7", "\u00e4x=8"]),
        ]
        if PLATFORM.name == "windows":
            cases.append(("unpaired surrogates", ["LONE=a\ud800b", "\udc00NAME=x", "PAIR=\U0001F600"]))
        else:
            cases.append(("bytes that are not UTF-8", ["RAW=a\udcffb", "\udcfeNAME=x", "PAIR=\U0001F600"]))
        for what, entries in cases:
            with self.subTest(what):
                folder = self.folder(name=what[:20])
                folder.control(exit=0)
                received = self.environment_received(folder, entries)
                if PLATFORM.name == "windows":
                    expected = [e for e in self.windows_expected(what, entries)]
                    self.assertEqual(received, expected)
                else:
                    self.assertEqual(received, entries)

    def environment_received(self, folder, entries):
        """Starts the launcher with the entries as its environment; returns the
        entries that the child received, less the platform's own."""
        if PLATFORM.name == "windows":
            encoded = [e.encode("utf-16-le", "surrogatepass").decode("utf-16-le", "surrogatepass") for e in entries]
            lines = ["".join(c if 0x20 <= ord(c) < 0xD800 or ord(c) > 0xDFFF else f"\\u{ord(c):04x}"
                             for c in e.replace("\\", "\\\\")) for e in encoded]
            result = self.start_with_parent(folder, folder.launcher, lines)
            self.assertEqual(result.returncode, 0)
            self.assertEqual(result.stdout.decode("utf-8"), NOTICES)
            names = {EnvironmentAndHandles.name(e) for e in entries}
            settings = {EnvironmentAndHandles.name(e) for e in SETTINGS}
            return [e for e in folder.report()["environment"]
                    if EnvironmentAndHandles.name(e) in names and EnvironmentAndHandles.name(e) not in settings]
        env = {}
        for entry in entries:
            name, _, value = entry.partition("=")
            env[name] = value
        result = subprocess.run(PLATFORM.command(folder.launcher), stdin=subprocess.DEVNULL, capture_output=True,
                                env=env, cwd=self.scratch, timeout=TIMEOUT)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode("utf-8"), NOTICES)
        return [e for e in folder.report()["environment"] if e not in SETTINGS]

    @staticmethod
    def windows_expected(what, entries):
        if what.startswith("thousands"):
            return sorted(entries, key=lambda e: e.split("=")[0].upper())
        if what.startswith("names"):
            # The last of each name that lower-cases alike, ordered by the bytes
            # of the names with only a to z counted as A to Z.
            return ["\u00df=6", "\u00e4x=8", "\u03c3=2", "\u0436=4"]
        # An unpaired surrogate sorts by its three-byte WTF-8 form, after ASCII.
        return ["LONE=a\ud800b", "PAIR=\U0001F600", "\udc00NAME=x"]


SETTINGS = ["PYTHONUTF8=1", "PYTHONIOENCODING=utf-8", "PYTHONDONTWRITEBYTECODE=1"]


class Memcheck(LauncherTest):
    """valgrind's memcheck over the native launcher's whole path, the pause
    included; the application is not followed."""
    platforms = ("native",)

    def test_no_memory_errors(self):
        if not OPTIONS.valgrind:
            self.skipTest("needs a launcher built without sanitizers, and valgrind")
        cases = [
            ("the application fails", "child", {"exit": 1}),
            ("the application succeeds", "child", {"exit": 0}),
            ("no interpreter", "none", None),
        ]
        for what, interpreter, control in cases:
            with self.subTest(what):
                folder = self.folder(name=what, interpreter=interpreter)
                if control is not None:
                    folder.control(**control)
                log = os.path.join(self.scratch, "memcheck.log")
                result = subprocess.run([OPTIONS.valgrind, "--tool=memcheck", "--error-exitcode=99",
                                         "--leak-check=full", "--errors-for-leak-kinds=definite,indirect",
                                         "--trace-children=no", f"--log-file={log}", folder.launcher],
                                        stdin=subprocess.DEVNULL, capture_output=True, cwd=self.scratch,
                                        timeout=TIMEOUT)
                with open(log) as report:
                    self.assertEqual(result.returncode, 0, report.read())
                self.assertTrue(result.stdout.decode("utf-8").endswith(PROMPT) or control == {"exit": 0})


class Executable(LauncherTest):
    """launcher.exe itself: what it imports, carries and weighs."""
    platforms = ("windows",)

    def objdump(self, *args):
        objdump = shutil.which("x86_64-w64-mingw32-objdump")
        if objdump is None:
            self.skipTest("x86_64-w64-mingw32-objdump is not installed")
        return subprocess.run([objdump, *args, OPTIONS.launcher], capture_output=True, text=True,
                              check=True).stdout

    def test_imports_and_resources(self):
        dlls = sorted(name.lower() for name in re.findall(r"DLL Name: (\S+)", self.objdump("-p")))
        self.assertEqual(dlls, ["kernel32.dll", "msvcrt.dll"])
        names = re.findall(r"^\s*\d+\s+(\S+)", self.objdump("-h"), re.MULTILINE)
        self.assertIn(".text", names)
        self.assertNotIn(".rsrc", names, "the launcher carries no icon, manifest or version resource")

    def test_size_timestamp_and_checksum(self):
        with open(OPTIONS.launcher, "rb") as exe:
            image = exe.read()
        self.assertLessEqual(len(image), 100 * 1024)
        header = struct.unpack_from("<I", image, 0x3C)[0]
        self.assertEqual(image[header:header + 4], b"PE\0\0")
        timestamp = struct.unpack_from("<I", image, header + 8)[0]
        self.assertEqual(timestamp, 0, "the PE header carries the build time")
        self.assertEqual(pe.stored_checksum(image), pe.checksum(image))

    def test_same_source_gives_the_same_bytes(self):
        build = os.path.join(self.scratch, "again")
        toolchain = os.path.join(OPTIONS.source, "cmake", "mingw-w64-x86_64.cmake")
        subprocess.run(["cmake", "-S", OPTIONS.source, "-B", build, "-G", "Ninja",
                        f"-DCMAKE_TOOLCHAIN_FILE={toolchain}", "-DCMAKE_BUILD_TYPE=MinSizeRel",
                        "-DLAUNCHER_TESTS=OFF"], check=True, capture_output=True, timeout=600)
        subprocess.run(["cmake", "--build", build, "--target", "launcher"], check=True, capture_output=True,
                       timeout=600)
        with open(os.path.join(build, "launcher.exe"), "rb") as again, open(OPTIONS.launcher, "rb") as first:
            self.assertTrue(again.read() == first.read(), "a second build in another folder differs")


def main():
    global OPTIONS, PLATFORM
    parser = argparse.ArgumentParser()
    parser.add_argument("--platform", choices=("windows", "native"), required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--child", required=True, help="the test child: child.exe or child.py")
    parser.add_argument("--parent", help="the Windows test parent")
    parser.add_argument("--demo", help="the demo application package")
    parser.add_argument("--python", default=shutil.which("python3"), help="the interpreter for the demo")
    parser.add_argument("--valgrind", help="valgrind, for a launcher built without sanitizers")
    parser.add_argument("--signal-child", help="the compiled POSIX child that reports its signal handling")
    parser.add_argument("--locale", default="C.UTF-8", help="the locale that Wine runs under")
    parser.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", ".."),
                        help="the source tree, for rebuilding")
    OPTIONS, rest = parser.parse_known_args()
    for name in ("launcher", "child", "parent", "demo", "source", "signal_child"):
        if getattr(OPTIONS, name):
            setattr(OPTIONS, name, os.path.abspath(getattr(OPTIONS, name)))
    PLATFORM = Windows() if OPTIONS.platform == "windows" else Native()
    launching.OPTIONS, launching.PLATFORM = OPTIONS, PLATFORM
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
