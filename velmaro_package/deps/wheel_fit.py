"""Which wheels the distribution's own interpreter can install, judged by
the tags of packaging (pip's own copy, or Debian's python3-packaging), and
the one line that names a wheel or requirement that cannot be had."""
from pathlib import Path
from typing import Dict, List, NamedTuple, Optional, Tuple

from velmaro_package import messages
from velmaro_package.errors import PackageError


class Target(NamedTuple):
    version: str  # "3.11"
    platform: str  # "win_amd64"


def _packaging():
    """packaging's modules: pip's copy, else Debian's python3-packaging."""
    try:
        from pip._vendor.packaging import requirements, specifiers, tags, utils, version
    except ImportError:
        try:
            from packaging import requirements, specifiers, tags, utils, version
        except ImportError:
            raise PackageError(messages.NO_PACKAGING) from None
    return requirements, specifiers, tags, utils, version


def supported_tags(target: Target) -> List:
    """The tags the target's interpreter accepts, best first: CPython of
    its version, on its platform."""
    tags = _packaging()[2]
    python_version = tuple(int(part) for part in target.version.split("."))
    interpreter = f"cp{python_version[0]}{python_version[1]}"
    return (list(tags.cpython_tags(python_version, abis=[interpreter], platforms=[target.platform]))
            + list(tags.compatible_tags(python_version, interpreter, platforms=[target.platform])))


def wheel_parts(wheel: str) -> Optional[Tuple[str, str, str]]:
    """NAME, VERSION and PYTHON-ABI-PLATFORM of a wheel's file name
    (NAME-VERSION(-BUILD)-PYTHON-ABI-PLATFORM.whl; no part holds a "-")."""
    parts = wheel[:-len(".whl")].split("-")
    if len(parts) not in (5, 6):
        return None
    return parts[0], parts[1], "-".join(parts[-3:])


def canonical_name(name: str) -> str:
    """A project's name as the index compares names (PEP 503)."""
    return str(_packaging()[3].canonicalize_name(name))


def canonical_version(text: str) -> str:
    """A version as it compares (1.0 and 1.00 alike); as it is when it is no version."""
    version = _packaging()[4]
    try:
        return str(version.Version(text))
    except version.InvalidVersion:
        return text


def wheel_tags(wheel: str) -> List[str]:
    """Each tag (PYTHON-ABI-PLATFORM) that a wheel's file name stands for,
    its compressed sets expanded; none for a name that is no wheel's."""
    parts = wheel_parts(wheel)
    return [str(tag) for tag in _packaging()[2].parse_tag(parts[2])] if parts else []


def misfit(wheel: str, target: Target) -> Optional[str]:
    """Why the target cannot install the wheel, or None when it can."""
    tags = _packaging()[2]
    parts = wheel_parts(wheel)
    offered = tags.parse_tag(parts[2]) if parts else frozenset()
    supported = supported_tags(target)
    if offered & set(supported):
        return None

    def tags_of(field: str) -> str:
        return ", ".join(sorted({getattr(tag, field) for tag in offered}))

    if not any(tag.platform in {tag.platform for tag in supported} for tag in offered):
        return messages.MISFIT_PLATFORM.format(tags=tags_of("platform"), platform=target.platform)
    # An interpreter tag that the target takes only with the stable ABI (cp38
    # in cp38-abi3) names another Python when it comes with an ABI of its own.
    own = {tag.interpreter for tag in supported if tag.abi != "abi3"}
    if not any(tag.interpreter in own for tag in offered):
        return messages.MISFIT_PYTHON.format(tags=tags_of("interpreter"), version=target.version)
    return messages.MISFIT_ABI.format(tags=tags_of("abi"), version=target.version, platform=target.platform)


def _none_fit(wheels: List[str], target: Target) -> Optional[Tuple[str, str]]:
    """When none of the wheels fits the target, the first of them and why it
    does not; None when one fits."""
    first: Optional[Tuple[str, str]] = None
    for wheel in wheels:
        reason = misfit(wheel, target)
        if not reason:
            return None
        if first is None:
            first = (wheel, reason)
    return first


def _misfit_line(folder: Path, wheel: str, reason: str, target: Target) -> str:
    return messages.WHEEL_MISFIT.format(path=folder, wheel=wheel, reason=reason, version=target.version,
                                        platform=target.platform)


def check_all_fit(folder: Path, target: Target) -> None:
    """For a --wheels folder installed whole: each project and version has a
    wheel the target can install, or the first that cannot fit is named."""
    utils = _packaging()[3]
    groups: Dict[Tuple[str, str], List[str]] = {}
    for wheel in sorted(path.name for path in folder.glob("*.whl")):
        parts = wheel_parts(wheel)
        if parts is not None:
            groups.setdefault((utils.canonicalize_name(parts[0]), parts[1]), []).append(wheel)
    for wheels in groups.values():
        none_fit = _none_fit(wheels, target)
        if none_fit is not None:
            raise PackageError(_misfit_line(folder, *none_fit, target))


def failure_reason(output: str) -> str:
    """pip's own reason in one line: its ERROR lines, or else its last line."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    errors = [line for line in lines if line.startswith("ERROR:")]
    return " ".join(errors or lines[-1:]) or "no reason given"


def explain_missing(wanted: str, wheels: Path, target: Target, said: str) -> str:
    """The line that says why the folder gives no wheel of `wanted`, a
    requirement that the installer could not satisfy from it: no wheel of
    it there, or none that fits the target; else the installer's own words
    (`said`, one line), when its wheels fit yet none was taken."""
    requirements, specifiers, _, utils, version = _packaging()
    try:
        requirement = requirements.Requirement(wanted)
        name, specifier = requirement.name, requirement.specifier
        wanted = name + (f"[{','.join(sorted(requirement.extras))}]" if requirement.extras else "") + str(specifier)
    except requirements.InvalidRequirement:
        name, specifier = wanted, specifiers.SpecifierSet()
    candidates = [wheel for wheel in sorted(path.name for path in wheels.glob("*.whl"))
                  if _is_of(wheel, name, specifier, utils, version)]
    if not candidates:
        return messages.WHEEL_MISSING.format(path=wheels, requirement=wanted, version=target.version,
                                             platform=target.platform)
    none_fit = _none_fit(candidates, target)
    if none_fit is not None:
        return _misfit_line(wheels, *none_fit, target)
    # They fit, yet none was taken (they ask for another Python, say).
    return messages.WHEELS_NOT_TAKEN.format(path=wheels, requirement=wanted, wheels=", ".join(candidates),
                                            reason=said)


def _is_of(wheel: str, name: str, specifier, utils, version) -> bool:
    """Whether the wheel is of the project and a version the specifier allows."""
    parts = wheel_parts(wheel)
    if parts is None or utils.canonicalize_name(parts[0]) != utils.canonicalize_name(name):
        return False
    try:
        return specifier.contains(version.Version(parts[1]), prereleases=True)
    except version.InvalidVersion:
        return False
