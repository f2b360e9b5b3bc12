#!/usr/bin/env python3
"""Packages a large app made from wheels with the packaging command and with
the hand-made pipeline (pip install --target, compileall -j0 with
checked-hash byte code, Info-ZIP's zip -r -X), side by side in one run, and
prints the time, the peak memory and the zip's size of each, and the ratio.

The app has the shape of a local model UI: pure-Python packages made from
copies of the standard library, one large DLL (half random, half
compressible bytes), other binaries, and many small data files, each kind
in a wheel of its own (the binaries in a win_amd64 one).

    bench/package_speed.py --size quick     # a minute or two
    bench/package_speed.py --size large --rounds 1  # an 8 GB app, by hand: ~25 GB of disk
    bench/package_speed.py --size large --largest-mb 4500   # an entry past 4 GiB

The command runs twice in each round, side by side: with an empty cache of
its own (a packager's first run) and with --no-cache.
"""
import argparse
import hashlib
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import sysconfig
import tempfile
import time
import zipfile
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
MINOR = sys.version_info[1]
MIB = 1 << 20

# packages, .py files in each, the largest file (MB), other binaries (count,
# smallest MB, largest MB), small data files
SIZES = {
    "quick": dict(packages=1, sources=1500, largest=64, binaries=(5, 2, 8), data=2000),
    "medium": dict(packages=2, sources=5000, largest=1200, binaries=(10, 20, 60), data=8000),
    "large": dict(packages=3, sources=5000, largest=2000, binaries=(50, 20, 200), data=20000),
    # Many small files and one DLL-like binary: what a repeat run spends on
    # each file, beside the bytes.
    "small-files": dict(packages=2, sources=5000, largest=600, binaries=(2, 5, 10), data=60000),
}


def text_block(size, seed):
    """Bytes that compress as program text does."""
    chooser = random.Random(seed)
    words = [w.encode() for w in "the of and to in is for that with as on be by this import def return class "
             "self value name data model weight layer tensor None True False if else".split()]
    block = bytearray()
    while len(block) < size:
        block += chooser.choice(words) + (b"\n" if chooser.random() < 0.1 else b" ")
    return bytes(block[:size])


def write_binary(stream, size, seed):
    """Half random, half compressible bytes, in one-MiB pieces."""
    block = text_block(4 * MIB, seed)
    written = 0
    index = 0
    while written < size:
        piece = min(MIB, size - written)
        stream.write(os.urandom(piece) if index % 2 else block[(index * 7919) % (3 * MIB):][:piece])
        written += piece
        index += 1


def make_wheel(folder, name, tag, files):
    """A wheel holding `files` ({path: bytes, or a callable writing into a
    stream and its size}), stored, with its metadata."""
    dist_info = f"{name}-1.0.dist-info"
    path = folder / f"{name}-1.0-{tag}.whl"
    record = []
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED, allowZip64=True) as wheel:
        for arcname, content in files:
            if callable(content):
                with wheel.open(zipfile.ZipInfo(arcname, (2024, 1, 1, 0, 0, 0)), "w", force_zip64=True) as stream:
                    content(stream)
            else:
                wheel.writestr(arcname, content)
            record.append(f"{arcname},,")
        wheel.writestr(f"{dist_info}/METADATA", f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n")
        wheel.writestr(f"{dist_info}/WHEEL", f"Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: "
                                             f"{'true' if tag.startswith('py3') else 'false'}\nTag: {tag}\n")
        record += [f"{dist_info}/METADATA,,", f"{dist_info}/WHEEL,,", f"{dist_info}/RECORD,,"]
        wheel.writestr(f"{dist_info}/RECORD", "\n".join(record) + "\n")
    return path


def standard_library_sources(count):
    """`count` .py files of this Python's standard library, with their text."""
    library = Path(sysconfig.get_paths()["stdlib"])
    # Files that name this machine's Python (which the command refuses to
    # ship), and tests that the compiler warns about.
    machine = {os.fsencode(sys.prefix), os.fsencode(sys.base_prefix)}
    found = []
    for path in sorted(library.rglob("*.py")):
        inside = path.parts[len(library.parts):]
        if {"site-packages", "test", "tests", "idle_test"} & set(inside):
            continue
        try:
            text = path.read_bytes()
            compile(text, str(path), "exec")
        except (SyntaxError, ValueError, OSError):
            continue
        if any(folder in text for folder in machine):
            continue
        found.append((path.relative_to(library).as_posix(), text))
    # As many as asked for: the library again in folders of their own.
    return [(f"copy{index // len(found)}/{path}", text)
            for index, (path, text) in ((index, found[index % len(found)]) for index in range(count))]


def make_inputs(folder, size, largest_mb):
    """The wheels, the app, a stand-in embeddable distribution and launcher."""
    shape = dict(SIZES[size])
    if largest_mb:
        shape["largest"] = largest_mb
    wheels = folder / "wheels"
    wheels.mkdir()
    sources = standard_library_sources(shape["sources"])
    for index in range(shape["packages"]):
        name = f"purelib{index}"
        make_wheel(wheels, name, "py3-none-any", [(f"{name}/{path}", text) for path, text in sources])
    tag = f"cp3{MINOR}-cp3{MINOR}-win_amd64"
    count, smallest, biggest = shape["binaries"]
    chooser = random.Random(7)
    binaries = [("torchish/lib/big_kernels.dll",
                 lambda stream: write_binary(stream, shape["largest"] * 1000 * 1000, 1))]
    for index in range(count):
        megabytes = chooser.randint(smallest, biggest)
        binaries.append((f"torchish/lib/part{index:02d}.dll",
                         lambda stream, megabytes=megabytes, index=index:
                         write_binary(stream, megabytes * 1000 * 1000, 100 + index)))
    binaries.append(("torchish/__init__.py", b"VERSION = '1.0'\n"))
    make_wheel(wheels, "torchish", tag, binaries)
    small = [(f"datafiles/d{index // 1000:02d}/item{index:05d}.json",
              b'{"id": %d, "label": "%s"}\n' % (index, text_block(chooser.randint(40, 4000), index)))
             for index in range(shape["data"])]
    small.append(("datafiles/__init__.py", b""))
    make_wheel(wheels, "datafiles", "py3-none-any", small)

    app = folder / "app"
    app.mkdir()
    (app / "__init__.py").write_text("")
    (app / "__main__.py").write_text("import purelib0, torchish, datafiles\nprint('ready')\n")
    embed = folder / "embed"
    embed.mkdir()
    # The DOS header, pointing to the PE signature and file header of an
    # AMD64 image (0x8664): all of python.exe the command reads.
    (embed / "python.exe").write_bytes(b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x40) + b"PE\0\0"
                                       + struct.pack("<H", 0x8664) + b"\0" * 18)
    (embed / f"python3{MINOR}._pth").write_bytes(f"python3{MINOR}.zip\r\n.\r\n#import site\r\n".encode())
    (embed / f"python3{MINOR}.dll").write_bytes(b"MZ stand-in")
    with zipfile.ZipFile(embed / f"python3{MINOR}.zip", "w"):
        pass
    launcher = folder / "launcher.exe"
    launcher.write_bytes(b"MZ stand-in launcher")
    requirements = folder / "requirements.txt"
    requirements.write_text("".join(f"{wheel.name.split('-')[0]}\n" for wheel in sorted(wheels.glob("*.whl"))))
    return wheels, app, embed, launcher, requirements


def measured(command, **kwargs):
    """Runs a command; its wall time in seconds and the peak resident memory
    of the largest process it started, itself included, in MiB."""
    # What the run before wrote goes to the disk first, not while this one runs.
    os.sync()
    started = time.monotonic()
    kwargs.setdefault("env", dict(os.environ, PIP_ROOT_USER_ACTION="ignore", PIP_CONFIG_FILE=os.devnull))
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"{command[:3]}... ended with status {process.returncode}")
    return elapsed, usage.ru_maxrss / 1024


def pipeline(folder, wheels, app, requirements):
    """pip install --target, compileall -j0 checked-hash, zip -r -X: the
    time of each step, the peak memory and the zip's size."""
    program = folder / "pipeline" / "app"
    site_packages = program / "runtime" / "Lib" / "site-packages"
    program.mkdir(parents=True)
    shutil.copytree(app, program / "app")
    steps = [
        [sys.executable, "-m", "pip", "install", "--target", str(site_packages), "--platform", "win_amd64",
         "--python-version", f"3.{MINOR}", "--implementation", "cp", "--only-binary=:all:", "--no-compile",
         "--no-index", "--find-links", str(wheels), "--requirement", str(requirements), "--quiet",
         "--disable-pip-version-check"],
        [sys.executable, "-m", "compileall", "-q", "-j0", "--invalidation-mode", "checked-hash", str(program)],
        ["sh", "-c", f'cd "{program.parent}" && zip -q -r -X app.zip app'],
    ]
    times = []
    peak = 0.0
    for step in steps:
        elapsed, memory = measured(step)
        times.append(elapsed)
        peak = max(peak, memory)
    size = (program.parent / "app.zip").stat().st_size
    shutil.rmtree(folder / "pipeline")
    return times, peak, size


def command_environment(folder, cache_home):
    """The command's environment: a cache of its own, and uv, which
    installs the --wheels folder, as if installed for its Python, with a
    cache of its own in `folder`."""
    from index_speed import install_uv
    uv = install_uv(SOURCE / "build" / "bench-tools")
    return dict(os.environ, PIP_ROOT_USER_ACTION="ignore", PIP_CONFIG_FILE=os.devnull,
                XDG_CACHE_HOME=str(cache_home), PYTHONPATH=str(uv.parent.parent),
                UV_CACHE_DIR=str(folder / "command-uv-cache"))


def command_run(folder, wheels, app, embed, launcher, requirements, cached=True, prefix=()):
    """The packaging command, with an empty cache of its own or with
    --no-cache, started with `prefix` (as taskset -c 0,1): its time, peak
    memory, the zip's size and hash."""
    out = folder / "command"
    cache_home = folder / "command-cache"
    environment = command_environment(folder, cache_home)
    environment.pop("VELMARO_PACKAGE_CACHE_SIZE", None)
    elapsed, peak = measured([*prefix, sys.executable, str(SOURCE / "scripts" / "package"), "--python", str(embed),
                              "--app", str(app), "--out", str(out), "--launcher", str(launcher),
                              "--wheels", str(wheels), "--requirements", str(requirements),
                              *([] if cached else ["--no-cache"])], env=environment)
    shutil.rmtree(cache_home, ignore_errors=True)
    made = out / "app.zip"
    digest = hashlib.sha256()
    with open(made, "rb") as stream:
        for chunk in iter(lambda: stream.read(MIB), b""):
            digest.update(chunk)
    with zipfile.ZipFile(made) as archive:
        if archive.testzip() is not None:
            raise SystemExit("the command's zip does not read back with zipfile")
    # ZIP64 as other readers take it: an entry or the archive past 4 GiB.
    for tool in (["unzip", "-tq"], ["7z", "t"]):
        if shutil.which(tool[0]):
            checked = subprocess.run([*tool, str(made)], stdin=subprocess.DEVNULL, capture_output=True, text=True)
            if checked.returncode != 0:
                raise SystemExit(f"the command's zip does not test right with {tool[0]}: {checked.stdout[-500:]}")
    size = made.stat().st_size
    shutil.rmtree(out)
    return elapsed, peak, size, digest.hexdigest()


def incremental(folder, wheels, app, embed, launcher, requirements, processors=None):
    """The command with a cache of its own: cold, after a one-line edit,
    with nothing changed, after one new small wheel; the time of each. With
    `processors`, each run is made again beside it on those processors
    alone (taskset -c), with a cache and OUT of its own."""
    variants = [("", [])]
    if processors:
        variants.append((f", taskset -c {processors}", ["taskset", "-c", processors]))

    def command(number, prefix):
        return [*prefix, sys.executable, str(SOURCE / "scripts" / "package"), "--python", str(embed), "--app",
                str(app), "--out", str(folder / f"incremental{number}"), "--launcher", str(launcher), "--wheels",
                str(wheels), "--requirements", str(requirements), "--force", "--quiet"]

    def environment(number):
        found = command_environment(folder, folder / f"cache{number}")
        found["UV_CACHE_DIR"] = str(folder / f"command-uv-cache{number}")
        return found

    def edit():
        with open(app / "__main__.py", "a") as stream:
            stream.write("print('one more line')\n")

    def new_wheel():
        make_wheel(wheels, "smallnew", "py3-none-any", [("smallnew/__init__.py", b"VALUE = 1\n")])
        with open(requirements, "a") as stream:
            stream.write("smallnew\n")

    # First the same cold run with --no-cache, in an OUT of its own: the
    # ratios are to it too.
    uncached = {}
    for number, (label, prefix) in enumerate(variants):
        run = command(number, prefix)
        at = run.index("--out")
        uncached[number], peak = measured([*run[:at + 1], str(folder / "uncached"), *run[at + 2:], "--no-cache"],
                                          env=environment(number))
        shutil.rmtree(folder / "uncached")
        what = "cold, --no-cache" + label
        print(f"{what:<44} {uncached[number]:>8.1f}s {'':>13} {1:>6.2f}x {peak:>8.0f} MiB", flush=True)
    times = {number: [] for number in range(len(variants))}
    for what, change in (("cold, an empty cache", None), ("after a one-line edit", edit),
                         ("with nothing changed", None), ("after one new small wheel", new_wheel)):
        if change is not None:
            change()
        for number, (label, prefix) in enumerate(variants):
            elapsed, peak = measured(command(number, prefix), env=environment(number))
            times[number].append((what, elapsed, peak))
            cold = times[number][0][1]
            print(f"{what + label:<44} {elapsed:>8.1f}s {elapsed / cold:>6.2f}x cold "
                  f"{elapsed / uncached[number]:>6.2f}x {peak:>8.0f} MiB", flush=True)
    for number, (label, _) in enumerate(variants):
        shutil.rmtree(folder / f"incremental{number}")
        run, edited, unchanged = times[number][0][1], times[number][1][1], times[number][2][1]
        print(f"targets{label}: an empty cache at most 1.10x --no-cache: "
              f"{'met' if run <= 1.10 * uncached[number] else 'NOT met'}"
              f"; nothing changed no slower than an edit: {'met' if unchanged <= edited else 'NOT met'}; "
              f"both within 0.10x --no-cache cold: "
              f"{'met' if max(edited, unchanged) <= 0.10 * uncached[number] else 'NOT met'}")
    return times[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", choices=sorted(SIZES), default="quick")
    parser.add_argument("--largest-mb", type=int, help="the size of the largest file in MB (default: by --size)")
    parser.add_argument("--rounds", type=int, default=2,
                        help="runs of each, alternating which goes first (default 2)")
    parser.add_argument("--work", type=Path, help="where to make the inputs and results (default: a temporary "
                                                  "folder); it needs about three times the app's size")
    parser.add_argument("--incremental", action="store_true",
                        help="package again with the cache: cold, after an edit, unchanged, after a new wheel")
    parser.add_argument("--without-pipeline", action="store_true",
                        help="only the command, with an empty cache and with --no-cache (the pipeline's zip -r "
                             "takes minutes on the large app)")
    parser.add_argument("--processors", metavar="LIST",
                        help="with --incremental or --without-pipeline, each run made again beside it on these "
                             "processors alone (taskset -c LIST, as 0,1), with a cache of its own")
    options = parser.parse_args()
    if shutil.which("zip") is None:
        raise SystemExit("Info-ZIP's zip is not installed (Debian: apt-get install zip)")
    # Absolute: the cache of its own is named by XDG_CACHE_HOME, which must be.
    folder = Path(tempfile.mkdtemp(prefix="package-bench-", dir=options.work)).resolve()
    try:
        print(f"== packaging a large app ({options.size}), in {folder}", flush=True)
        inputs = make_inputs(folder, options.size, options.largest_mb)
        wheels, app, embed, launcher, requirements = inputs
        total = sum(path.stat().st_size for path in wheels.glob("*.whl"))
        largest = max(zipfile.ZipFile(path).infolist()[0].file_size for path in wheels.glob("torchish-*.whl"))
        print(f"wheels: {total / 1e9:.2f} GB, the largest file {largest / 1e9:.2f} GB", flush=True)
        if options.incremental:
            print(f"{'run (with a cache of its own)':<28} {'time':>9} {'ratio':>11} {'/ no-cache':>7} "
                  f"{'peak memory':>12}", flush=True)
            incremental(folder, *inputs, processors=options.processors)
            return
        commands, uncached, pipelines = [], [], []
        # On the processors given alone, beside each run as is (--without-pipeline).
        pinned = ["taskset", "-c", options.processors] if options.processors and options.without_pipeline else []
        pinned_commands, pinned_uncached = [], []
        # The wheels were just written: every run finds them in the page
        # cache. A run first, not counted, so that uv's cache of its own holds
        # them unpacked for every run counted, not for all but the first.
        command_run(folder, *inputs, cached=False)
        for round_ in range(options.rounds):
            # Each round in another order, so that neither side always goes first.
            runs = [lambda: pipelines.append(pipeline(folder, wheels, app, requirements)),
                    lambda: commands.append(command_run(folder, *inputs)),
                    lambda: uncached.append(command_run(folder, *inputs, cached=False))]
            if options.without_pipeline:
                runs = runs[1:]
            if pinned:
                runs += [lambda: pinned_commands.append(command_run(folder, *inputs, prefix=pinned)),
                         lambda: pinned_uncached.append(command_run(folder, *inputs, cached=False, prefix=pinned))]
            for run in runs[round_ % len(runs):] + runs[:round_ % len(runs)]:
                run()
        report(commands, uncached, pipelines)
        if pinned:
            print(f"== on processors {options.processors} alone (taskset -c {options.processors})", flush=True)
            report_cold(pinned_commands, pinned_uncached)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def report(commands, uncached, pipelines):
    """The median of each figure over the rounds, and of the ratios."""
    def row(what, runs):
        elapsed = statistics.median(run[0] for run in runs)
        print(f"{what:<44} {elapsed:>8.1f}s {max(run[1] for run in runs):>8.0f} MiB {runs[0][2]:>14,}")

    if not pipelines:
        report_cold(commands, uncached)
        return
    steps = [statistics.median(run[0][index] for run in pipelines) for index in range(3)]
    pipeline_time = statistics.median(sum(run[0]) for run in pipelines)
    pipeline_peak = max(run[1] for run in pipelines)
    pipeline_size = pipelines[0][2]
    ratio = statistics.median(command[0] / sum(pipe[0]) for command, pipe in zip(commands, pipelines))
    cold = statistics.median(command[0] / plain[0] for command, plain in zip(commands, uncached))
    above = max(command[1] - plain[1] for command, plain in zip(commands, uncached))
    print(f"{'run (median of ' + str(len(commands)) + ')':<44} {'time':>9} {'peak memory':>12} {'zip size':>14}")
    row("the packaging command, an empty cache", commands)
    row("the packaging command, --no-cache", uncached)
    for what, elapsed in zip(("pip install --target", "compileall -j0 checked-hash", "zip -r -X"), steps):
        print(f"{'  pipeline: ' + what:<44} {elapsed:>8.1f}s")
    print(f"{'hand-made pipeline, total':<44} {pipeline_time:>8.1f}s {pipeline_peak:>8.0f} MiB {pipeline_size:>14,}")
    command_size = commands[0][2]
    print(f"ratio (command / pipeline): time {ratio:.2f}, zip size {command_size / pipeline_size:.3f}")
    print(f"ratio (an empty cache / --no-cache, each round side by side): time {cold:.2f}, "
          f"peak memory {above:+.0f} MiB")
    same = len({run[3] for run in commands + uncached}) == 1
    print(f"targets: time at most 1.0x the pipeline: {'met' if ratio <= 1.0 else 'NOT met'}; "
          f"an empty cache at most 1.10x --no-cache: {'met' if cold <= 1.10 else 'NOT met'}, "
          f"peak memory at most 20 MiB above: {'met' if above <= 20 else 'NOT met'}; "
          f"peak memory under 300 MiB: {'met' if max(run[1] for run in commands) < 300 else 'NOT met'}; "
          f"the same zip bytes in each run, with and without the cache: {'met' if same else 'NOT met'}")


def report_cold(commands, uncached):
    """The command alone: an empty cache against --no-cache, round by round."""
    for number, (command, plain) in enumerate(zip(commands, uncached), 1):
        print(f"round {number}: an empty cache {command[0]:.1f}s {command[1]:.0f} MiB, --no-cache {plain[0]:.1f}s "
              f"{plain[1]:.0f} MiB: {command[0] / plain[0]:.2f}x, {command[1] - plain[1]:+.0f} MiB")
    cold = statistics.median(command[0] / plain[0] for command, plain in zip(commands, uncached))
    above = max(command[1] - plain[1] for command, plain in zip(commands, uncached))
    same = len({run[3] for run in commands + uncached}) == 1
    print(f"ratio (an empty cache / --no-cache, each round side by side): time {cold:.2f}, "
          f"peak memory {above:+.0f} MiB")
    print(f"targets: an empty cache at most 1.10x --no-cache: {'met' if cold <= 1.10 else 'NOT met'}, "
          f"peak memory at most 20 MiB above: {'met' if above <= 20 else 'NOT met'}; "
          f"the same zip bytes in each run, with and without the cache: {'met' if same else 'NOT met'}")


if __name__ == "__main__":
    main()
