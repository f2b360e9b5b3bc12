"""Dependencies that the package index has only as source (an sdist): each
is fetched and built into a wheel on this machine with pip's own isolated
wheel build, and offered to the install only when that wheel is pure Python
(py3-none-any, py2.py3-none-any), which runs on Windows as built here. A
wheel with compiled code is for this machine and never ships: the sdist is
refused, naming it.

pip cannot do this itself: given --platform, it takes wheels only.
"""
import re
import sys
from pathlib import Path
from typing import Callable, Dict, List, Set, Tuple

from velmaro_package import messages, processes, requirement_files, wheel_fit
from velmaro_package.errors import PackageError

PURE_TAGS = ("py3-none-any", "py2.py3-none-any")
_LOCATIONS = re.compile(r"^\* (\S+)$", re.MULTILINE)
_NOT_THERE = re.compile(r"Could not fetch URL (\S+): 404 ", re.MULTILINE)
_QUIET = ["--no-input", "--disable-pip-version-check"]


class Builder:
    """Builds, in `work`, the wheels of requirements that pip found no wheel
    of; those that ship lie in `pure`, for pip's --find-links."""

    def __init__(self, work: Path, requirements: Path, fit: wheel_fit.Target, environment: Dict[str, str],
                 tick: Callable[[], None]):
        self.work = work
        self.pure = work / "pure"
        self.requirements = requirements
        self.fit = fit
        self.environment = environment
        self.tick = tick
        self.built: List[Path] = []
        self.tried: Set[str] = set()

    def pip(self, *arguments: str) -> Tuple[int, str]:
        command = [sys.executable, "-m", "pip", *arguments, *_QUIET,
                   *requirement_files.index_options(self.requirements)]
        status, written = processes.run(command, self.environment, self.tick)
        return status, written.decode("utf-8", "replace")

    def build(self, requirement: str) -> bool:
        """Builds the requirement's wheel from its sdist: True when a pure
        wheel of it is now in `pure`, False when it has no sdist either (or
        was tried already). Raises for a name the index does not know, an
        sdist that does not build, and one whose wheel is not pure."""
        if requirement in self.tried:
            return False
        self.tried.add(requirement)
        name = re.split(r"[\s\[<>=!~;@(]", requirement, maxsplit=1)[0]
        wanted = requirement.split(";", 1)[0].strip()
        fetched = self.work / f"sdist-{len(self.tried)}"
        status, output = self.pip("download", "--no-deps", f"--no-binary={name}", "-d", str(fetched), "-vv", wanted)
        if status != 0:
            locations = _LOCATIONS.findall(output)
            missing = set(_NOT_THERE.findall(output))
            if locations and all(url in missing for url in locations):
                raise PackageError(messages.UNKNOWN_PROJECT.format(requirement=requirement,
                                                                   indexes=", ".join(locations)))
            return False
        if requirement_files.checks_hashes(self.requirements):
            raise PackageError(messages.SDIST_WITH_HASHES.format(requirement=requirement, path=self.requirements))
        sdist = next(path for path in sorted(fetched.iterdir()) if path.is_file())
        built = self.work / f"built-{len(self.tried)}"
        status, output = self.pip("wheel", "--no-deps", "-w", str(built), str(sdist))
        wheels = sorted(built.glob("*.whl")) if built.is_dir() else []
        if status != 0 or len(wheels) != 1:
            raise PackageError(messages.SDIST_BUILD_FAILED.format(requirement=requirement, sdist=sdist.name,
                                                                  reason=wheel_fit.failure_reason(output)))
        wheel = wheels[0]
        parts = wheel_fit.wheel_parts(wheel.name)
        tag = parts[2] if parts else wheel.name
        if tag not in PURE_TAGS:
            raise PackageError(messages.SDIST_COMPILED.format(requirement=requirement, sdist=sdist.name, tag=tag,
                                                              version=self.fit.version, platform=self.fit.platform))
        self.pure.mkdir(parents=True, exist_ok=True)
        shipped = self.pure / wheel.name
        wheel.replace(shipped)
        self.built.append(shipped)
        return True
