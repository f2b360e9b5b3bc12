"""Installs the dependencies with uv, for the distribution's Windows
interpreter, from the package index or offline from a --wheels folder: the
requirements are resolved first, for the target (uv's --python-platform and
--python-version), to exact versions with the hashes of their files; that
resolved set keys the installed dependencies in the cache, and is what is
installed with no resolution again, hashes required from the index. What
cannot be had is told in one line, from uv's words."""
import errno
import hashlib
import os
import re
import sys
import zipfile
from pathlib import Path
from typing import Callable, Dict, List, Mapping, NamedTuple, Optional, Set, Tuple, Union

from velmaro_package import batches, messages, processes, report
from velmaro_package.deps import installed, requirement_files, sdists, wheel_fit
from velmaro_package.inputs.distribution import Distribution
from velmaro_package.errors import PackageError

# uv's name of each Windows the distribution can be for.
PLATFORMS = {"win_amd64": "x86_64-pc-windows-msvc", "win32": "i686-pc-windows-msvc",
             "win_arm64": "aarch64-pc-windows-msvc"}
# The uv releases the command is tested with, as pyproject.toml declares them.
UV_RANGE = ">=0.13.15,<0.15"
# uv's settings that would change what the install writes beyond the set it
# is given, each made unable to: the environment's are taken away, and the
# install's flags have the last word over every configuration file. uv's
# byte code would be this machine's Python's, not the target's (made later);
# a link into uv's cache is no file of the folder's own; installer metadata
# is always written; uv runs where the command runs.
# The command chooses wheels or a project's source itself (_binary_options).
UNSET = ("UV_COMPILE_BYTECODE", "UV_LINK_MODE", "UV_NO_INSTALLER_METADATA", "UV_WORKING_DIRECTORY",
         "UV_NO_BINARY", "UV_NO_BINARY_PACKAGE", "UV_ONLY_BINARY", "UV_NO_BUILD", "UV_NO_BUILD_PACKAGE")
INSTALL_FLAGS = ("--no-compile-bytecode", "--link-mode", "copy")
# What only the resolution reads: the install, given the resolved set
# exactly, is not given them again (an unpinned constraint would fail it).
RESOLUTION_ONLY = ("UV_CONSTRAINT", "UV_OVERRIDE", "UV_EXCLUDE")
# The default index, used when nothing names another.
DEFAULT_INDEX = "https://pypi.org/simple"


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


class Uv(NamedTuple):
    path: str
    version: str


def find_uv() -> Uv:
    """uv's program, as the uv package installed for this Python finds it,
    and its version; one line when it cannot be had or cannot run here."""
    try:
        from uv import find_uv_bin
    except ImportError:
        raise PackageError(messages.UV_MISSING.format(python=sys.executable, range=UV_RANGE)) from None
    try:
        path = find_uv_bin()
    except (FileNotFoundError, OSError) as error:
        raise PackageError(messages.UV_NOT_FOUND.format(python=sys.executable, reason=error,
                                                        range=UV_RANGE)) from None
    try:
        status, written = processes.run([path, "--version"], environment(), lambda: None)
    except OSError as error:
        raise PackageError(messages.UV_CANNOT_RUN.format(path=path, reason=error.strerror or error)) from None
    said = written.decode("utf-8", "replace").split()
    if status != 0 or len(said) < 2:
        raise PackageError(messages.UV_CANNOT_RUN.format(path=path, reason=" ".join(said) or f"status {status}"))
    return Uv(path, said[1])


def environment() -> Dict[str, str]:
    environment = {name: value for name, value in os.environ.items() if name not in UNSET}
    environment["PYTHONDONTWRITEBYTECODE"] = "1"
    # uv's words without colours or progress bars, whatever the terminal.
    environment["NO_COLOR"] = "1"
    environment.pop("FORCE_COLOR", None)
    environment["UV_NO_PROGRESS"] = "1"
    return environment


def settings(environ: Mapping[str, str], here: Optional[Path] = None) -> List[Union[bytes, str]]:
    """What uv takes from outside its command line and may resolve or
    install otherwise by, for the cache's key: each UV_* variable (but
    those made unable to change the install), the bytes of each file one
    names (UV_CONSTRAINT's, UV_BUILD_CONSTRAINT's, UV_CONFIG_FILE's...), and
    the bytes of every configuration file uv may read: the user's and the
    system's uv.toml, and each uv.toml and pyproject.toml with a [tool.uv]
    table from `here` (the current folder) up."""
    found: List[Union[bytes, str]] = []
    named: List[str] = []
    for name, value in sorted(environ.items()):
        if not name.startswith("UV_") or name in UNSET or name == "UV_NO_PROGRESS":
            continue
        found.append(f"{name}={value}")
        named += [value, *value.split()]
    for path in dict.fromkeys(named + configuration_files(environ, here or Path.cwd())):
        if not os.path.isfile(path):  # never a pipe or a device, whose reading may wait
            continue
        try:
            data = Path(path).read_bytes()
        except OSError:
            continue
        if Path(path).name != "pyproject.toml" or path in named or b"tool.uv" in data:
            found += [path, data]
    return found


def configuration_files(environ: Mapping[str, str], here: Path) -> List[str]:
    """Where uv looks for its configuration files on any platform: the
    system's, the user's, then a project's from `here` up."""
    home = environ.get("HOME") or os.path.expanduser("~")
    user = environ.get("XDG_CONFIG_HOME") or os.path.join(home, ".config")
    shared = (environ.get("XDG_CONFIG_DIRS") or "/etc/xdg").split(os.pathsep)
    places = [os.path.join(folder, "uv", "uv.toml") for folder in shared] + [
        "/etc/uv/uv.toml", os.path.join(user, "uv", "uv.toml")]
    if environ.get("APPDATA"):
        places.append(os.path.join(environ["APPDATA"], "uv", "uv.toml"))
    if environ.get("SYSTEMDRIVE"):
        places.append(os.path.join(environ["SYSTEMDRIVE"] + os.sep, "ProgramData", "uv", "uv.toml"))
    for folder in (here.absolute(), *here.absolute().parents):
        places += [str(folder / "uv.toml"), str(folder / "pyproject.toml")]
    return places


def python_version(dist: Distribution) -> str:
    """The version uv judges markers for: X.Y.Z (a release candidate's
    X.Y.ZrcN) when known, else X.Y."""
    full = dist.full_version
    return full if re.fullmatch(r"\d+\.\d+\.\d+(?:(?:a|b|rc)\d+)?", full) else dist.version


def target_options(dist: Distribution) -> List[str]:
    return ["--python", sys.executable, "--python-platform", PLATFORMS[dist.architecture.platform],
            "--python-version", python_version(dist)]


def environment_options() -> List[str]:
    """pip's index settings of the environment, which uv does not read itself."""
    options = []
    if os.environ.get("PIP_INDEX_URL"):
        options += ["--index-url", os.environ["PIP_INDEX_URL"]]
    for url in os.environ.get("PIP_EXTRA_INDEX_URL", "").split():
        options += ["--extra-index-url", url]
    return options


def index_options(requirements: Optional[Path]) -> List[str]:
    """The requirements file's options that say where packages are found,
    as uv takes them on its command line, after the environment's."""
    options = environment_options()
    if requirements is None:
        return options
    found = requirement_files.index_options(requirements)
    at = 0
    while at < len(found):
        name = found[at]
        if name == "--pre":
            options.append("--prerelease=allow")
        elif name == "--no-index":
            options.append("--no-index")
        else:
            value = found[at + 1]
            at += 1
            options += ["--allow-insecure-host", value] if name == "--trusted-host" else [name, value]
        at += 1
    return options


# The markers each Windows interpreter is judged by, checked before anything
# is resolved: one tiny wheel a marker, on a folder of the run's own.
def check_markers(uv: Uv, dist: Distribution, work: Path) -> None:
    environment = marker_environment(dist)
    environment["python_full_version"] = environment["implementation_version"] = python_version(dist)
    if not re.fullmatch(r"[\d.]+", environment["python_full_version"]):
        # A release candidate's implementation_version is judged otherwise
        # by uv, below X.Y.Z; its python_full_version is checked.
        environment["implementation_version"] = ""
    wheels = work / "marker-check"
    wheels.mkdir(parents=True, exist_ok=True)
    lines = []
    probes = {}
    for marker, value in sorted(environment.items()):
        if not value:
            continue
        name = "velmaro-marker-" + marker.replace("_", "-")
        probes[name] = f'{marker} == "{value}"'
        lines.append(f"{name}==1.0 ; {probes[name]}")
        _probe_wheel(wheels, name)
    _probe_wheel(wheels, "velmaro-marker-other")
    lines.append('velmaro-marker-other==1.0 ; sys_platform != "win32"')
    requirements = work / "marker-check.txt"
    requirements.write_text("\n".join(lines) + "\n", encoding="utf-8")
    status, output = _run(uv, ["pip", "compile", str(requirements), "--no-index", "--find-links", str(wheels),
                               *target_options(dist), "--no-header", "--no-annotate", "--quiet", "--no-deps"])
    pins = {line.split("==")[0] for line in output.splitlines() if "==" in line}
    ignored = [probes[name] for name in sorted(probes, key=lambda name: (name != "velmaro-marker-sys-platform",
                                                                          name)) if name not in pins]
    if status == 0 and "velmaro-marker-other" in pins:
        ignored.insert(0, 'sys_platform != "win32"')
    if status != 0 or ignored:
        raise PackageError(messages.UV_MARKERS_IGNORED.format(
            uv=uv.version, path=uv.path, marker=ignored[0] if ignored else output.strip(), range=UV_RANGE))


def _probe_wheel(folder: Path, name: str) -> None:
    stem = name.replace("-", "_")
    dist_info = f"{stem}-1.0.dist-info"
    with zipfile.ZipFile(folder / f"{stem}-1.0-py3-none-any.whl", "w") as archive:
        archive.writestr(f"{dist_info}/METADATA", f"Metadata-Version: 2.1\nName: {name}\nVersion: 1.0\n")
        archive.writestr(f"{dist_info}/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        archive.writestr(f"{dist_info}/RECORD", "")


def _run(uv: Uv, arguments: List[str], tick: Callable[[], None] = lambda: None,
         resolved: bool = False) -> Tuple[int, str]:
    """uv's status and words; `resolved`, for a set resolved already,
    without the settings only a resolution reads."""
    given = environment()
    if resolved:
        given = {name: value for name, value in given.items() if name not in RESOLUTION_ONLY}
    status, written = processes.run([uv.path, *as_urls(arguments)], given, tick)
    return status, written.decode("utf-8", "replace")


def as_urls(arguments: List[str]) -> List[str]:
    """The arguments with each --find-links folder of this machine given as
    its file: URL: uv reads the value as a URL, where a "#" (a folder named
    C#) would end the path."""
    given = list(arguments)
    for at in range(len(given) - 1):
        if given[at] == "--find-links" and "://" not in given[at + 1] and os.path.isdir(given[at + 1]):
            given[at + 1] = Path(given[at + 1]).absolute().as_uri()
    return given


class Resolved(NamedTuple):
    """The resolved set: each pin with the hashes of its files, as uv
    writes a requirements file; the projects built from their source;
    where else uv looks (the requirements' index options)."""
    text: str
    built: Tuple[str, ...]
    options: Tuple[str, ...]
    uv: Uv
    # The requirements file whose own hashes the install checks too, and those hashes.
    checked: Optional[Path] = None
    hashes: Tuple[str, ...] = ()
    # The --wheels folder that the set was resolved from, offline, and
    # what it holds: each wheel's file name and sha256.
    wheels: Optional[Path] = None
    folder: Tuple[str, ...] = ()

    def pins_alone(self) -> str:
        """Each pin without its hashes."""
        return "".join(line.rstrip(" \\") + "\n" for line in self.pins().splitlines()
                       if not line.lstrip().startswith("--hash"))

    def pins(self) -> str:
        """The pins and hashes alone, for the cache's key and the lock."""
        return "".join(line + "\n" for line in self.text.splitlines()
                       if line.strip() and not line.lstrip().startswith(("#", "-i ", "--index-url",
                                                                         "--extra-index-url", "--find-links", "-f ")))


def resolve(dist: Distribution, requirements: Optional[Path], work: Path, reporter: report.Reporter = report.QUIET,
            locked: bool = False, wheels: Optional[Path] = None,
            sha256: Optional[Callable[[Path], str]] = None) -> Resolved:
    """The requirements resolved for the target; with `locked`, the
    requirements are a lock, taken as they are; with `wheels`, from that
    folder alone (every wheel of it, by name, without requirements), each
    wheel's sha256 given by `sha256` (by default, worked out)."""
    uv = find_uv()
    work.mkdir(parents=True, exist_ok=True)
    if wheels is not None and requirements is None:
        wheel_fit.check_all_fit(wheels, wheel_fit.Target(dist.version, dist.architecture.platform))
        given = work / "every-wheel.txt"
        given.write_text("".join(line + "\n" for line in wheel_requirements(wheels)), encoding="utf-8")
    else:
        assert requirements is not None  # the index needs requirements
        given = requirements
    check_markers(uv, dist, work)
    options = index_options(given) if wheels is None else folder_options(given, wheels)
    step = reporter.step()

    def tick() -> None:
        step.update(messages.UV_RESOLVING.format(elapsed=report.duration(step.elapsed())))

    if locked:
        text = given.read_text(encoding="utf-8")
        built = _lock_builds(uv, dist, text, options, work, tick)
        step.end(messages.UV_RESOLVED.format(elapsed=report.duration(step.elapsed())))
        return Resolved(text, built, tuple(options), uv)
    output = work / "resolved.txt"
    building: Set[str] = set()
    # From folders, the command hashes the wheels itself (folder_hashes):
    # uv's hashing reads a wheel more strictly than its install does, and
    # refuses some that install (Debian's patched pip, with a gap before
    # its central directory). uv's cache takes a folder's wheel by its
    # name, as an index's: one rebuilt with the same name is read again
    # (--refresh).
    hashing = ["--generate-hashes"] if wheels is None else ["--refresh"]
    while True:
        status, said = _run(uv, ["pip", "compile", str(given), "-o", str(output), *target_options(dist),
                                 *options, *hashing, "--no-header", "--no-annotate", "--quiet",
                                 *_binary_options(building)], tick)
        if status == 0:
            break
        if wheels is not None:
            # Wheels only: the folders are all there is, and nothing is built.
            raise PackageError(explain_folder(said, dist, wheels, given, uv, options, work, tick))
        building |= _sources_to_build(uv, dist, said, options, building, given, work, tick)
    text = output.read_text(encoding="utf-8")
    contents: Tuple[str, ...] = ()
    if wheels is not None:
        found = folder_wheels([Path(options[at + 1]) for at, name in enumerate(options[:-1])
                               if name == "--find-links" and Path(options[at + 1]).is_dir()], sha256 or wheel_sha256)
        text = folder_hashes(text, found)
        contents = folder_contents(found, wheels)
    step.end(messages.UV_RESOLVED.format(elapsed=report.duration(step.elapsed())))
    # uv writes the hashes of the files it found: those the requirements
    # give are checked as well, by the install.
    hashes = tuple(requirement_files.required_hashes(given))
    return Resolved(text, tuple(sorted(building)), tuple(options), uv, given if hashes else None, hashes, wheels,
                    contents)


def folder_wheels(folders: List[Path], sha256: Optional[Callable[[Path], str]] = None) -> Dict[Path, str]:
    """The sha256 of each wheel in the folders, in order of folder then
    name: the wheels hashed at once, the largest taking one thread."""
    found = [wheel for folder in folders for wheel in sorted(folder.glob("*.whl")) if wheel.is_file()]
    return dict(zip(found, batches.ordered(sha256 or wheel_sha256, found, lambda wheel: wheel.stat().st_size)))


def folder_contents(wheels: Dict[Path, str], folder: Path) -> Tuple[str, ...]:
    """What `folder` holds, for the cache's key: each of its wheels' file
    name and sha256, of those hashed (folder_wheels)."""
    return tuple(part for wheel, digest in wheels.items() if wheel.parent == folder for part in (wheel.name, digest))


def folder_hashes(text: str, wheels: Dict[Path, str]) -> str:
    """The pins of a set resolved from folders, each with the sha256 of
    every wheel of its project and version there, as uv writes hashes."""
    by_pin: Dict[Tuple[str, str], List[str]] = {}
    for wheel, digest in wheels.items():
        parts = wheel_fit.wheel_parts(wheel.name)
        if parts is not None:
            by_pin.setdefault((wheel_fit.canonical_name(parts[0]), wheel_fit.canonical_version(parts[1])),
                              []).append(digest)
    lines = []
    for line in text.splitlines():
        lines.append(line)
        pin = re.match(r"([A-Za-z0-9][A-Za-z0-9._-]*)==(\S+)$", line.strip())
        if pin is None:
            continue
        for digest in by_pin.get((wheel_fit.canonical_name(pin.group(1)), wheel_fit.canonical_version(pin.group(2))),
                                 []):
            lines[-1] += " \\"
            lines.append(f"    --hash=sha256:{digest}")
    return "".join(line + "\n" for line in lines)


def wheel_sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for piece in iter(lambda: file.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def wheel_requirements(wheels: Path) -> List[str]:
    """Every wheel of the folder as NAME==VERSION, which uv then finds in
    the folder as in an index. Given by its path instead, a wheel would be
    a direct reference, whose location the install records in
    direct_url.json."""
    requirements = set()
    for wheel in wheels.glob("*.whl"):
        parts = wheel_fit.wheel_parts(wheel.name)
        if parts is None:
            raise PackageError(messages.BAD_WHEEL_NAME.format(path=wheels, name=wheel.name))
        requirements.add(f"{parts[0]}=={parts[1]}")
    return sorted(requirements)


def folder_options(requirements: Path, wheels: Path) -> List[str]:
    """Where uv looks with --wheels: that folder, and the folders that the
    requirements file names with --find-links; never an index."""
    found = requirement_files.index_options(requirements)
    links = [found[at + 1] for at, name in enumerate(found[:-1]) if name == "--find-links"]
    return ["--no-index", "--find-links", str(wheels), *(option for link in links
                                                          for option in ("--find-links", link))]


def _lock_builds(uv: Uv, dist: Distribution, text: str, options: List[str], work: Path,
                 tick: Callable[[], None]) -> Tuple[str, ...]:
    """The projects of a lock that only their source gives, found as uv
    installs nothing: a dry run."""
    lock = work / "lock.txt"
    lock.write_text(text, encoding="utf-8")
    building: Set[str] = set()
    while True:
        status, said = _run(uv, ["pip", "install", "--dry-run", "--target", str(work / "dry-run"),
                                 *target_options(dist), *options, "--no-deps", "--require-hashes", "-r", str(lock),
                                 "--quiet", *_binary_options(building)], tick, resolved=True)
        if status == 0:
            return tuple(sorted(building))
        building |= _sources_to_build(uv, dist, said, options, building, lock, work, tick)


def _binary_options(building: Set[str]) -> List[str]:
    """Wheels only, but for the projects that have none, built from source."""
    return ["--only-binary", ":all:", *(option for name in sorted(building) for option in ("--no-binary", name))]


_NEEDS_WHEEL = re.compile(r"Wheels are required for `([^`]+)`")
_NO_WHEELS = re.compile(r"(?:Because |and |, )(?:all versions of |only )?([A-Za-z0-9][A-Za-z0-9._-]*)(\[[^\]]*\])?"
                        r"((?:[<>=!~]=?|===)[^\s,]+)? (?:has|have) no usable wheels")


def _sources_to_build(uv: Uv, dist: Distribution, said: str, options: List[str], building: Set[str],
                      requirements: Path, work: Path, tick: Callable[[], None]) -> Set[str]:
    """The projects that uv found no Windows wheel of, to build from source;
    raises, in one line, for any other failure, and for a project whose
    every wheel is for another platform (its source is compiled code)."""
    names = {name.lower() for name in _NEEDS_WHEEL.findall(said)} - building
    if not names:
        raise PackageError(explain(said, dist, requirements, uv, options, work, tick))
    specifiers = {found.group(1).lower(): found.group(3) or "" for found in _NO_WHEELS.finditer(said)}
    for name in sorted(names):
        wanted = name + specifiers.get(name, "")
        platforms = platform_wheels(uv, dist, wanted, options, work, tick)
        if platforms is not None:
            version, tags = platforms
            raise PackageError(messages.PLATFORM_WHEELS_ONLY.format(
                requirement=wanted, name=name, release=version, tags=", ".join(tags), version=dist.version,
                platform=dist.architecture.platform))
    return names


_WHEEL_FILE = re.compile(r"([A-Za-z0-9_.]+)-([^-/\s\"]+)-(?:\d[^-/\s\"]*-)?([^-/\s\"]+-[^-/\s\"]+-[^-/\s\"]+)\.whl")


def platform_wheels(uv: Uv, dist: Distribution, wanted: str, options: List[str], work: Path,
                    tick: Callable[[], None]) -> Optional[Tuple[str, List[str]]]:
    """When every wheel of the version of `wanted` that this Python could
    take on some platform is for a platform (none pure), that version and
    their platform tags; None when it has no wheel at all, or a pure one."""
    probe = work / "wheels-anywhere.txt"
    probe.write_text(wanted + "\n", encoding="utf-8")
    status, said = _run(uv, ["pip", "compile", str(probe), "--universal", "--no-deps", "--only-binary", ":all:",
                             "--format", "pylock.toml", "--python-version", python_version(dist), "--python",
                             sys.executable, *options, "--no-header", "--quiet"], tick)
    if status != 0:
        return None
    wheels = _WHEEL_FILE.findall(said)
    if not wheels or any(tags.endswith("-none-any") for _, _, tags in wheels):
        return None
    return wheels[0][1], sorted({tags.rsplit("-", 1)[1] for _, _, tags in wheels})


# What begins each part of uv's error, and what joins that part to the one before.
_PARTS = (("error:", " "), ("cause:", ": "), ("Caused by:", ": "), ("╰─▶", ": "), ("hint:", "; "), ("help:", "; "))


def one_line(said: str) -> str:
    """uv's error with its causes and hints, in one line: a cause after a
    colon, a hint after a semicolon, unless the part before ends with its
    own stop; the line of carets that points into the line above is left out."""
    text = ""
    for line in said.splitlines():
        line = line.strip()
        joined = " "
        for prefix, joiner in _PARTS:
            if line.startswith(prefix):
                line, joined = line[len(prefix):].strip(), joiner
                break
        if not line or set(line) <= {"^", " "}:
            continue
        text = line if not text else text + (" " if text[-1] in ".:;!?" else joined) + line
    return text or "no reason given"


_FETCH = re.compile(r"Failed to (?:fetch|download)(?: distribution)?: `?(\S+?)`?$", re.MULTILINE)
_CAUSE = re.compile(r"^\s*(?:cause|Caused by):\s*(.+)$", re.MULTILINE)
_FILE = re.compile(r"\.(?:whl|tar\.gz|zip|tar\.bz2|tgz|metadata)(?:#.*)?$")
_NOT_FOUND = re.compile(r"Because ([A-Za-z0-9][A-Za-z0-9._-]*) was not found in the "
                        r"(?:package registry|provided package locations) and you require ([^\s,]+)")
_NO_VERSION = re.compile(r"there is no version of ([A-Za-z0-9][A-Za-z0-9._-]*)(\[[^\]]*\])?((?:[<>=!~]=?|===)[^\s,]+)")
_REQUIRED = re.compile(r"(?<!conclude that )you require ([^\s,]+?)(?=[,.]?(?:\s|$))")
_OTHER_PYTHON = re.compile(r"Python version \([^)]*\) does not satisfy Python")
_ASKS_PYTHON = re.compile(r"([A-Za-z0-9][A-Za-z0-9._-]*(?:\[[^\]]*\])?(?:==[^\s,]+)?) depends on "
                          r"Python((?:[<>=!~]=?)[^\s,]+)")
_DISK_FULL = re.compile(r"\(os error (?:28|122)\)|No space left on device|Disk quota exceeded")


_BUILT_FOR_HERE = re.compile(r"The built wheel `([^`]+\.whl)` is not compatible")
_BUILDING = re.compile(r"Failed to (?:download and )?build `([^`]+)`")


def explain(said: str, dist: Distribution, requirements: Path, uv: Uv, options: List[str], work: Path,
            tick: Callable[[], None] = lambda: None) -> str:
    """The one line that tells why uv could not resolve or install."""
    compiled = _BUILT_FOR_HERE.search(said)
    if compiled is not None:
        building = _BUILDING.search(said)
        wheel = compiled.group(1)
        name, version, tags = wheel[:-len(".whl")].split("-")[0], wheel.split("-")[1], "-".join(
            wheel[:-len(".whl")].split("-")[-3:])
        return messages.SDIST_COMPILED.format(requirement=building.group(1) if building else f"{name}=={version}",
                                              sdist=f"{name}-{version}", tag=tags, version=dist.version,
                                              platform=dist.architecture.platform)
    fetched = _FETCH.findall(said)
    if fetched:
        causes = _CAUSE.findall(said)
        reason = causes[-1].strip() if causes else messages.INDEX_UNREACHABLE_REASON
        url = fetched[-1]
        if _FILE.search(url):
            return messages.FILE_UNREACHABLE.format(url=url, reason=reason)
        return messages.INDEX_UNREACHABLE.format(index=_index_of(url, options), reason=reason)
    unknown = _NOT_FOUND.search(said)
    if unknown is not None:
        name, wanted = unknown.groups()
        indexes = _indexes(options)
        return messages.UNKNOWN_PROJECT.format(requirement=wanted, indexes=", ".join(
            f"{index.rstrip('/')}/{name}/" for index in indexes))
    missing = _NO_VERSION.search(said)
    if missing is not None:
        name, extras, specifier = missing.group(1), missing.group(2) or "", missing.group(3)
        return messages.NO_SUCH_VERSION.format(requirement=name + extras + specifier, name=name,
                                               nearest=nearest_versions(uv, dist, name, specifier, options, work,
                                                                        tick))
    if _OTHER_PYTHON.search(said):
        asks = _ASKS_PYTHON.search(said)
        return messages.UV_OTHER_PYTHON.format(requirement=asks.group(1) if asks else messages.REQUIREMENTS,
                                               wanted=asks.group(2) if asks else "", version=dist.version,
                                               said=one_line(said))
    required = list(dict.fromkeys(_REQUIRED.findall(said)))
    if len(required) >= 2 and "unsatisfiable" in said:
        return messages.CONFLICT.format(first=required[0], second=required[-1], said=one_line(said))
    return messages.UV_FAILED.format(version=dist.version, platform=dist.architecture.platform,
                                     reason=one_line(said))


# A project uv could not satisfy from the folders it was given, as its
# first reason names it: none there, or none of the version asked for, or
# no wheel of it that the target takes. Markers stand in braces after the
# name ("winonly{sys_platform == 'win32'}").
_NAME = r"([A-Za-z0-9][A-Za-z0-9._-]*)(\[[^\]]*\])?(?:\{[^}]*\})?"
_SPECIFIER = r"((?:[<>=!~]=?|===)[^\s,{]+)?"
_UNSATISFIED = [re.compile(pattern) for pattern in (
    _NAME + r" was not found in the provided package locations",
    r"there (?:is|are) no versions? of " + _NAME + _SPECIFIER,
    r"only (?:the following versions of )?" + _NAME + r"[^\s:]*:? (?:is|are) available",
    _NAME + r"==\S+ has no (?:wheels with a matching|usable wheels)")]
_FOLDER_PYTHON = re.compile(r"([A-Za-z0-9][A-Za-z0-9._-]*==[^\s,]+) requires Python ([^\s,]+)")


def unsatisfied(said: str) -> Optional[str]:
    """The requirement, as asked for, that uv's first reason names as not
    to be had from the folders it looked in; None for another failure
    (requirements that conflict, say)."""
    found = [match for match in (pattern.search(said) for pattern in _UNSATISFIED) if match is not None]
    if not found:
        return None
    first = min(found, key=lambda match: match.start())
    name = first.group(1)
    asked = re.search(r"(?:you require|depends? on) " + re.escape(name) + r"(?![A-Za-z0-9._-])(\[[^\]]*\])?"
                      r"(?:\{[^}]*\})?" + _SPECIFIER, said)
    if asked is not None:
        return name + (asked.group(1) or "") + (asked.group(2) or "")
    specifier = first.group(3) if first.re.groups >= 3 else None
    return name + (first.group(2) or "") + (specifier or "")


def explain_folder(said: str, dist: Distribution, wheels: Path, requirements: Path, uv: Uv, options: List[str],
                   work: Path, tick: Callable[[], None] = lambda: None) -> str:
    """The one line that tells why uv could not resolve or install from a
    --wheels folder: the wheel it lacks, or holds only for another target,
    named with what the folder has; else as from the index."""
    other_python = _FOLDER_PYTHON.search(said)
    if other_python is not None:
        return messages.UV_OTHER_PYTHON.format(requirement=other_python.group(1), wanted=other_python.group(2),
                                               version=dist.version, said=one_line(said))
    wanted = unsatisfied(said)
    if wanted is not None:
        return wheel_fit.explain_missing(wanted, wheels, wheel_fit.Target(dist.version, dist.architecture.platform),
                                         one_line(said))
    return explain(said, dist, requirements, uv, options, work, tick)


def _indexes(options: List[str]) -> List[str]:
    """The indexes uv looks in, the default first unless another replaces it."""
    main = [options[at + 1] for at, name in enumerate(options[:-1]) if name == "--index-url"]
    extra = [options[at + 1] for at, name in enumerate(options[:-1]) if name == "--extra-index-url"]
    return (main[-1:] or [DEFAULT_INDEX]) + extra


def _index_of(url: str, options: List[str]) -> str:
    for index in _indexes(options):
        if url.startswith(index.rstrip("/") + "/") or url == index:
            return index
    # PROJECT/ below the index's own address.
    return re.sub(r"/[^/]+/?$", "", url.rstrip("/") + "/")


def nearest_versions(uv: Uv, dist: Distribution, name: str, specifier: str, options: List[str], work: Path,
                     tick: Callable[[], None]) -> str:
    """The versions closest to a version that does not exist: the highest
    below it and the lowest above it, as the index has them."""
    wanted = specifier.lstrip("=<>!~")
    found = []
    for bound, lowest in ((f"<{wanted}", False), (f">{wanted}", True)):
        probe = work / "nearest.txt"
        probe.write_text(f"{name}{bound}\n", encoding="utf-8")
        status, said = _run(uv, ["pip", "compile", str(probe), "--universal", "--no-deps", "--python-version",
                                 python_version(dist), "--python", sys.executable, *options, "--no-header",
                                 "--no-annotate", "--quiet", *(["--resolution", "lowest"] if lowest else [])], tick)
        pins = re.findall(r"^[A-Za-z0-9._-]+==(\S+)", said, re.MULTILINE) if status == 0 else []
        if pins:
            found.append(pins[0])
    return ", ".join(found) or messages.NO_VERSIONS


def install(target: Path, dist: Distribution, resolved: Resolved, work: Path,
            reporter: report.Reporter = report.QUIET) -> None:
    """Installs the resolved set into `target`, exactly: no dependency is
    resolved again, and every file's hash must match."""
    step = reporter.step()

    def tick() -> None:
        step.update(messages.UV_PROGRESS.format(elapsed=report.duration(step.elapsed())))

    work.mkdir(parents=True, exist_ok=True)
    pins = work / "install.txt"
    # From folders, the wheels that the command hashed for the key are
    # installed as they are, unless the requirements ask for hashes:
    # uv's check of a hash refuses some wheels that install (folder_hashes).
    checks = resolved.wheels is None or bool(resolved.hashes)
    pins.write_text(resolved.text if checks else resolved.pins_alone(), encoding="utf-8")
    status, said = _run(resolved.uv, ["pip", "install", "--target", str(target), *target_options(dist),
                                      *resolved.options, "--no-deps", *(["--require-hashes"] if checks else []),
                                      *(["--refresh"] if resolved.wheels is not None else []), "-r", str(pins),
                                      *(["-c", str(resolved.checked)] if resolved.checked is not None else []),
                                      "--quiet", *INSTALL_FLAGS, *_binary_options(set(resolved.built))], tick,
                               resolved=True)
    if status != 0:
        full = full_target(said, target)
        if full is not None:
            raise OSError(full, os.strerror(full), str(target))
        if resolved.wheels is not None:
            raise PackageError(explain_folder(said, dist, resolved.wheels, pins, resolved.uv, list(resolved.options),
                                              work, tick))
        raise PackageError(explain(said, dist, pins, resolved.uv, list(resolved.options), work, tick))
    tidy(target)
    sdists.check_built(target, resolved.built, dist)
    step.end(messages.UV_DONE.format(elapsed=report.duration(step.elapsed())))


def full_target(said: str, target: Path) -> Optional[int]:
    """The error number when uv failed because the disk of `target` is
    full, as its words name a file there; else None (it may be uv's cache,
    or a temporary folder, that is full)."""
    found = _DISK_FULL.search(said)
    if found is None or f"{target}{os.sep}" not in said:
        return None
    quota = "122" in found.group(0) or "quota" in found.group(0)
    return getattr(errno, "EDQUOT", errno.ENOSPC) if quota else errno.ENOSPC


def tidy(target: Path) -> None:
    """What uv leaves in its --target folder, made fit to ship: its lock
    file; the uv_cache.json of each wheel from a folder, which tells the
    wheel file's time on this machine; the console scripts for this
    machine, in bin/. RECORD keeps only the files that ship."""
    lock = target / ".lock"
    if lock.is_file():
        lock.unlink()
    for cache_info in sorted(target.glob("*.dist-info/uv_cache.json")):
        cache_info.unlink()
    installed.tidy(target)


def write_lock(path: Path, resolved: Resolved, dist: Distribution) -> None:
    """The resolved set as a requirements file: the indexes it came from
    (not the environment's, nor folders of this machine), then each pin with
    the hashes of its files."""
    lines = [messages.LOCK_HEADER.format(version=python_version(dist), platform=dist.architecture.platform)]
    options = list(resolved.options)
    for at, name in enumerate(options[:-1]):
        if name in ("--index-url", "--extra-index-url") and options[at + 1] not in environment_options():
            lines.append(f"{name} {options[at + 1]}\n")
    lines.append(resolved.pins())
    temporary = path.with_name(path.name + ".partial")
    temporary.write_text("".join(lines), encoding="utf-8")
    os.replace(temporary, path)
