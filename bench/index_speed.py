#!/usr/bin/env python3
"""Packages real apps of the test corpus from the package index with the
packaging command and, side by side in one run, with two hand-made
pipelines; prints the time and peak memory of each, with the ratios.

- the uv pipeline: uv pip install --target DIR --python-platform
  x86_64-pc-windows-msvc --python-version X.Y -r REQUIREMENTS, then
  compileall -j0 --invalidation-mode checked-hash, then 7z a -tzip and
  Info-ZIP's zip -r -X, each of the same folder, the faster counting (7z
  wins on many files, on all cores; Info-ZIP on a large DLL);
- the pip pipeline: pip install --target DIR --platform win_amd64
  --python-version X.Y --only-binary=:all: --no-compile -r REQUIREMENTS,
  then the same compileall and zip.

For each app, with every cache emptied first (the command's, its pip's,
uv's and the pip pipeline's): cold; a second app with the same
requirements (another --app, OUT and NAME); after a one-line edit of the
first app; with nothing changed. The command runs in place of its earlier
result (--force), with the caches the runs before left; a pipeline, which
has no such run, does all again into a new folder, with uv's or pip's
cache. Which side goes first turns from case to case and app to app.

    bench/index_speed.py [APP ...] [--rounds N] [--work DIR] [--zip both|7z|info-zip]

APP is a corpus file's name without .txt (default: gradio streamlit fastapi
django torch). The app packaged is the example app (examples/app) with the
corpus file as its requirements, for the corpus file's first target, on
the packaging tests' stand-in distribution and launcher. The caches and
the results lie under build/bench-index unless --work names another
folder. uv is installed from the index into build/bench-tools.
"""
import argparse
import functools
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Tuple

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "velmaro_package" / "tests"))

import fixtures  # noqa: E402

CASES = ("cold", "second app", "one-line edit", "nothing changed")
# Who ran on the processors given alone (--processors), and how the table names them.
FEW = " (few)"
PROCESSORS_SHOWN = ""
APPS = ("gradio", "streamlit", "fastapi", "django", "torch")
UV_VERSION = "0.14.0"
UV_PLATFORMS = {"win_amd64": "x86_64-pc-windows-msvc", "win32": "i686-pc-windows-msvc",
                "win_arm64": "aarch64-pc-windows-msvc"}
# The pipelines' zips of the folder "app", in the working folder.
ZIPPERS = {
    "7z": lambda made: ["7z", "a", "-tzip", "-bd", "-bso0", "-bsp0", str(made), "app"],
    "zip": lambda made: ["zip", "-r", "-X", "-q", str(made), "app"],
}
# A step's last line: "pip: installed the dependencies in 12.7 s".
STEP = re.compile(r"^([a-z]+): .*? in ([0-9.]+ s|[0-9]+ min [0-9]+ s)", re.MULTILINE)
# What the closing note says of the byte code taken from the cache.
BYTE_CODE = re.compile(r"[0-9,]+ of [0-9,]+ byte code files")


class Run(NamedTuple):
    seconds: float
    peak_mib: float
    zip_mb: float
    detail: str  # the steps' times, or why it failed
    failed: bool = False


def seconds_of(text: str) -> float:
    if "min" in text:
        minutes, _, rest = text.partition(" min ")
        return int(minutes) * 60 + float(rest.split()[0])
    return float(text.split()[0])


def measured(command: List[str], env: Dict[str, str], cwd: Optional[Path] = None) -> Tuple[float, float, int, str]:
    """Runs a command; its wall time, the peak resident memory of the
    largest process it started (itself included) in MiB, its exit status
    and its standard error."""
    started = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=env, cwd=cwd)
    assert process.stderr is not None
    said = process.stderr.read()
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    process.stderr.close()
    return elapsed, usage.ru_maxrss / 1024, process.returncode, said.decode("utf-8", "replace")


def cause(text: str) -> str:
    """What a failed step said of why: its first error line, else its last line."""
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    errors = [line for line in lines if line.startswith(("ERROR:", "error:", "×"))
              and not line.startswith("ERROR: Ignored the following")]
    return (errors or lines or ["no output"])[0 if errors else -1][:160]


class Bench:
    def __init__(self, work: Path, zippers: List[str], processors: Optional[str] = None):
        self.work = work
        self.zippers = zippers
        # With these processors alone (taskset -c), the command and the uv
        # pipeline run again beside each run, with caches of their own.
        self.processors = processors
        self.caches = work / "caches"
        self.uv = install_uv(SOURCE / "build" / "bench-tools")
        self.launcher = work / "launcher.exe"

    def environment(self, **more: str) -> Dict[str, str]:
        environment = dict(os.environ, PIP_ROOT_USER_ACTION="ignore", PIP_DISABLE_PIP_VERSION_CHECK="1")
        environment.pop("SOURCE_DATE_EPOCH", None)
        environment.update(more)
        return environment

    def empty_caches(self) -> None:
        shutil.rmtree(self.caches, ignore_errors=True)
        for name in ("command", "command-pip", "command-uv", "pip", "uv", "command-few", "command-few-pip",
                     "command-few-uv", "uv-few"):
            (self.caches / name).mkdir(parents=True)

    def taskset(self, few: bool) -> List[str]:
        return ["taskset", "-c", self.processors] if few and self.processors else []

    def command(self, embed: Path, app: Path, out: Path, name: str, requirements: Path, few: bool = False) -> Run:
        """The packaging command with a cache of its own; in place of OUT/NAME;
        `few`, on the processors given alone, with caches of their own."""
        # The command finds the same uv as the pipeline, as if installed for its Python, with a cache of its own.
        mine = "command-few" if few else "command"
        environment = self.environment(XDG_CACHE_HOME=str(self.caches / mine),
                                       PIP_CACHE_DIR=str(self.caches / f"{mine}-pip"),
                                       UV_CACHE_DIR=str(self.caches / f"{mine}-uv"),
                                       PYTHONPATH=str(self.uv.parent.parent))
        elapsed, peak, status, said = measured(
            [*self.taskset(few), sys.executable, str(SOURCE / "scripts" / "package"), "--python", str(embed),
             "--app", str(app),
             "--out", str(out), "--name", name, "--launcher", str(self.launcher), "--requirements",
             str(requirements), "--force"], environment)
        if status != 0:
            return Run(elapsed, peak, 0.0, f"failed: {cause(said)}", True)
        steps = ", ".join(f"{step} {seconds_of(took):.1f}" for step, took in STEP.findall(said))
        reused = BYTE_CODE.search(said)
        if reused is not None:
            steps += "; " + reused.group(0)
        return Run(elapsed, peak, (out / f"{name}.zip").stat().st_size / 1e6, steps)

    def pipeline(self, tool: str, target, app: Path, folder: Path, requirements: Path, few: bool = False) -> Run:
        """A hand-made pipeline into a new folder: install, compileall, zip;
        `few`, on the processors given alone, uv's cache its own."""
        shutil.rmtree(folder, ignore_errors=True)
        program = folder / "app"
        site_packages = program / "runtime" / "Lib" / "site-packages"
        program.mkdir(parents=True)
        shutil.copytree(app, program / "app")
        if tool == "uv":
            install = [str(self.uv), "pip", "install", "--target", str(site_packages), "--python-platform",
                       UV_PLATFORMS[target.platform], "--python-version", target.version, "-r", str(requirements),
                       "--quiet"]
            environment = self.environment(UV_CACHE_DIR=str(self.caches / ("uv-few" if few else "uv")),
                                           UV_NO_PROGRESS="1")
        else:
            # --no-compile: as uv, it leaves the byte code to compileall,
            # which would compile again what pip compiled (checked-hash).
            install = [sys.executable, "-m", "pip", "install", "--target", str(site_packages), "--platform",
                       target.platform, "--python-version", target.version, "--only-binary=:all:", "--no-compile",
                       "-r", str(requirements), "--quiet"]
            environment = self.environment(PIP_CACHE_DIR=str(self.caches / "pip"))
        steps = [(tool, install), ("compileall", [sys.executable, "-m", "compileall", "-j0", "--invalidation-mode",
                                                  "checked-hash", "-q", str(program)])]
        total, peak, times = 0.0, 0.0, []
        for what, step in steps:
            elapsed, memory, status, said = measured([*self.taskset(few), *step], environment, cwd=folder)
            total += elapsed
            peak = max(peak, memory)
            # compileall fails on files the packages carry for other versions: its byte code is made all the same.
            if status != 0 and what != "compileall":
                shutil.rmtree(folder, ignore_errors=True)
                return Run(total, peak, 0.0, f"{what} failed: {cause(said)}", True)
            times.append(f"{what} {elapsed:.1f}")
        # Each zip of the same folder; the faster one counts.
        zipped = []
        for zipper in self.zippers:
            made = folder / f"app-{zipper}.zip"
            elapsed, memory, status, said = measured([*self.taskset(few), *ZIPPERS[zipper](made)], environment,
                                                     cwd=folder)
            if status != 0:
                raise SystemExit(f"{zipper} failed: {cause(said)}")
            peak = max(peak, memory)
            zipped.append((elapsed, zipper, made.stat().st_size / 1e6))
            times.append(f"{zipper} {elapsed:.1f}")
        elapsed, _, size = min(zipped)
        shutil.rmtree(folder, ignore_errors=True)
        return Run(total + elapsed, peak, size, ", ".join(times))

    def prime(self, target, requirements: Path) -> None:
        """Has the index this machine reaches fetch every file once, so that
        no side pays for the first fetch: uv with a cache of its own, thrown away."""
        folder = self.work / "prime"
        shutil.rmtree(folder, ignore_errors=True)
        subprocess.run([str(self.uv), "pip", "install", "--target", str(folder / "target"), "--python-platform",
                        UV_PLATFORMS[target.platform], "--python-version", target.version, "-r", str(requirements),
                        "--quiet"], stdin=subprocess.DEVNULL, capture_output=True,
                       env=self.environment(UV_CACHE_DIR=str(folder / "cache")))
        shutil.rmtree(folder, ignore_errors=True)

    def app(self, name: str, turn: int) -> List[Tuple[str, str, Run]]:
        """Every run for one app of the corpus: (case, who, run)."""
        requirements = fixtures.CORPUS / f"{name}.txt"
        target = fixtures.corpus_targets(requirements)[0][0]
        folder = self.work / name
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        embed = fixtures.make_embed(
            folder / f"python-{target.full_version}-embed-{fixtures.EMBED_NAMES[target.platform]}.zip",
            minor=int(target.version.split(".")[1]),
            interpreter=fixtures.with_machine(fixtures.STAND_IN_EXE, fixtures.MACHINES[target.platform]))
        first, second = folder / "first" / "app", folder / "second" / "app"
        shutil.copytree(SOURCE / "examples" / "app", first)
        shutil.copytree(SOURCE / "examples" / "app", second)
        named = second / "__init__.py"
        named.write_text(named.read_text().replace('APP_NAME = "Velmaro"', 'APP_NAME = "Second app"'))
        self.prime(target, requirements)
        self.empty_caches()
        runs: List[Tuple[str, str, Run]] = []

        def command(case: str, app: Path, out: str, result_name: str) -> None:
            for few in ((False, True) if self.processors else (False,)):
                who = "command" + (FEW if few else "")
                runs.append((case, who, self.command(embed, app, folder / (out + ("-few" if few else "")),
                                                     result_name, requirements, few)))
                print(f"  {name} {case}, {who}: {runs[-1][2].seconds:.1f} s ({runs[-1][2].detail})", flush=True)

        def pipelines(case: str, app: Path) -> None:
            for tool in ("uv", "pip", *(("uv" + FEW,) if self.processors else ())):
                runs.append((case, tool, self.pipeline(tool.removesuffix(FEW), target, app,
                                                       folder / f"pipeline-{tool.removesuffix(FEW)}", requirements,
                                                       tool.endswith(FEW))))
                print(f"  {name} {case}, {tool} pipeline: {runs[-1][2].seconds:.1f} s ({runs[-1][2].detail})",
                      flush=True)

        # Which goes first turns from case to case, and from app to app.
        cases = zip(CASES, [(first, "out", "app", None), (second, "out-second", "second", None),
                            (first, "out", "app", edit), (first, "out", "app", None)])
        for index, (case, (app, out, result_name, change)) in enumerate(cases):
            if change is not None:
                change(first)
            sides = [functools.partial(command, case, app, out, result_name), functools.partial(pipelines, case, app)]
            for side in sides[(turn + index) % 2:] + sides[:(turn + index) % 2]:
                side()
        shutil.rmtree(folder, ignore_errors=True)
        return runs


def edit(app: Path) -> None:
    """A one-line edit of the app."""
    with open(app / "page.py", "a") as stream:
        stream.write("ONE_MORE_LINE = True\n")


def install_uv(folder: Path) -> Path:
    """uv of UV_VERSION from the index, installed once into `folder`."""
    uv = folder / "uv" / "bin" / "uv"
    if uv.is_file():
        found = subprocess.run([str(uv), "--version"], capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if found.stdout.split()[1:2] == [UV_VERSION]:
            return uv
    shutil.rmtree(folder / "uv", ignore_errors=True)
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--target", str(folder / "uv"),
                    f"uv=={UV_VERSION}"], check=True, stdin=subprocess.DEVNULL,
                   env=dict(os.environ, PIP_ROOT_USER_ACTION="ignore"))
    return uv


Rounds = List[Dict[Tuple[str, str], Run]]  # each round's runs, by (case, who)


def combined(rounds: Rounds, case: str, who: str) -> Optional[Run]:
    """The median time of a run over the rounds where it did not fail, its
    largest peak memory; a failed run where it failed in every round."""
    runs = [found[(case, who)] for found in rounds if (case, who) in found]
    done = [run for run in runs if not run.failed]
    if not done:
        return runs[0] if runs else None
    return Run(statistics.median(run.seconds for run in done), max(run.peak_mib for run in done), done[0].zip_mb,
               done[0].detail)


def ratio(rounds: Rounds, run: Tuple[str, str], base: Tuple[str, str]) -> str:
    """The median over the rounds of the ratio of two runs of the same round."""
    ratios = [found[run].seconds / found[base].seconds for found in rounds
              if run in found and base in found and not found[run].failed and not found[base].failed]
    return f"{statistics.median(ratios):.2f}×" if ratios else "—"


def table(results: Dict[str, Rounds]) -> None:
    """Each app's runs as rows of a Markdown table, with the ratios to the
    uv pipeline's cold time and to the command's own cold run."""
    print("\n| app | case | the command | × uv cold | × own cold | peak memory | uv pipeline (× uv cold), peak, zip "
          "| pip pipeline (× uv cold), peak, zip | the command's zip MB |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, rounds in results.items():
        for case in CASES:
            run = combined(rounds, case, "command")
            assert run is not None
            cells = [name if case == CASES[0] else "", case]
            if run.failed:
                cells += [run.detail, "", "", ""]
            else:
                cells += [f"{run.seconds:.1f} s", ratio(rounds, (case, "command"), ("cold", "uv")),
                          ratio(rounds, (case, "command"), ("cold", "command")) if case != "cold" else "",
                          f"{run.peak_mib:.0f} MiB"]
            for tool in ("uv", "pip"):
                other = combined(rounds, case, tool)
                if other is None:
                    cells.append("—")
                elif other.failed:
                    cells.append(other.detail.replace("|", "/")[:90])
                else:
                    cells.append(f"{other.seconds:.1f} s ({ratio(rounds, (case, tool), ('cold', 'uv'))}), "
                                 f"{other.peak_mib:.0f} MiB, {other.zip_mb:.1f} MB")
            cells.append(f"{run.zip_mb:.1f}" if not run.failed else "")
            print("| " + " | ".join(cells) + " |")
        few = [(case, combined(rounds, case, "command" + FEW)) for case in CASES]
        for case, run in few:
            if run is None:
                continue
            cells = ["", f"{case}, {PROCESSORS_SHOWN}"]
            if run.failed:
                cells += [run.detail, "", "", ""]
            else:
                cells += [f"{run.seconds:.1f} s", ratio(rounds, (case, "command" + FEW), ("cold", "uv" + FEW)),
                          ratio(rounds, (case, "command" + FEW), ("cold", "command" + FEW)) if case != "cold" else "",
                          f"{run.peak_mib:.0f} MiB"]
            other = combined(rounds, case, "uv" + FEW)
            cells.append("—" if other is None else other.detail.replace("|", "/")[:90] if other.failed else
                         f"{other.seconds:.1f} s ({ratio(rounds, (case, 'uv' + FEW), ('cold', 'uv' + FEW))}), "
                         f"{other.peak_mib:.0f} MiB, {other.zip_mb:.1f} MB")
            cells += ["", f"{run.zip_mb:.1f}" if not run.failed else ""]
            print("| " + " | ".join(cells) + " |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("apps", nargs="*", default=list(APPS))
    parser.add_argument("--work", type=Path, default=SOURCE / "build" / "bench-index",
                        help="where the caches and results lie (default build/bench-index)")
    parser.add_argument("--zip", choices=("both", "7z", "info-zip"), default="both",
                        help="the pipelines' zip: 7z a -tzip, Info-ZIP's zip -r -X, or both (the default), "
                             "the faster of the two counting in each run")
    parser.add_argument("--rounds", type=int, default=2,
                        help="runs of everything, each side first in turn (default 2): the table gives medians")
    parser.add_argument("--processors", metavar="LIST",
                        help="also run the command and the uv pipeline on these processors alone (taskset -c "
                             "LIST, as 0,1), beside each run, with caches of their own")
    options = parser.parse_args()
    global PROCESSORS_SHOWN
    PROCESSORS_SHOWN = f"taskset -c {options.processors}"
    if options.processors and shutil.which("taskset") is None:
        raise SystemExit("taskset is not installed (Debian: apt-get install util-linux)")
    zippers = {"both": ["7z", "zip"], "7z": ["7z"], "info-zip": ["zip"]}[options.zip]
    for zipper in zippers:
        if shutil.which(zipper) is None:
            package = "p7zip-full" if zipper == "7z" else "zip"
            raise SystemExit(f"{zipper} is not installed (Debian: apt-get install {package})")
    reason = fixtures.index_unreachable()
    if reason is not None:
        raise SystemExit(reason)
    started = time.monotonic()
    bench = Bench(options.work.resolve(), zippers, options.processors)
    bench.work.mkdir(parents=True, exist_ok=True)
    bench.launcher.write_bytes(b"MZ stand-in launcher")
    commit = subprocess.run(["git", "-C", str(SOURCE), "rev-parse", "--short", "HEAD"], capture_output=True,
                            text=True).stdout.strip()
    changed = subprocess.run(["git", "-C", str(SOURCE), "status", "--porcelain", "--untracked-files=no"],
                             capture_output=True, text=True).stdout.strip()
    print(f"== packaging the corpus from the index: commit {commit}{' with changes' if changed else ''}, "
          f"uv {UV_VERSION}, the pipelines' zip: {' or '.join(zippers)}, in {bench.work}", flush=True)
    results: Dict[str, Rounds] = {name: [] for name in options.apps}
    for round_ in range(options.rounds):
        for turn, name in enumerate(options.apps):
            results[name].append({(case, who): run for case, who, run in bench.app(name, turn + round_)})
    table(results)
    print(f"\nthe whole benchmark took {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
