"""Copying the application folder into the program folder, as packagers'
trees are: links inside the app are copied as what they point to, links out
of it are copied too, with a note, and loops, dangling links and names
Windows cannot take are refused, naming the link or file."""
import errno
import os
import shutil
import sys
from pathlib import Path
from typing import List

from velmaro_package import messages, names, staging
from velmaro_package.errors import PackageError


def _within(path: Path, folder: Path) -> bool:
    return path == folder or folder in path.parents


def _real(path: Path) -> Path:
    return Path(os.path.realpath(path))


def _same(first: Path, second: Path) -> bool:
    try:
        return os.path.samestat(os.stat(first), os.stat(second))
    except OSError:
        return False


def _inside(path: Path, folder: Path) -> bool:
    """Whether `path` is `folder` or lies in it, as the file system sees
    them: through links, and whatever the letter case where the disk ignores
    it (macOS, Windows), so by what the names lead to rather than their text."""
    return any(_same(candidate, folder) for candidate in (path, *path.parents))


def check_places(app: Path, out: Path, name: str) -> None:
    """OUT must not lie inside the app, which would then be copied into
    itself; the app must not lie where the command writes or replaces."""
    real_app, real_out = _real(app), _real(out)
    if _inside(real_out, real_app):
        raise PackageError(messages.OUT_IN_APP.format(out=out, app=app))
    if _inside(real_app, real_out / name):
        raise PackageError(messages.APP_IN_TARGET.format(app=app, target=out / name))
    for folder in (real_app, *real_app.parents):
        if folder.name.lower().startswith(staging.PREFIX) and _same(folder.parent, real_out):
            raise PackageError(messages.APP_IN_STAGING.format(app=app, out=out))


class _Copy:
    def __init__(self, app: Path, scratch: Path):
        self.app = app
        self.root = _real(app)
        self.staging = _real(scratch)

    def shown(self, path: Path) -> str:
        return names.shown(str(path))

    def refuse(self, text: str, **fields: object) -> PackageError:
        return PackageError(text.format(app=self.shown(self.app), **fields))

    def folder(self, source: Path, target: Path, stack: List[Path]) -> None:
        """Copies the folder `source` (seen as `shown`, really at stack[-1])."""
        if len(stack) > names.DEEPEST + 1:  # the app itself and DEEPEST folders below it
            top = self.app / source.relative_to(self.app).parts[0]
            raise self.refuse(messages.APP_TOO_DEEP, path=self.shown(top), deepest=names.DEEPEST)
        target.mkdir()
        try:
            entries = sorted(os.listdir(source))
        except OSError as error:
            raise self.refuse(messages.APP_UNREADABLE, path=self.shown(source), reason=error.strerror) from None
        for name in entries:
            path = source / name
            if names.element_problem(name) == names.NOT_UTF8:
                raise self.refuse(messages.APP_NOT_UTF8, path=self.shown(path))
            # Byte code is made again for the distribution's Python, or left out.
            if name == "__pycache__" or name.endswith(".pyc"):
                continue
            real = stack[-1] / name
            if path.is_symlink():
                real = self.link_target(path, stack)
            if real.is_dir():
                self.folder(path, target / name, stack + [real])
            elif real.is_file():
                self.file(path, target / name)
            else:
                raise self.refuse(messages.APP_SPECIAL_FILE, path=self.shown(path))

    def link_target(self, link: Path, stack: List[Path]) -> Path:
        written = os.readlink(link)
        try:
            os.stat(link)
        except OSError as error:
            if error.errno == errno.ELOOP:
                raise self.refuse(messages.APP_LINK_LOOP, link=self.shown(link), target=names.shown(written)) \
                    from None
            raise self.refuse(messages.APP_LINK_DANGLING, link=self.shown(link), target=names.shown(written)) \
                from None
        real = _real(link)
        if real.is_dir() and any(_within(folder, real) for folder in stack):
            raise self.refuse(messages.APP_LINK_LOOP, link=self.shown(link), target=names.shown(written))
        if _within(real, self.staging) or _within(self.staging, real):
            raise self.refuse(messages.APP_LINK_INTO_OUT, link=self.shown(link), target=names.shown(written))
        if not _within(real, self.root):
            print(messages.APP_LINK_OUTSIDE.format(app=self.shown(self.app), link=self.shown(link),
                                                   target=self.shown(real)), file=sys.stderr)
        return real

    def file(self, source: Path, target: Path) -> None:
        try:
            shutil.copy2(source, target)
        except OSError as error:
            if error.filename is not None and Path(error.filename) == source:
                raise self.refuse(messages.APP_UNREADABLE, path=self.shown(source), reason=error.strerror) \
                    from None
            raise


def copy_app(app: Path, target: Path, scratch: Path) -> None:
    """Copies the app folder to `target` (which must not exist), leaving out
    byte code; `scratch` is the folder being built, which no link may lead into."""
    copy = _Copy(app, scratch)
    copy.folder(app, target, [copy.root])
