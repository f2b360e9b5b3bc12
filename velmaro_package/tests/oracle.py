"""A judge of a packaged folder's dependencies that does not ask pip: from
the requirements file and each installed distribution's METADATA, with
packaging's markers evaluated for Windows and its tags, it lists what is
wrong with the installed set:
- a requirement that Windows reaches is not installed, or at a version its
  specifier does not allow;
- something is installed that nothing reaches;
- a wheel's tag (in its WHEEL file) is not one the target's Python takes.
The marker values are written out here, apart from the command's own.
"""
import email.parser
from pathlib import Path
from typing import Dict, Iterator, List, NamedTuple, Set, Tuple

try:
    from packaging import requirements, tags, utils, version
except ImportError:  # Debian's python3-packaging is missing: pip's own copy.
    from pip._vendor.packaging import requirements, tags, utils, version  # type: ignore

# platform_machine of each platform's interpreter on Windows.
MACHINES = {"win_amd64": "AMD64", "win32": "x86", "win_arm64": "ARM64"}


class Target(NamedTuple):
    platform: str  # win_amd64
    full_version: str  # 3.11.9

    @property
    def version(self) -> str:
        return ".".join(self.full_version.split(".")[:2])

    def environment(self) -> Dict[str, str]:
        return {"implementation_name": "cpython", "implementation_version": self.full_version, "os_name": "nt",
                "platform_machine": MACHINES[self.platform], "platform_python_implementation": "CPython",
                "platform_release": "", "platform_system": "Windows", "platform_version": "",
                "python_full_version": self.full_version, "python_version": self.version, "sys_platform": "win32"}

    def tags(self) -> Set:
        python = tuple(int(part) for part in self.version.split("."))
        interpreter = f"cp{python[0]}{python[1]}"
        return (set(tags.cpython_tags(python, abis=[interpreter], platforms=[self.platform]))
                | set(tags.compatible_tags(python, interpreter, platforms=[self.platform])))


class Installed(NamedTuple):
    version: "version.Version"
    requires: List["requirements.Requirement"]
    tags: Set


def installed(site_packages: Path) -> Dict[str, Installed]:
    found = {}
    for dist_info in site_packages.glob("*.dist-info"):
        metadata = email.parser.Parser().parsestr((dist_info / "METADATA").read_text(encoding="utf-8"))
        wheel = email.parser.Parser().parsestr((dist_info / "WHEEL").read_text(encoding="utf-8"))
        wheel_tags = {tag for line in wheel.get_all("Tag", []) for tag in tags.parse_tag(line)}
        found[utils.canonicalize_name(metadata["Name"])] = Installed(
            version.Version(metadata["Version"]),
            [requirements.Requirement(line) for line in metadata.get_all("Requires-Dist", [])], wheel_tags)
    return found


def requirement_lines(path: Path) -> Iterator[str]:
    """The requirements of a file (options, hashes and comments left out)."""
    for line in path.read_text(encoding="utf-8").replace("\\\n", " ").splitlines():
        line = line.split(" #", 1)[0].split("--hash", 1)[0].strip()
        if line and not line.startswith(("#", "-")):
            yield line


def applies(requirement: "requirements.Requirement", environment: Dict[str, str], extras: Set[str]) -> bool:
    if requirement.marker is None:
        return True
    return any(requirement.marker.evaluate(dict(environment, extra=extra)) for extra in extras | {""})


def problems(site_packages: Path, requirements_file: Path, target: Target) -> List[str]:
    environment = target.environment()
    found = installed(site_packages)
    wrong: List[str] = []
    reached: Dict[str, Set[str]] = {}
    pending: List[Tuple["requirements.Requirement", Set[str], str]] = [
        (requirements.Requirement(line), set(), requirements_file.name)
        for line in requirement_lines(requirements_file)]
    while pending:
        requirement, parent_extras, parent = pending.pop()
        if not applies(requirement, environment, parent_extras):
            continue
        name = utils.canonicalize_name(requirement.name)
        if name not in found:
            wrong.append(f"{requirement} (from {parent}) is not installed")
            continue
        if not requirement.specifier.contains(found[name].version, prereleases=True):
            wrong.append(f"{name} {found[name].version} is installed where {parent} asks for {requirement}")
        done = reached.get(name)
        if done is not None and set(requirement.extras) <= done:
            continue
        extras = reached[name] = (done or set()) | set(requirement.extras)
        pending += [(dependency, extras, name) for dependency in found[name].requires]
    for name in sorted(set(found) - set(reached)):
        wrong.append(f"{name} {found[name].version} is installed, but nothing reaches it on Windows")
    supported = target.tags()
    for name, dist in sorted(found.items()):
        if not dist.tags & supported:
            wrong.append(f"{name} {dist.version}: its wheel's tags {sorted(map(str, dist.tags))} do not fit "
                         f"Python {target.version} on {target.platform}")
    return wrong
