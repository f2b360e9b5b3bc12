"""Installs the dependencies with pip, for the distribution's Windows
interpreter rather than for the Python that runs this command."""
import errno
import json
import os
import sys
from pathlib import Path
from typing import Dict, List, Optional

from velmaro_package import installed, messages, progress, wheel_fit
from velmaro_package.distribution import Distribution
from velmaro_package.errors import PackageError

_DISK_FULL = {errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC)}


# pip run with the target's markers; see target_pip.py.
_BOOTSTRAP = "import runpy, sys; runpy.run_path(sys.argv.pop(1), run_name='__main__')"
TARGET_PIP = Path(__file__).resolve().parent / "target_pip.py"


def marker_environment(dist: Distribution) -> Dict[str, str]:
    """The values of environment markers on the distribution's own
    interpreter, on Windows. Which Windows release runs it is not known."""
    return {
        "implementation_name": "cpython",
        "implementation_version": dist.full_version,
        "os_name": "nt",
        "platform_machine": dist.architecture.machine,
        "platform_python_implementation": "CPython",
        "platform_release": "",
        "platform_system": "Windows",
        "platform_version": "",
        "python_full_version": dist.full_version,
        "python_version": dist.version,
        "sys_platform": "win32",
    }


def pip_command(target: Path, dist: Distribution, requirements: Optional[Path], wheels: Optional[Path]) -> List[str]:
    command = [
        sys.executable, "-c", _BOOTSTRAP, str(TARGET_PIP), json.dumps(marker_environment(dist)), "install",
        "--target", str(target),
        "--platform", dist.architecture.platform,
        "--python-version", dist.version,
        "--implementation", "cp",
        "--only-binary=:all:",
        # Byte code of this Python's version would be of no use to the target.
        "--no-compile",
        "--no-input",
        "--disable-pip-version-check",
    ]
    if wheels is not None:
        command += ["--no-index", "--find-links", str(wheels)]
    if requirements is not None:
        command += ["--requirement", str(requirements)]
    else:
        command += wheel_requirements(wheels)
    return command


def wheel_requirements(wheels: Path) -> List[str]:
    """Every wheel of the folder as NAME==VERSION, which pip then finds in the
    folder as in an index. Given by its path instead, a wheel would be a
    direct reference, whose location pip records in direct_url.json."""
    requirements = set()
    for wheel in wheels.glob("*.whl"):
        parts = wheel_fit.wheel_parts(wheel.name)
        if parts is None:
            raise PackageError(messages.BAD_WHEEL_NAME.format(path=wheels, name=wheel.name))
        requirements.add(f"{parts[0]}=={parts[1]}")
    return sorted(requirements)


def failure_reason(output: str) -> str:
    """pip's own reason in one line: its ERROR lines, or else its last line."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    errors = [line for line in lines if line.startswith("ERROR:")]
    return " ".join(errors or lines[-1:]) or "no reason given"


def full_target(output: str, target: Path) -> Optional[int]:
    """The error number when pip failed because the disk of `target` is
    full, as its line with that number names a file there; else None (it
    may be pip's own temporary folder that is full)."""
    inside = _unescaped(f"{target}{os.sep}")
    for line in output.splitlines():
        for number in _DISK_FULL:
            if f"[Errno {number}]" in line and inside in _unescaped(line):
                return number
    return None


def _unescaped(text: str) -> str:
    """The text with backslashes as in a path: pip shows paths as Python
    writes them in strings, within strings at times."""
    while "\\\\" in text:
        text = text.replace("\\\\", "\\")
    return text


def install(target: Path, dist: Distribution, requirements: Optional[Path], wheels: Optional[Path],
            shown: progress.Progress = progress.QUIET) -> None:
    fit = wheel_fit.Target(dist.version, dist.architecture.platform)
    if wheels is not None and requirements is None:
        wheel_fit.check_all_fit(wheels, fit)
    environment = dict(os.environ)
    environment["PIP_REQUIRE_VIRTUALENV"] = "0"
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    step = shown.step()

    def tick() -> None:
        step.update(messages.PIP_PROGRESS.format(elapsed=progress.duration(step.elapsed())))

    status, written = progress.run(pip_command(target, dist, requirements, wheels), environment, tick)
    output = written.decode("utf-8", "replace")
    if status != 0:
        if "No module named pip" in output:
            raise PackageError(messages.PIP_MISSING.format(python=sys.executable))
        full = full_target(output, target)
        if full is not None:
            raise OSError(full, os.strerror(full), str(target))
        raise PackageError(wheel_fit.explain_not_found(output, wheels, fit) or messages.PIP_FAILED.format(
            version=dist.version, platform=dist.architecture.platform, reason=failure_reason(output)))
    installed.tidy(target)
    step.end(messages.PIP_DONE.format(elapsed=progress.duration(step.elapsed())))
