#!/usr/bin/env python3
"""Packages the test corpus's apps from the package index, each for its
first target, twice: with an empty pip cache (cold), then with the cache the
first run filled (warm); prints the seconds of each and the folder's size.

    python3 bench/index_corpus.py [APP ...] [--cache DIR]

APP is a corpus file's name without .txt (default: all of them). The cache
lies in build/bench-pip-cache unless --cache names another; it is emptied
before each app's cold run. The stand-in distribution and launcher are those
of the packaging tests: pip, the check and the zip are what is measured.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "velmaro_package" / "tests"))

import fixtures  # noqa: E402


def package(requirements: Path, target, work: Path, cache: Path) -> float:
    embed = fixtures.make_embed(
        work / f"python-{target.full_version}-embed-{fixtures.EMBED_NAMES[target.platform]}.zip",
        minor=int(target.version.split(".")[1]),
        interpreter=fixtures.with_machine(fixtures.STAND_IN_EXE, fixtures.MACHINES[target.platform]))
    launcher = work / "launcher.exe"
    launcher.write_bytes(b"MZ stand-in launcher")
    command = [sys.executable, str(SOURCE / "scripts" / "package"), "--python", str(embed), "--app",
               str(SOURCE / "examples" / "app"), "--out", str(work / "out"), "--launcher", str(launcher),
               "--requirements", str(requirements), "--force", "--quiet"]
    started = time.monotonic()
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            env=dict(os.environ, PIP_CACHE_DIR=str(cache)))
    elapsed = time.monotonic() - started
    if result.returncode != 0:
        raise SystemExit(f"{requirements.stem}: {result.stderr.strip()}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("apps", nargs="*")
    parser.add_argument("--cache", type=Path, default=SOURCE / "build" / "bench-pip-cache")
    options = parser.parse_args()
    files = sorted(fixtures.CORPUS.glob("*.txt"))
    if options.apps:
        files = [fixtures.CORPUS / f"{name}.txt" for name in options.apps]
    print(f"{'app':<12} {'target':<20} {'cold s':>8} {'warm s':>8} {'zip MB':>8}")
    for requirements in files:
        target = fixtures.corpus_targets(requirements)[0][0]
        shutil.rmtree(options.cache, ignore_errors=True)
        with tempfile.TemporaryDirectory(prefix="bench-index-") as folder:
            work = Path(folder)
            cold = package(requirements, target, work, options.cache)
            warm = package(requirements, target, work, options.cache)
            size = (work / "out" / "app.zip").stat().st_size / 1e6
        print(f"{requirements.stem:<12} {target.platform + ' ' + target.full_version:<20} {cold:>8.1f} {warm:>8.1f} "
              f"{size:>8.1f}", flush=True)


if __name__ == "__main__":
    main()
