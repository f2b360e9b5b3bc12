"""Copying the application folder into the program folder, as packagers'
trees are: links inside the app are copied as what they point to, links out
of it are copied too, with a note, and loops, dangling links and names
Windows cannot take are refused, naming the link or file. Version control's
folders are left out, and hidden files that ship are named, each in one
note line."""
import errno
import os
import shutil
import stat
from pathlib import Path
from typing import List, Optional, Sequence

from velmaro_package import messages, report
from velmaro_package.inputs import names, places
from velmaro_package.errors import PackageError

# What only writing fails with: a full disk, a quota, a file larger than
# OUT's file system takes (4 GiB on FAT32).
_WRITE_FAILED = {errno.ENOSPC, getattr(errno, "EDQUOT", errno.ENOSPC), errno.EFBIG}

# The folders of git, Mercurial, Subversion and Bazaar, wherever they lie in
# the app; git's is a file (naming the folder) in a submodule or worktree.
VERSION_CONTROL = frozenset({".git", ".hg", ".svn", ".bzr"})
# The paths that one note line names; the rest are counted.
LISTED = 10


class _Copy:
    def __init__(self, app: Path, scratch: Path, reporter: report.Reporter, out: Optional[Path] = None):
        self.app = app
        self.reporter = reporter
        self.root = places.real(app)
        self.staging = places.real(scratch)
        # OUT, where it lies in the app (a project's dist/): never copied.
        self.out = os.stat(out) if out is not None and places.inside(places.real(out), self.root) else None
        # Paths in the app: version control's, left out; hidden ones that
        # ship, but not those in a hidden folder, which is named itself.
        self.version_control: List[str] = []
        self.hidden: List[str] = []

    def printable(self, path: Path) -> str:
        return names.printable(str(path))

    def refuse(self, text: str, **fields: object) -> PackageError:
        return PackageError(text.format(app=self.printable(self.app), **fields))

    def folder(self, source: Path, target: Path, stack: List[Path], in_hidden: bool = False,
               only: Optional[Sequence[str]] = None) -> None:
        """Copies the folder `source` (its path as reached through the app's
        links; really at stack[-1]),
        which lies in a hidden folder when `in_hidden` is set; of its entries
        only those named in `only` when given, into the existing `target`."""
        if len(stack) > names.DEEPEST + 1:  # the app itself and DEEPEST folders below it
            top = self.app / source.relative_to(self.app).parts[0]
            raise self.refuse(messages.APP_TOO_DEEP, path=self.printable(top), deepest=names.DEEPEST)
        if only is None:
            target.mkdir()
        try:
            entries = sorted(os.listdir(source))
        except OSError as error:
            raise self.refuse(messages.APP_UNREADABLE, path=self.printable(source), reason=error.strerror) from None
        for name in entries:
            if only is not None and name not in only:
                continue
            path = source / name
            if names.element_problem(name) == names.NOT_UTF8:
                raise self.refuse(messages.APP_NOT_UTF8, path=self.printable(path))
            # Byte code is made again for the distribution's Python, or left out.
            if name == "__pycache__" or name.endswith(".pyc"):
                continue
            inside = path.relative_to(self.app).as_posix()
            if name in VERSION_CONTROL:
                self.version_control.append(inside)
                continue
            hidden = in_hidden or name.startswith(".") or marked_hidden(path)
            if hidden and not in_hidden:
                self.hidden.append(inside)
            real = stack[-1] / name
            if path.is_symlink():
                real = self.link_target(path, stack)
            if real.is_dir():
                if self.out is not None and os.path.samestat(os.stat(real), self.out):
                    continue
                self.folder(path, target / name, stack + [real], hidden)
            elif real.is_file():
                self.file(path, target / name)
            else:
                raise self.refuse(messages.APP_SPECIAL_FILE, path=self.printable(path))

    def link_target(self, link: Path, stack: List[Path]) -> Path:
        written = os.readlink(link)
        try:
            os.stat(link)
        except OSError as error:
            if error.errno == errno.ELOOP:
                raise self.refuse(messages.APP_LINK_LOOP, link=self.printable(link), target=names.printable(written)) \
                    from None
            raise self.refuse(messages.APP_LINK_DANGLING, link=self.printable(link), target=names.printable(written)) \
                from None
        real = places.real(link)
        if real.is_dir() and any(places.within(folder, real) for folder in stack):
            raise self.refuse(messages.APP_LINK_LOOP, link=self.printable(link), target=names.printable(written))
        if places.within(real, self.staging) or places.within(self.staging, real):
            raise self.refuse(messages.APP_LINK_INTO_OUT, link=self.printable(link), target=names.printable(written))
        if not places.within(real, self.root):
            self.reporter.note(messages.APP_LINK_OUTSIDE.format(app=self.printable(self.app),
                                                                link=self.printable(link),
                                                                target=self.printable(real)))
        return real

    def file(self, source: Path, target: Path) -> None:
        try:
            shutil.copy2(source, target)
        except OSError as error:
            # shutil names the source for whatever fails in the copy; a full
            # disk is OUT's, where the copy goes.
            if error.errno in _WRITE_FAILED:
                raise OSError(error.errno, error.strerror, str(target)) from None
            if error.filename is not None and Path(error.filename) == source:
                raise self.refuse(messages.APP_UNREADABLE, path=self.printable(source), reason=error.strerror) \
                    from None
            raise

    def notes(self) -> None:
        """What was left out, and the hidden files that ship, a line each."""
        for text, paths in ((messages.APP_VERSION_CONTROL, self.version_control),
                            (messages.APP_HIDDEN, self.hidden)):
            if paths:
                self.reporter.note(text.format(app=self.printable(self.app), paths=listed(paths)))


def marked_hidden(path: Path) -> bool:
    """Whether the system hides the file, or the link itself, from its own
    listings: Windows' hidden attribute, macOS' hidden flag."""
    status = os.lstat(path)
    # The stat module has the constant on every system; the type stubs of
    # Python 3.9 list it for Windows alone.
    return bool(getattr(status, "st_file_attributes", 0) & stat.FILE_ATTRIBUTE_HIDDEN  # type: ignore[attr-defined]
                or getattr(status, "st_flags", 0) & stat.UF_HIDDEN)


def listed(paths: Sequence[str]) -> str:
    """The first LISTED paths, and how many more there are."""
    first = ", ".join(names.printable(path) for path in paths[:LISTED])
    if len(paths) <= LISTED:
        return first
    return messages.LISTED_MORE.format(paths=first, count=len(paths) - LISTED)


def copy_app(app: Path, target: Path, scratch: Path, reporter: report.Reporter = report.QUIET,
             out: Optional[Path] = None) -> None:
    """Copies the app folder to `target` (which must not exist), leaving out
    byte code, version control's folders and OUT; `scratch` is the folder
    being built, which no link may lead into."""
    copy = _Copy(app, scratch, reporter, out)
    copy.folder(app, target, [copy.root])
    copy.notes()


def copy_entries(app: Path, folder: Path, entries: Sequence[str], left_out: Sequence[str], scratch: Path,
                 reporter: report.Reporter = report.QUIET, out: Optional[Path] = None, space: bool = False) -> None:
    """Copies the named top-level entries of the project folder `app` (of
    a Space's folder with `space`) into the program folder `folder`, as
    copy_app copies a package, and names in one note line what was left out."""
    copy = _Copy(app, scratch, reporter, out)
    copy.folder(app, folder, [copy.root], only=entries)
    copy.notes()
    if left_out:
        text = messages.SPACE_LEFT_OUT if space else messages.PROJECT_LEFT_OUT
        reporter.note(text.format(app=copy.printable(app), paths=listed(left_out)))
