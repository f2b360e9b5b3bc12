"""Dependencies that the package index has only as source (an sdist): uv
builds each into a wheel on this machine, and it ships only when that wheel
is pure Python (py3-none-any, py2.py3-none-any), which runs on Windows as
built here. A wheel with compiled code is for this machine and never ships:
the sdist is refused, naming it. One whose every wheel is for another
platform is refused before anything is built (see uv)."""
import email.parser
from pathlib import Path
from typing import List, Optional, Sequence

from velmaro_package import messages
from velmaro_package.deps import wheel_fit
from velmaro_package.inputs.distribution import Distribution
from velmaro_package.errors import PackageError


def canonical(name: str) -> str:
    """A project's name as the index compares names."""
    return str(wheel_fit.canonical_name(name))


def _dist_info(target: Path, name: str) -> Optional[Path]:
    for folder in sorted(target.glob("*.dist-info")):
        if canonical(folder.name[:-len(".dist-info")].rsplit("-", 1)[0]) == canonical(name):
            return folder
    return None


def pure(tags: Sequence[str]) -> bool:
    """Whether a wheel's tags (PYTHON-ABI-PLATFORM) are all pure Python 3."""
    return bool(tags) and all(tag.split("-")[1:] == ["none", "any"] for tag in tags) \
        and any(tag.startswith("py3") for tag in tags)


def wheel_name(name: str, version: str, tags: Sequence[str]) -> str:
    """The file name of a wheel of these tags, compressed as wheels name them."""
    parts = [tag.split("-") for tag in tags]
    joined = "-".join(".".join(sorted({part[at] for part in parts})) for at in range(3))
    return f"{name}-{version}-{joined}.whl"


def check_built(target: Path, built: Sequence[str], dist: Distribution) -> List[str]:
    """The wheels built from source, by name, once each is found pure;
    raises for the first that holds compiled code."""
    names = []
    for project in built:
        dist_info = _dist_info(target, project)
        if dist_info is None:
            continue  # not needed for Windows after all
        metadata = email.parser.Parser().parsestr((dist_info / "METADATA").read_text(encoding="utf-8"))
        wheel = email.parser.Parser().parsestr((dist_info / "WHEEL").read_text(encoding="utf-8"))
        tags = wheel.get_all("Tag", [])
        requirement = f"{metadata['Name']}=={metadata['Version']}"
        if not pure(tags):
            raise PackageError(messages.SDIST_COMPILED.format(
                requirement=requirement, sdist=f"{metadata['Name']}-{metadata['Version']}", tag=".".join(tags),
                version=dist.version, platform=dist.architecture.platform))
        names.append(wheel_name(dist_info.name[:-len(".dist-info")].rsplit("-", 1)[0], metadata["Version"], tags))
    return names
