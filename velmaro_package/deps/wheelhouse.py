"""Installs the dependencies from a --wheels folder with pip, for the
distribution's Windows interpreter rather than for the Python that runs this
command, and tells in one line why it could not. (From the package index,
uv installs them: see index.)"""
import errno
import json
import os
import re
import sys
from pathlib import Path
from typing import List, Mapping, Optional, Tuple, Union
from urllib.parse import urlsplit

from velmaro_package import messages, processes, report
from velmaro_package.deps import installed, target_pip, wheel_fit
from velmaro_package.cache.storage import file_digest
from velmaro_package.inputs import distribution
from velmaro_package.inputs.distribution import Distribution
from velmaro_package.errors import PackageError

_DISK_FULL = {errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC)}


# pip run with the target's markers; see target_pip.py.
_BOOTSTRAP = "import runpy, sys; runpy.run_path(sys.argv.pop(1), run_name='__main__')"
TARGET_PIP = Path(__file__).resolve().parent / "target_pip.py"


def settings(environ: Mapping[str, str]) -> Optional[List[Union[bytes, str]]]:
    """What pip takes from the environment and may install otherwise by:
    each PIP_* variable, the bytes of each file one names (PIP_CONSTRAINT,
    PIP_CONFIG_FILE), the name and hash of each wheel in the folders that
    PIP_FIND_LINKS names, and the bytes of pip's configuration files
    wherever pip looks for them. None when PIP_FIND_LINKS names a page,
    which changes without a word."""
    found: List[Union[bytes, str]] = []
    named: List[str] = []
    for name, value in sorted(environ.items()):
        if not name.startswith("PIP_"):
            continue
        found.append(f"{name}={value}")
        named += [value, *value.split()]
        if name == "PIP_FIND_LINKS":
            for place in value.split():
                if "://" in place or place.startswith("file:"):
                    return None
                if os.path.isdir(place):
                    found += [item for wheel in sorted(Path(place).glob("*.whl")) if wheel.is_file()
                              for item in (wheel.name, file_digest(wheel))]
    for path in dict.fromkeys(named + configuration_files(environ)):
        if not os.path.isfile(path):  # never a pipe or a device, whose reading may wait
            continue
        try:
            found += [path, Path(path).read_bytes()]
        except OSError:
            continue
    return found


def configuration_files(environ: Mapping[str, str]) -> List[str]:
    """Where pip looks for its configuration files on any platform, beside
    the Python that runs it: the global, the user's (and its older place)
    and the site's."""
    home = environ.get("HOME") or os.path.expanduser("~")
    user = environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config")
    shared = (environ.get("XDG_CONFIG_DIRS") or "/etc/xdg").split(os.pathsep)
    places = [os.path.join(folder, "pip", "pip.conf") for folder in shared] + [
        "/etc/pip.conf", "/Library/Application Support/pip/pip.conf",
        os.path.join(user, "pip", "pip.conf"), os.path.join(home, "Library", "Application Support", "pip", "pip.conf"),
        os.path.join(home, ".pip", "pip.conf"), os.path.join(home, "pip", "pip.ini"),
        os.path.join(sys.prefix, "pip.conf"), os.path.join(sys.prefix, "pip.ini")]
    for variable in ("APPDATA", "ProgramData"):
        if environ.get(variable):
            places.append(os.path.join(environ[variable], "pip", "pip.ini"))
    return places


def pip_command(target: Path, dist: Distribution, requirements: Optional[Path], wheels: Optional[Path],
                built: Optional[Path] = None) -> List[str]:
    command = [
        sys.executable, "-c", _BOOTSTRAP, str(TARGET_PIP), json.dumps(distribution.marker_environment(dist)), "install",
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
    if built is not None:
        command += ["--find-links", str(built)]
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


def target_pip_problem(output: str) -> Optional[str]:
    """The line for target_pip's report that it could not run pip, if any."""
    for line in output.splitlines():
        if line.startswith(target_pip.PROBLEM):
            found = json.loads(line[len(target_pip.PROBLEM):])
            if found["kind"] == "no-pip":
                return messages.PIP_MISSING.format(python=sys.executable)
            if found["kind"] == "internals":
                return messages.PIP_INTERNALS.format(pip=found["pip"], path=found["path"], error=found["error"])
            return messages.PIP_MARKERS_IGNORED.format(pip=found["pip"], path=found["path"], marker=found["marker"])
    return None


# pip's default index, used when nothing names another.
DEFAULT_INDEX = "https://pypi.org/simple"
_INDEXES = re.compile(r"^Looking in indexes: (.+)$", re.MULTILINE)
# A connection that failed, as pip says it before each retry and after the last.
_BROKEN = re.compile(r"after connection broken by '(.*)': (/\S*)$", re.MULTILINE)
_NOT_FETCHED = re.compile(r"Could not fetch URL (\S+): (.+?)(?: - skipping)?$", re.MULTILINE)
_REASONS = [re.compile(pattern) for pattern in (
    r"(\[Errno -?\d+\] [^'\")]+)", r"(Failed to resolve '[^']+')", r"(certificate verify failed[^'\")]*)",
    r"(timed out)", r"(There was a problem confirming the ssl certificate)")]


_POOL = re.compile(r"(HTTPS?)ConnectionPool\(host='([^']+)', port=(\d+)\): Max retries exceeded with url: (\S+) "
                   r"\(Caused by (.*)\)$", re.MULTILINE)
_NOT_FOUND_LINE = "No matching distribution found for"
_NOT_SECURE = re.compile(r"The repository located at (\S+) is not a trusted or secure host and is being ignored")


def unreachable_index(output: str) -> Optional[str]:
    """The line that names the index pip could not reach, or would not, if
    it could not."""
    insecure = _NOT_SECURE.search(output)
    if insecure is not None:
        return messages.INDEX_NOT_SECURE.format(host=insecure.group(1))
    pool = _POOL.search(output)
    if pool is not None and _NOT_FOUND_LINE not in output:
        # The last word of a download that failed: a file, wherever the index keeps it.
        scheme, host, port, path, said = pool.groups()
        shown_port = "" if (scheme, port) in (("HTTP", "80"), ("HTTPS", "443")) else f":{port}"
        return messages.FILE_UNREACHABLE.format(url=f"{scheme.lower()}://{host}{shown_port}{path}",
                                                reason=_reason(said))
    indexes = [url.strip() for found in _INDEXES.finditer(output) for url in found.group(1).split(",")]
    failures: List[Tuple[str, str]] = []
    for found in _BROKEN.finditer(output):
        path = found.group(2)
        index = next((url for url in indexes if path.startswith(urlsplit(url).path.rstrip("/") + "/")),
                     indexes[0] if indexes else DEFAULT_INDEX)
        failures.append((index, found.group(1)))
    for found in _NOT_FETCHED.finditer(output):
        if not re.match(r"\d{3} ", found.group(2)):  # an answer, such as 404, is not a connection that failed
            url = found.group(1)
            index = next((candidate for candidate in indexes if url.startswith(candidate.rstrip("/"))),
                         url.rstrip("/").rsplit("/", 1)[0])
            failures.append((index, found.group(2)))
    if not failures:
        return None
    index, said = failures[-1]
    return messages.INDEX_UNREACHABLE.format(index=index, reason=_reason(said))


def _reason(said: str) -> str:
    """The words of a connection's failure that tell why it failed."""
    reason = next((match.group(1) for match in (pattern.search(said) for pattern in _REASONS) if match),
                  messages.INDEX_UNREACHABLE_REASON)
    return reason.strip()


def install(target: Path, dist: Distribution, requirements: Optional[Path], wheels: Optional[Path],
            reporter: report.Reporter = report.QUIET) -> None:
    """Installs into `target`."""
    fit = wheel_fit.Target(dist.version, dist.architecture.platform)
    if wheels is not None and requirements is None:
        wheel_fit.check_all_fit(wheels, fit)
    environment = dict(os.environ)
    environment["PIP_REQUIRE_VIRTUALENV"] = "0"
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    step = reporter.step()

    def tick() -> None:
        step.update(messages.PIP_PROGRESS.format(elapsed=report.duration(step.elapsed())))

    command = pip_command(target, dist, requirements, wheels)
    status, written = processes.run(command, environment, tick)
    if status != 0:
        fail(written.decode("utf-8", "replace"), target, wheels, fit, dist)
    installed.tidy(target)
    step.end(messages.PIP_DONE.format(elapsed=report.duration(step.elapsed())))


def fail(output: str, target: Path, wheels: Optional[Path], fit: wheel_fit.Target, dist: Distribution) -> None:
    """Raises the error for pip's failure."""
    problem = target_pip_problem(output)
    if problem is not None:
        raise PackageError(problem)
    full = full_target(output, target)
    if full is not None:
        raise OSError(full, os.strerror(full), str(target))
    unreachable = unreachable_index(output)
    if unreachable is not None:
        raise PackageError(unreachable)
    raise PackageError(wheel_fit.explain_not_found(output, wheels, fit) or messages.PIP_FAILED.format(
        version=dist.version, platform=dist.architecture.platform, reason=wheel_fit.failure_reason(output)))
