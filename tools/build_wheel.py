#!/usr/bin/env python3
"""Builds the wheel of the packaging command, velmaro-launcher: the package
velmaro_package (its modules, not its tests) with launcher.exe as package
data, and the runtime library velmaro_serve (its modules) that the command
ships into each program folder, made by the standard setuptools backend through the `build` frontend,
offline, with what is installed.

The backend works on a staged copy of the package under --work, so the
source tree never holds a launcher.exe that a run from the checkout would
take, nor the backend's own build folders. Every entry of the wheel is dated
SOURCE_DATE_EPOCH (1980-01-01 when it is unset), the staged files and the
backend's own have fixed permissions, and the backend writes the entries in
order of path: the same source gives the same bytes.

    tools/build_wheel.py --launcher build/windows/launcher.exe --out dist
"""
import argparse
import importlib.util
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path
from typing import List, Optional

SOURCE = Path(__file__).resolve().parent.parent
PACKAGE = "velmaro_package"
LIBRARY = "velmaro_serve"
# The staged copy is also what the backend reads the metadata from.
STAGED_FILES = ("pyproject.toml", "README.md")
FILE_MODE = 0o644
FOLDER_MODE = 0o755

sys.dont_write_bytecode = True
sys.path.insert(0, str(SOURCE))
from velmaro_package.archive import zip_writer  # noqa: E402
from velmaro_package.inputs import pe  # noqa: E402
from velmaro_package.errors import PackageError  # noqa: E402


class WheelError(Exception):
    """A failure reported in one line."""


def check_launcher(launcher: Path) -> bytes:
    """The launcher's bytes; a Windows executable with its checksum right,
    as the windows preset links it."""
    if not launcher.is_file():
        raise WheelError(f"--launcher {launcher}: no such file; build it with cmake --build --preset windows")
    image = launcher.read_bytes()
    if image[:2] != b"MZ" or len(image) < 0x40 or pe.checksum_offset(image) + 4 > len(image):
        raise WheelError(f"--launcher {launcher}: not a Windows executable")
    stored, computed = pe.stored_checksum(image), pe.checksum(image)
    if stored != computed:
        raise WheelError(f"--launcher {launcher}: wrong PE checksum ({stored:#x}, should be {computed:#x})")
    return image


def check_backend() -> None:
    missing = [name for name in ("build", "setuptools", "wheel") if importlib.util.find_spec(name) is None]
    if missing:
        raise WheelError(f"{sys.executable} has no {', '.join(missing)}; install Debian's python3-build, "
                         "python3-setuptools and python3-wheel (scripts/install-deps) and run it with "
                         "/usr/bin/python3")


def package_modules() -> List[Path]:
    """The modules of the package, its stages' sub-packages and the library:
    what goes into the wheel besides launcher.exe."""
    return sorted(path for name in (PACKAGE, LIBRARY) for pattern in ("*.py", "*/*.py")
                  for path in (SOURCE / name).glob(pattern) if path.parent.name != "tests")


def stage(work: Path, image: bytes) -> Path:
    """A fresh copy of what the backend needs, with fixed permissions."""
    if work.exists():
        shutil.rmtree(work)
    staged = work / "source"
    for name in (PACKAGE, LIBRARY):
        (staged / name).mkdir(parents=True)
    copies = [(SOURCE / name, staged / name) for name in STAGED_FILES]
    copies += [(module, staged / module.relative_to(SOURCE)) for module in package_modules()]
    for source, target in copies:
        target.parent.mkdir(exist_ok=True)
        target.write_bytes(source.read_bytes())
    (staged / PACKAGE / "launcher.exe").write_bytes(image)
    for current, _dirs, files in os.walk(staged):
        os.chmod(current, FOLDER_MODE)
        for name in files:
            os.chmod(os.path.join(current, name), FILE_MODE)
    return staged


def entry_epoch(value: Optional[str]) -> str:
    """SOURCE_DATE_EPOCH as the wheel's entries can hold it, by the packaging
    command's own rules."""
    try:
        return str(zip_writer.entry_seconds(value))
    except PackageError as error:
        raise WheelError(str(error)) from None


def run_backend(staged: Path, epoch: str) -> Path:
    """The `build` frontend, without an isolated environment (nothing is
    downloaded), into a folder of its own; returns the wheel."""
    made = staged.parent / "wheel"
    # The backend's copies and metadata files take their permissions, and so
    # the wheel's entries theirs, from the umask.
    os.umask(0o022)
    environment = dict(os.environ, SOURCE_DATE_EPOCH=epoch, PYTHONDONTWRITEBYTECODE="1")
    result = subprocess.run([sys.executable, "-m", "build", "--wheel", "--no-isolation", "--outdir", str(made),
                             str(staged)], cwd=staged, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=environment)
    wheels = sorted(made.glob("*.whl")) if made.is_dir() else []
    if result.returncode != 0 or len(wheels) != 1:
        sys.stderr.write(result.stdout.decode("utf-8", "replace"))
        raise WheelError(f"the build backend failed (exit status {result.returncode})")
    return wheels[0]


def check_wheel(wheel: Path, image: bytes) -> None:
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        if f"{PACKAGE}/launcher.exe" not in names or archive.read(f"{PACKAGE}/launcher.exe") != image:
            raise WheelError(f"{wheel.name}: does not hold the launcher.exe given")


def deliver(wheel: Path, out: Path) -> Path:
    out.mkdir(parents=True, exist_ok=True)
    target = out / wheel.name
    shutil.move(str(wheel), str(target))
    return target


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Builds the wheel of the packaging command.")
    parser.add_argument("--launcher", required=True, type=Path, help="launcher.exe, built by the windows preset")
    parser.add_argument("--out", required=True, type=Path, help="the folder the wheel is written to")
    parser.add_argument("--work", type=Path, default=SOURCE / "build" / "wheel",
                        help="the staging folder, made anew (default: build/wheel)")
    arguments = parser.parse_args(argv)
    try:
        image = check_launcher(arguments.launcher)
        check_backend()
        epoch = entry_epoch(os.environ.get("SOURCE_DATE_EPOCH"))
        staged = stage(arguments.work.absolute(), image)
        made = run_backend(staged, epoch)
        check_wheel(made, image)
        wheel = deliver(made, arguments.out.absolute())
    except (WheelError, OSError) as error:
        print(f"build_wheel: {error}", file=sys.stderr)
        return 1
    print(wheel)
    return 0


if __name__ == "__main__":
    sys.exit(main())
