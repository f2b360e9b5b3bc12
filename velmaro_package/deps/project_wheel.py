"""A pyproject.toml project's own wheel: built from a copy of the project
with pip's isolated build (its build backend from the index, or from
--wheels), used only when pure Python, and installed for the target by its
name with its dependencies and the extras asked for, from a requirements
file that names the folder it lies in."""
import os
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Callable, List, Optional, Sequence, Set

from velmaro_package import messages
from velmaro_package.app import project
from velmaro_package.deps import wheel_fit
from velmaro_package.inputs import places
from velmaro_package.errors import PackageError

# Left out of the copy that is built: byte code and the history anywhere;
# at the project's top, earlier builds and the folders of other tools, none
# of which a wheel holds.
_NOT_BUILT = shutil.ignore_patterns("__pycache__", "*.pyc", ".git", ".hg", ".svn", ".bzr")
_NOT_BUILT_AT_TOP = shutil.ignore_patterns("node_modules", ".venv", "venv", "build", "dist", "*.egg-info", ".tox",
                                           ".nox")


def _left_out(top: str, out: Optional[Path] = None) -> Callable[[str, List[str]], Set[str]]:
    def ignore(folder: str, names: List[str]) -> Set[str]:
        left = set(_NOT_BUILT(folder, names))
        if os.path.samefile(folder, top):
            left |= set(_NOT_BUILT_AT_TOP(folder, names))
        if out is not None:  # OUT in the project, which holds this run's own folder
            left |= {name for name in names if places.same(Path(folder, name), out)}
        return left
    return ignore


def build(app: Path, scratch: Path, wheels: Optional[Path], out: Optional[Path] = None) -> Path:
    """Builds the project's wheel in `scratch`; returns its path. The
    project is copied first, without OUT, so that the build writes nothing into it."""
    source = scratch / "project-source"
    shutil.copytree(app, source, symlinks=False, ignore=_left_out(str(app), out))
    built = scratch / "project-wheel"
    built.mkdir()
    command = [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-input", "--disable-pip-version-check",
               "--wheel-dir", str(built)]
    if wheels is not None:
        command += ["--no-index", "--find-links", str(wheels)]
    environment = dict(os.environ, PIP_REQUIRE_VIRTUALENV="0")
    result = subprocess.run(command + [str(source)], stdin=subprocess.DEVNULL, capture_output=True, env=environment)
    found = sorted(built.glob("*.whl"))
    if result.returncode != 0 or len(found) != 1:
        output = (result.stdout + result.stderr).decode("utf-8", "replace")
        raise PackageError(messages.PROJECT_BUILD_FAILED.format(path=app, reason=build_failure(output)))
    wheel = found[0]
    parts = wheel_fit.wheel_parts(wheel.name)
    if parts is None or not pure(parts[-1]):
        raise PackageError(messages.PROJECT_WHEEL_NOT_PURE.format(path=app, wheel=wheel.name))
    return wheel


def build_failure(output: str) -> str:
    """Why the build failed in one line: the backend's last line before
    pip's "[end of output]", or else pip's own reason."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    ends = [index for index, line in enumerate(lines) if line == "[end of output]"]
    if ends and ends[-1] > 0:
        return lines[ends[-1] - 1]
    return wheel_fit.failure_reason(output)


def pure(tags: str) -> bool:
    """Whether the wheel's PYTHON-ABI-PLATFORM tags are those of pure
    Python: no ABI and any platform."""
    _, abi, platform = tags.split("-")
    return abi == "none" and platform == "any"


def requirements(wheel: Path, scratch: Path, given: Optional[Path], extras: Sequence[str]) -> Path:
    """A requirements file for uv: the folder that holds the wheel, the
    requirements given, and the project by name and version with its extras."""
    parts = wheel_fit.wheel_parts(wheel.name)
    assert parts is not None, wheel  # build() took only a wheel named as one
    name, version = parts[:2]
    # Both as file: URLs, which uv and this command's own reading take
    # whole: a space or a "#" in their paths (C#), or a relative OUT, would
    # end a path.
    lines = [f"--find-links {wheel.parent.absolute().as_uri()}"]
    if given is not None:
        lines.append(f"-r {given.resolve().as_uri()}")
    chosen = f"[{','.join(extras)}]" if extras else ""
    lines.append(f"{name}{chosen}=={version}")
    path = scratch / "project-requirements.txt"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


def check_extras(app: Path, pyproject: project.Pyproject, extras: Sequence[str]) -> None:
    unknown = [extra for extra in extras if extra not in pyproject.extras]
    if unknown:
        raise PackageError(messages.PROJECT_EXTRAS_UNKNOWN.format(
            path=app, extras=", ".join(unknown), known=", ".join(pyproject.extras) or "(none)"))
