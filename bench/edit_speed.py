#!/usr/bin/env python3
"""Packages a corpus app from the package index again and again in place,
as a packager's loop does, with two checkouts of the command side by side
in one run: a cold run with an empty cache of each side's own, then rounds
of a one-line edit of the app and of a run with nothing changed, the order
of the two sides turning each round; prints each run's time and the
medians, with each side's ratio to its own cold run.

    bench/edit_speed.py APP BEFORE AFTER [--rounds N] [--processors LIST] [--work DIR]

APP is a corpus file's name without .txt (gradio, torch, ...); BEFORE and
AFTER are checkouts of the command (a `git worktree` of each commit). The
app is the example app with the corpus file as its requirements, for the
file's first target, on the packaging tests' stand-in distribution and
launcher, as bench/index_speed.py packages it. uv's cache is shared and
filled first by a run thrown away, so that neither side pays for a
download; uv itself is the one under build/uv. With --processors, every
run is made on those processors alone (taskset -c LIST)."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "velmaro_package" / "tests"))

import fixtures  # noqa: E402

UV_VERSION = "0.14.0"


class Loop:
    def __init__(self, app: str, work: Path, processors: Optional[str]):
        self.requirements = fixtures.CORPUS / f"{app}.txt"
        target = fixtures.corpus_targets(self.requirements)[0][0]
        self.work = work
        self.processors = processors
        work.mkdir(parents=True, exist_ok=True)
        self.embed = work / f"python-{target.full_version}-embed-{fixtures.EMBED_NAMES[target.platform]}.zip"
        if not self.embed.exists():
            fixtures.make_embed(self.embed, minor=int(target.version.split(".")[1]),
                                interpreter=fixtures.with_machine(fixtures.STAND_IN_EXE,
                                                                  fixtures.MACHINES[target.platform]))
        self.launcher = work / "launcher.exe"
        self.launcher.write_bytes(b"MZ stand-in launcher")
        self.times: Dict[Tuple[str, str], List[float]] = {}

    def side(self, name: str) -> Path:
        """A side's folder, made anew: its app, its cache, its OUT."""
        folder = self.work / name
        shutil.rmtree(folder, ignore_errors=True)
        (folder / "cache").mkdir(parents=True)
        shutil.copytree(SOURCE / "examples" / "app", folder / "app")
        return folder

    def run(self, checkout: Path, folder: Path, case: str) -> float:
        environment = dict(os.environ, XDG_CACHE_HOME=str(folder / "cache"), UV_CACHE_DIR=str(self.work / "uv-cache"),
                           PIP_CACHE_DIR=str(folder / "pip-cache"),
                           PYTHONPATH=str(SOURCE / "build" / "uv" / UV_VERSION))
        environment.pop("SOURCE_DATE_EPOCH", None)
        command = [*(["taskset", "-c", self.processors] if self.processors else []), sys.executable,
                   str(checkout / "scripts" / "package"), "--python", str(self.embed), "--app", str(folder / "app"),
                   "--out", str(folder / "out"), "--name", "app", "--launcher", str(self.launcher),
                   "--requirements", str(self.requirements), "--force"]
        started = time.monotonic()
        done = subprocess.run(command, env=environment, capture_output=True, text=True, stdin=subprocess.DEVNULL)
        elapsed = time.monotonic() - started
        if done.returncode != 0:
            raise SystemExit(f"{checkout}: {case} failed: {done.stderr.strip()[-500:]}")
        self.times.setdefault((str(checkout), case), []).append(elapsed)
        print(f"{case:<16} {checkout}: {elapsed:.2f} s", flush=True)
        return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("app")
    parser.add_argument("before", type=Path)
    parser.add_argument("after", type=Path)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--processors", metavar="LIST", help="every run on these processors alone (taskset -c)")
    parser.add_argument("--work", type=Path, default=SOURCE / "build" / "bench-edit")
    options = parser.parse_args()
    loop = Loop(options.app, (options.work / options.app).resolve(), options.processors)
    checkouts = [options.before.resolve(), options.after.resolve()]
    loop.run(checkouts[0], loop.side("thrown-away"), "filling uv's cache")
    sides = [(checkout, loop.side(f"side{number}")) for number, checkout in enumerate(checkouts)]
    for checkout, folder in sides:
        loop.run(checkout, folder, "cold")
    for round_ in range(options.rounds):
        order = sides if round_ % 2 == 0 else sides[::-1]
        for checkout, folder in order:
            with open(folder / "app" / "page.py", "a") as stream:
                stream.write(f"ONE_MORE_LINE_{round_} = True\n")
            loop.run(checkout, folder, "one-line edit")
        for checkout, folder in order:
            loop.run(checkout, folder, "nothing changed")
    for checkout, _ in sides:
        cold = loop.times[(str(checkout), "cold")][0]
        for case in ("one-line edit", "nothing changed"):
            runs = loop.times[(str(checkout), case)]
            median = statistics.median(runs)
            print(f"{checkout}: {case}: median {median:.2f} s ({median / cold:.2f}x its cold run of {cold:.2f} s); "
                  + " ".join(f"{run:.2f}" for run in runs))


if __name__ == "__main__":
    main()
