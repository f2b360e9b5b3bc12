#!/usr/bin/env python3
"""A stand-in for the application's interpreter on POSIX systems, the twin of
child.cpp: copied as runtime/python.exe, it writes what it received into
child-report.json in its current directory (with its parent's current
directory, as the kernel shows it), then behaves as
child-control.txt beside it says (exit, stdout, stderr, readline, sleep,
rawinput, and signal=NAME to end by that signal)."""
import json
import os
import signal
import stat
import sys
import time
import tty


def kind(fd):
    try:
        mode = os.fstat(fd).st_mode
    except OSError:
        return "invalid"
    if os.isatty(fd):
        return "console"
    if stat.S_ISFIFO(mode):
        return "pipe"
    if stat.S_ISREG(mode):
        return "disk"
    return "char" if stat.S_ISCHR(mode) else "unknown"


def parent_cwd():
    """The current directory of the process that started this one: the
    launcher's own."""
    try:
        return os.readlink(f"/proc/{os.getppid()}/cwd")
    except OSError as error:
        return f"unreadable: {error}"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    control = {}
    try:
        with open(os.path.join(here, "child-control.txt"), encoding="utf-8") as lines:
            for line in lines:
                key, sep, value = line.rstrip("\n").partition("=")
                if sep:
                    control[key] = value
    except OSError:
        pass

    # The environment as the process was given it: Python adds to its own
    # copy at start-up (LC_CTYPE), so read the kernel's.
    with open("/proc/self/environ", "rb") as initial:
        environment = [entry.decode("utf-8", "surrogateescape") for entry in initial.read().split(b"\0") if entry]
    report = {
        "argvPlatform": sys.argv,
        "argvCrt": sys.argv,
        "cwd": os.getcwd(),
        "parentCwd": parent_cwd(),
        "pid": os.getpid(),
        "environment": environment,
        "stdin": kind(0),
        "stdout": kind(1),
        "stderr": kind(2),
    }
    with open("child-report.json", "w", encoding="utf-8") as out:
        json.dump(report, out)

    # Written unbuffered, as the Windows child does, so that a broken pipe
    # shows at once.
    for key, fd in (("stdout", 1), ("stderr", 2)):
        if key in control:
            try:
                os.write(fd, (control[key] + "\n").encode("utf-8"))
            except OSError:
                pass
    if control.get("readline") == "1":
        got = b""
        while True:
            try:
                byte = os.read(0, 1)
            except OSError:
                break
            if not byte or byte == b"\n":
                break
            got += byte
        with open("child-read.txt", "wb") as out:
            out.write(got)
    if control.get("rawinput") == "1" and os.isatty(0):
        tty.setraw(0)
    if "sleep" in control:
        time.sleep(int(control["sleep"]) / 1000)
    if "signal" in control:
        number = getattr(signal, "SIG" + control["signal"])
        # Python handles SIGINT itself; the default is what ends a process.
        signal.signal(number, signal.SIG_DFL) if number != signal.SIGKILL else None
        os.kill(os.getpid(), number)
    os._exit(int(control.get("exit", "0"), 0) & 0xFF)


if __name__ == "__main__":
    main()
