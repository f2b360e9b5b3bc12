"""The wheels command: every wheel that the distribution's Windows
interpreter needs for a requirements file, in one folder, for a later
--wheels run with no network. The requirements are resolved for the target
by uv (so the Windows-only dependencies are in the set, such as click's
colorama); pip downloads each file of that set, its hash checked, with
--no-deps, so that no marker is judged again for this machine; a dependency
that the index has only as source is built into a wheel here with pip, and
kept only when that wheel is pure Python."""
import re
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Callable, Dict, List

from velmaro_package import messages, processes, report
from velmaro_package.deps import requirement_files, sdists, uv, wheel_fit
from velmaro_package.inputs import distribution
from velmaro_package.errors import PackageError

_PIN = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)(?:\[[^\]]*\])?==")


def pin_blocks(text: str) -> Dict[str, str]:
    """Each pin of a resolved set with its hash lines, by its project's name."""
    blocks: Dict[str, str] = {}
    name = None
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        found = _PIN.match(line)
        if found is not None:
            name = sdists.canonical(found.group(1))
            blocks[name] = line + "\n"
        elif line[:1].isspace() and name is not None:
            blocks[name] += line + "\n"
    return blocks


def make(python: Path, requirements: Path, folder: Path, reporter: report.Reporter = report.QUIET) -> List[str]:
    """Fills `folder` with the wheels; returns the names of those it holds now."""
    if not requirements.is_file():
        raise PackageError(messages.NO_REQUIREMENTS.format(path=requirements))
    dist = distribution.open_distribution(python)
    work = Path(tempfile.mkdtemp(prefix="velmaro-wheels-"))
    try:
        resolved = uv.resolve(dist, requirements, work / "uv", reporter)
        blocks = pin_blocks(resolved.text)
        built = {sdists.canonical(name) for name in resolved.built}
        folder.mkdir(parents=True, exist_ok=True)
        step = reporter.step()

        def tick() -> None:
            step.update(messages.WHEELS_PROGRESS.format(elapsed=report.duration(step.elapsed())))

        wheels = "".join(block for name, block in sorted(blocks.items()) if name not in built)
        if wheels:
            listed = work / "wheels.txt"
            listed.write_text(wheels, encoding="utf-8")
            _pip(["download", "--no-deps", "--only-binary=:all:", "--platform", dist.architecture.platform,
                  "--python-version", dist.version, "--implementation", "cp", "-d", str(folder), "-r", str(listed)],
                 requirements, dist, tick)
        made = [_build(name, blocks[name], requirements, folder, work, dist, tick)
                for name in sorted(built) if name in blocks]
        step.end(messages.WHEELS_DONE.format(count=len(blocks), elapsed=report.duration(step.elapsed())))
        if made:
            reporter.note(messages.WHEELS_BUILT.format(wheels=", ".join(made)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return sorted(path.name for path in folder.glob("*.whl"))


def _pip(arguments: List[str], requirements: Path, dist: distribution.Distribution,
         tick: Callable[[], None]) -> str:
    command = [sys.executable, "-m", "pip", *arguments, "--no-input", "--disable-pip-version-check",
               *requirement_files.index_options(requirements)]
    status, written = processes.run(command, uv.environment(), tick)
    said = written.decode("utf-8", "replace")
    if status != 0:
        raise PackageError(messages.WHEELS_PIP_FAILED.format(version=dist.version,
                                                             platform=dist.architecture.platform,
                                                             reason=wheel_fit.failure_reason(said)))
    return said


def _build(name: str, block: str, requirements: Path, folder: Path, work: Path, dist: distribution.Distribution,
           tick: Callable[[], None]) -> str:
    """Downloads the project's sdist (its hash checked), builds its wheel
    and keeps it in `folder` when it is pure; returns its name."""
    listed = work / f"sdist-{name}.txt"
    listed.write_text(block, encoding="utf-8")
    fetched = work / f"sdist-{name}"
    _pip(["download", "--no-deps", "--no-binary=:all:", "-d", str(fetched), "-r", str(listed)], requirements, dist,
         tick)
    sdist = next(path for path in sorted(fetched.iterdir()) if path.is_file())
    built = work / f"built-{name}"
    _pip(["wheel", "--no-deps", "-w", str(built), str(sdist)], requirements, dist, tick)
    wheel = next(iter(sorted(built.glob("*.whl"))))
    parts = wheel_fit.wheel_parts(wheel.name)
    tags = parts[2] if parts else wheel.name
    if not sdists.pure(wheel_fit.wheel_tags(wheel.name)):
        raise PackageError(messages.SDIST_COMPILED.format(requirement=block.split()[0], sdist=sdist.name, tag=tags,
                                                          version=dist.version, platform=dist.architecture.platform))
    shutil.copyfile(wheel, folder / wheel.name)
    return wheel.name
