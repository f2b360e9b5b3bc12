"""Which launcher.exe goes into the program folder: the one given, else the
one installed with the command, else, in a checkout, the Windows build's,
built with CMake when it is missing."""
import shutil
import subprocess
from pathlib import Path
from typing import Optional

from velmaro_package import __version__, messages, report
from velmaro_package.errors import PackageError

SOURCE_ROOT = Path(__file__).resolve().parents[2]
# Installed from the wheel, the package carries its own launcher.exe.
PACKAGED_LAUNCHER = Path(__file__).resolve().parents[1] / "launcher.exe"
# In a checkout, the windows preset's build of it.
DEFAULT_LAUNCHER = SOURCE_ROOT / "build" / "windows" / "launcher.exe"


def find(given: Optional[Path], reporter: report.Reporter = report.QUIET) -> Path:
    """The launcher.exe to copy: the one given, else the installed package's,
    else, in a checkout, the build's own, built when missing."""
    if given is not None:
        launcher = given
    elif PACKAGED_LAUNCHER.is_file():
        launcher = PACKAGED_LAUNCHER
    elif (SOURCE_ROOT / "CMakePresets.json").is_file():
        launcher = DEFAULT_LAUNCHER
        if not launcher.exists():
            _build(launcher, reporter)
    else:
        raise PackageError(messages.NOT_PACKAGED.format(path=PACKAGED_LAUNCHER))
    if not launcher.is_file():
        raise PackageError(messages.NO_LAUNCHER.format(path=launcher))
    with open(launcher, "rb") as image:
        if image.read(2) != b"MZ":
            raise PackageError(messages.NOT_WINDOWS_EXE.format(path=launcher))
    return launcher


def describe(launcher: Path, given: Optional[Path]) -> str:
    """Which launcher.exe went into the folder, for the closing line."""
    if given is not None:
        return messages.LAUNCHER_GIVEN.format(path=launcher)
    if launcher == PACKAGED_LAUNCHER:
        return messages.LAUNCHER_PACKAGED.format(version=__version__, path=launcher)
    return messages.LAUNCHER_BUILT.format(path=launcher)


def _build(launcher: Path, reporter: report.Reporter) -> None:
    """Builds launcher.exe with the checkout's windows preset; CMake's own
    output goes where the reporter's notes go."""
    cmake = shutil.which("cmake")
    if cmake is None:
        raise PackageError(messages.NO_CMAKE.format(path=launcher))
    for step in (["--preset", "windows"], ["--build", "--preset", "windows", "--target", "launcher"]):
        result = subprocess.run([cmake, *step], cwd=SOURCE_ROOT, stdin=subprocess.DEVNULL,
                                stdout=reporter.stream or subprocess.DEVNULL)
        if result.returncode != 0:
            raise PackageError(messages.BUILD_FAILED.format(path=launcher, status=result.returncode))
