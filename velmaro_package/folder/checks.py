"""The laid-out folder signed and checked before it is zipped: what the
launcher expects is there, the interpreter finds app, every path can be
unpacked on Windows, no file names a place of this machine, and the
signature holds."""
from pathlib import Path
from typing import List, Mapping, Optional, Tuple

from velmaro_package import messages, report
from velmaro_package.app import plan
from velmaro_package.cache import reuse, storage
from velmaro_package.errors import PackageError
from velmaro_package.folder import leaks, pth, sign
from velmaro_package.inputs import distribution, names
from velmaro_package.inputs.options import Inputs, Options


def sign_and_check(folder: Path, options: Options, given: Inputs, scratch: Path,
                   reporter: report.Reporter = report.QUIET, store: Optional[storage.Store] = None,
                   dependency_folder: Optional[reuse.DependencyFolder] = None) \
        -> Tuple[names.Listing, Mapping[str, bytes]]:
    """Signs launcher.exe when asked, checks the folder (but the files of the
    dependencies' folder taken over whole and found clean as it was), then
    the signature; returns what the folder holds and, with the cache, the
    hash of each file."""
    if given.signer is not None:
        sign.sign(folder / "launcher.exe", given.signer, given.source_date_epoch)
    machine = leaks.run_places(scratch, options.out, options.app, options.wheels, options.requirements)
    checked = check_result(folder, given.dist, options.has_dependencies, machine, reporter, store,
                           dependency_folder)
    if given.signer is not None:
        sign.verify(folder / "launcher.exe", given.signer, scratch)
    return checked


def check_result(folder: Path, dist: distribution.Distribution, has_dependencies: bool,
                 machine: List[leaks.Place], reporter: report.Reporter = report.QUIET,
                 store: Optional[storage.Store] = None,
                 dependency_folder: Optional[reuse.DependencyFolder] = None) \
        -> Tuple[names.Listing, Mapping[str, bytes]]:
    """The folder is what the launcher expects, the interpreter finds app,
    and no file names a place of this machine; returns what the folder holds
    and, with the cache, the hash (file_digest) of each file by its name in it."""
    for name in ("launcher.exe", "runtime/python.exe", "app/__main__.py", f"{plan.LIBRARY}/__init__.py",
                 f"runtime/{dist.pth_name}"):
        if not (folder / name).is_file():
            raise PackageError(messages.CHECK_FAILED.format(reason=messages.CHECK_MISSING.format(name=name)))
    lines = pth.split(pth.read(folder / "runtime" / dist.pth_name))
    if not pth.names_program_folder(lines):
        raise PackageError(messages.CHECK_FAILED.format(
            reason=messages.CHECK_NO_FOLDER_ON_PATH.format(pth=dist.pth_name)))
    if has_dependencies and not pth.imports_site(lines):
        raise PackageError(messages.CHECK_FAILED.format(reason=messages.CHECK_NO_SITE.format(pth=dist.pth_name)))
    if store is not None:
        # What the cache stores meanwhile is stored, and the hashes it read
        # kept, before the check's processes are forked.
        store.settle(held=False)
    step = reporter.step()
    listed = names.listing(folder)
    check_windows_names(listed, folder.name, reporter)
    files = sum(not item.folder for _, items in listed for item in items)
    total = sum(item.size for _, items in listed for item in items)
    done = 0

    def checked(size: int) -> None:
        nonlocal done
        done += size
        if step.due():
            step.update(messages.CHECK_PROGRESS.format(done=report.size(done), total=report.size(total)))

    made: List[reuse.Verdicts] = []

    def known(searched: List[leaks.Needle], windows: bool) -> reuse.Verdicts:
        assert store is not None
        made.append(reuse.Verdicts(store, searched, windows, dependency_folder))
        return made[-1]

    leaks.check(folder, machine, listing=listed, progress=checked, known=known if store is not None else None,
                started=store.go_on if store is not None else None)
    if store is not None:
        store.settle()
    step.end(messages.CHECK_DONE.format(files=files, total=report.size(total),
                                        elapsed=report.duration(step.elapsed())))
    return listed, storage.KnownDigests(store.digests, folder) if store is not None else {}


def check_windows_names(listed: names.Listing, root: str, reporter: report.Reporter = report.QUIET) -> None:
    """Every path in the listing can be unpacked on Windows; long ones are told."""
    problem = names.tree_problem(listed, root)
    if problem:
        path, reason = problem
        raise PackageError(messages.CHECK_FAILED.format(reason=messages.CHECK_WINDOWS_NAME.format(
            path=names.printable(path), reason=names.printable(reason))))
    long = sorted(names.long_paths(listed, root), key=lambda path: (-len(path), path))
    if long:
        more = ""
        if len(long) == 2:
            more = messages.LONG_PATHS_ONE_MORE.format(limit=names.LONG_PATH)
        elif len(long) > 2:
            more = messages.LONG_PATHS_MORE.format(count=len(long) - 1, limit=names.LONG_PATH)
        reporter.note(messages.LONG_PATHS.format(path=long[0], length=len(long[0]), more=more))
