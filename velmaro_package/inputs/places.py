"""Where an input lies against where the command writes: an input folder
must not hold OUT, which it would then be copied into, nor lie in what the
command makes anew or in a temporary folder of the command."""
import os
from pathlib import Path
from typing import Optional

from velmaro_package import messages
from velmaro_package.errors import PackageError
from velmaro_package.folder import staging

OUT_INSIDE = "OUT inside"
IN_TARGET = "in the target"
IN_STAGING = "in a temporary folder"


def within(path: Path, folder: Path) -> bool:
    return path == folder or folder in path.parents


def real(path: Path) -> Path:
    return Path(os.path.realpath(path))


def same(first: Path, second: Path) -> bool:
    """Whether both names lead to one file or folder."""
    try:
        return os.path.samestat(os.stat(first), os.stat(second))
    except OSError:
        return False


def inside(path: Path, folder: Path) -> bool:
    """Whether `path` is `folder` or lies in it, as the file system sees
    them: through links, and whatever the letter case where the disk ignores
    it (macOS, Windows), so by what the names lead to rather than their text."""
    return any(same(candidate, folder) for candidate in (path, *path.parents))


def package_around(out: Path, app: Path) -> Optional[Path]:
    """Of the folders from the app down to OUT's parent, the outermost that
    is a package (holds __init__.py), or None; OUT being the app counts as
    the app. OUT must lie inside the app."""
    real_out, real_app = real(out), real(app)
    if same(real_out, real_app):
        return app
    around = []
    for folder in real_out.parents:
        around.append(folder)
        if same(folder, real_app):
            break
    for folder in reversed(around):
        if (folder / "__init__.py").is_file():
            return app if same(folder, real_app) else folder
    return None


def problem(source: Path, out: Path, name: str) -> Optional[str]:
    """Whether the input `source` is placed wrongly against OUT/NAME and
    OUT/NAME.zip: OUT_INSIDE, IN_TARGET, IN_STAGING, or None."""
    real_source, real_out = real(source), real(out)
    if inside(real_out, real_source):
        return OUT_INSIDE
    if any(inside(real_source, real_out / target) for target in (name, f"{name}.zip")):
        return IN_TARGET
    for folder in (real_source, *real_source.parents):
        if folder.name.lower().startswith(staging.PREFIX) and same(folder.parent, real_out):
            return IN_STAGING
    return None


def check_app(app: Path, out: Path, name: str) -> None:
    """OUT must not be the app, nor lie inside a package (the app, or one
    of its folders with __init__.py), which would then be copied into
    itself; in a project folder (as dist/ is) it is left out of what ships.
    The app must not lie where the command writes or replaces."""
    found = problem(app, out, name)
    if found == OUT_INSIDE:
        package = package_around(out, app)
        if package is None:
            pass
        elif same(package, app):
            raise PackageError(messages.OUT_IN_APP.format(out=out, app=app))
        else:
            raise PackageError(messages.OUT_IN_PACKAGE.format(out=out, app=app, package=package))
    if found == IN_TARGET:
        folder = out / name
        target = folder if inside(real(app), real(folder)) else out / f"{name}.zip"
        raise PackageError(messages.APP_IN_TARGET.format(app=app, target=target))
    if found == IN_STAGING:
        raise PackageError(messages.APP_IN_STAGING.format(app=app, out=out))


def check_distribution(source: Path, out: Path, name: str) -> None:
    """As for --app: OUT must not lie inside the distribution, nor the
    distribution where the command writes or replaces."""
    found = problem(source, out, name)
    if found == OUT_INSIDE:
        raise PackageError(messages.OUT_IN_PYTHON.format(out=out, path=source))
    if found == IN_TARGET:
        raise PackageError(messages.PYTHON_IN_TARGET.format(path=source, out=out, name=name))
    if found == IN_STAGING:
        raise PackageError(messages.PYTHON_IN_STAGING.format(path=source, out=out))
