#!/usr/bin/env python3
"""Measures what the launcher adds to every start, side by side in one run,
and prints the figures against their targets.

Under Wine: launcher.exe against the child started directly and against a
minimal launcher (GetModuleFileNameW, CreateProcessW, WaitForSingleObject),
in alternating runs: median wall time (ratios as the median of per-round ratios), peak memory of the launching process
and the DLLs each loads. Natively: the launcher against a minimal
posix_spawn + waitpid launcher, and the instructions the launcher's own
process executes (callgrind, children not followed). And the size of
launcher.exe with the DLLs it imports. Last, the packaged start: from the
launcher's start to the first page of a packaged application that imports
pip and setuptools, with checked-hash, unchecked-hash and no byte code.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import packaged_start

PEAK = None  # the peak helper, set in main()


def program_folder(scratch, name, launcher, child):
    folder = os.path.join(scratch, name)
    os.makedirs(os.path.join(folder, "runtime"))
    target = os.path.join(folder, os.path.basename(launcher))
    shutil.copy(launcher, target)
    shutil.copy(child, os.path.join(folder, "runtime", "python.exe"))
    for sub in ("input", "output", "data"):
        os.makedirs(os.path.join(folder, sub))
    return target


def timed_run(command, env):
    """Runs a command through the peak helper; returns its wall time in
    seconds and the peak resident memory of its own process in KiB."""
    result = subprocess.run([PEAK, *command], stdin=subprocess.DEVNULL, capture_output=True, env=env, check=True)
    nanoseconds, peak, status = (int(field) for field in result.stdout.split())
    if status != 0:
        raise SystemExit(f"{command} ended with {status}")
    return nanoseconds / 1e9, peak


def compare(commands, runs, env):
    """Runs each command `runs` times, alternating; returns the wall times of
    each run, in rounds, and the largest peak memory of each."""
    times = {name: [] for name in commands}
    memory = {name: 0 for name in commands}
    for _ in range(runs):
        for name, command in commands.items():
            elapsed, peak = timed_run(command, env)
            times[name].append(elapsed)
            memory[name] = max(memory[name], peak)
    return times, memory


def ratio(times, name, base):
    """The median over rounds of one command's time to another's: each round
    runs them back to back, so the machine's drift cancels."""
    return statistics.median(a / b for a, b in zip(times[name], times[base]))


def measure(title, commands, runs, env, scale, unit):
    """Warms each command up, runs them side by side and prints each one's
    median wall time (times `scale`, in `unit`) and peak memory. Returns the
    wall times of every round."""
    for command in commands.values():  # warm the caches (and Wine's prefix)
        timed_run(command, env)
    times, memory = compare(commands, runs, env)
    print(f"{title}, {runs} alternating runs each (median wall, peak memory of the process):")
    for name in commands:
        print(f"  {name:18s} {statistics.median(times[name]) * scale:8.1f} {unit}   {memory[name] / 1024:6.1f} MiB")
    return times


def verdict(value, target):
    return "meets" if value <= target else "MISSES"


def loaded_dlls(command, env):
    env = dict(env, WINEDEBUG="+loaddll")
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env)
    names = re.findall(r'Loaded L"([^"]+)"', result.stderr.decode("utf-8", "replace"))
    # The libraries of the launching process and of the child it starts; the
    # executables themselves are not counted.
    return sorted({os.path.basename(n).lower() for n in names if n.lower().endswith(".dll")})


def windows(options, scratch):
    env = dict(os.environ, WINEDEBUG="-all", LC_ALL="C.UTF-8")
    launcher = program_folder(scratch, "launcher", options.launcher_exe, options.noop_exe)
    minimal = program_folder(scratch, "minimal", options.minimal_exe, options.noop_exe)
    child = os.path.join(os.path.dirname(launcher), "runtime", "python.exe")
    commands = {"child directly": ["wine", child], "minimal launcher": ["wine", minimal],
                "launcher.exe": ["wine", launcher]}
    times = measure("Under Wine", commands, options.wine_runs, env, 1e3, "ms")
    to_minimal = ratio(times, "launcher.exe", "minimal launcher")
    print(f"  launcher.exe / minimal launcher: {to_minimal:.3f}x (target <= 1.05x: {verdict(to_minimal, 1.05)})")
    print(f"  launcher.exe / child directly:   {ratio(times, 'launcher.exe', 'child directly'):.3f}x")
    ours = loaded_dlls(commands["launcher.exe"], env)
    theirs = loaded_dlls(commands["minimal launcher"], env)
    print(f"  DLLs loaded: launcher.exe {len(ours)}, minimal launcher {len(theirs)} "
          f"({verdict(len(ours), len(theirs))} 'no more than the minimal launcher')")
    extra = sorted(set(ours) - set(theirs))
    if extra:
        print(f"    loaded by launcher.exe only: {', '.join(extra)}")


def size(options):
    size = os.path.getsize(options.launcher_exe)
    objdump = shutil.which("x86_64-w64-mingw32-objdump")
    imports = []
    if objdump:
        headers = subprocess.run([objdump, "-p", options.launcher_exe], capture_output=True, text=True).stdout
        imports = re.findall(r"DLL Name: (\S+)", headers)
    print(f"launcher.exe: {size} bytes = {size / 1024:.1f} KiB (target <= 100 KiB: {verdict(size, 100 * 1024)}); "
          f"imports {', '.join(imports)}")


def native(options, scratch):
    env = dict(os.environ)
    launcher = program_folder(scratch, "native-launcher", options.launcher, options.noop)
    minimal = program_folder(scratch, "native-minimal", options.minimal, options.noop)
    commands = {"minimal launcher": [minimal], "launcher": [launcher]}
    times = measure("Natively", commands, options.native_runs, env, 1e6, "us")
    to_minimal = ratio(times, "launcher", "minimal launcher")
    print(f"  launcher / minimal launcher: {to_minimal:.3f}x (target <= 1.10x: {verdict(to_minimal, 1.10)})")
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        print("  instructions: valgrind is not installed")
        return
    for name, command in commands.items():
        out = os.path.join(scratch, f"callgrind-{name.replace(' ', '-')}.out")
        result = subprocess.run([valgrind, "--tool=callgrind", "--trace-children=no", f"--callgrind-out-file={out}",
                                 *command], stdin=subprocess.DEVNULL, capture_output=True, text=True)
        found = re.search(r"Collected : (\d+)", result.stderr)
        print(f"  instructions of {name}'s own process: {int(found.group(1)):,}" if found else
              f"  instructions of {name}: not measured")


def packaged(options):
    reason = packaged_start.missing()
    if reason:
        print(f"Packaged start: not measured: {reason}")
        return
    print(f"Packaged start, an application importing pip and setuptools, {options.packaged_runs} rounds of the "
          f"three folders (median time from the native launcher's start to the first page):")
    times = packaged_start.measure(options.launcher, options.packaged_runs)
    for name, runs in times.items():
        print(f"  {name:18s} {statistics.median(runs) * 1e3:8.1f} ms")
    to_none = ratio(times, "checked-hash", "no byte code")
    to_unchecked = ratio(times, "checked-hash", "unchecked-hash")
    print(f"  checked-hash / no byte code:    {to_none:.3f}x (target <= 0.6x: {verdict(to_none, 0.6)})")
    print(f"  checked-hash / unchecked-hash:  {to_unchecked:.3f}x (target <= 1.05x: {verdict(to_unchecked, 1.05)})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--launcher-exe", required=True)
    parser.add_argument("--minimal-exe", required=True)
    parser.add_argument("--noop-exe", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--noop", required=True)
    parser.add_argument("--peak", required=True, help="the helper that times a command and reads its peak memory")
    parser.add_argument("--wine-runs", type=int, default=41)
    parser.add_argument("--native-runs", type=int, default=301)
    parser.add_argument("--packaged-runs", type=int, default=15)
    options = parser.parse_args()
    global PEAK
    PEAK = os.path.abspath(options.peak)
    scratch = tempfile.mkdtemp(prefix="launcher-bench-")
    try:
        size(options)
        native(options, scratch)
        windows(options, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    # Last: it moves this process into a network namespace of its own.
    packaged(options)
    return 0


if __name__ == "__main__":
    sys.exit(main())
