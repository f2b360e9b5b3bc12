"""The program folder laid out from the plan of the app: launcher.exe, the
runtime unpacked (taken from the cache when it holds it), the app copied or
written, the runtime library; once the dependencies are in, finished: the
checks of the server the plan names, Django's static files, the ._pth file,
the byte code, the signature and the checks of the whole folder."""
import os
import shutil
import sys
from pathlib import Path
from typing import Mapping, Optional, Tuple

from velmaro_package import messages, report
from velmaro_package.app import plan
from velmaro_package.cache import reuse, storage
from velmaro_package.deps import install
from velmaro_package.folder import app_copy, checks, django_static, leaks, precompile, pth
from velmaro_package.inputs import distribution, names
from velmaro_package.inputs.options import Inputs, Options


def lay_out(folder: Path, options: Options, shipped: plan.Plan, launcher: Path, dist: distribution.Distribution,
            scratch: Path, reporter: report.Reporter = report.QUIET, store: Optional[storage.Store] = None) -> None:
    """Lays out the folder: launcher.exe, the runtime, the app and the
    runtime library."""
    folder.mkdir()
    shutil.copyfile(launcher, folder / "launcher.exe")
    runtime = folder / "runtime"
    reuse.made_or_reused(store, reuse.DISTRIBUTION, reuse.distribution_key(dist.source) if store else None, runtime,
                         lambda: distribution.unpack(dist, runtime))
    if shipped.layout == plan.PACKAGE:
        app_copy.copy_app(options.app, folder / shipped.package, scratch, reporter, options.out)
    elif shipped.layout == plan.PROJECT:
        app_copy.copy_entries(options.app, folder, shipped.entries.shipped, shipped.entries.left_out, scratch,
                              reporter, options.out, space=plan.is_space_target(shipped))
    if shipped.writes_app:
        plan.write_app(folder, shipped)
    plan.ship_library(folder)


def compiler(dist: distribution.Distribution) -> Tuple[str, str]:
    """What the byte code is made for and with: the target version and the
    compiling interpreter's identity (none when there is none)."""
    interpreter = precompile.interpreter_for(dist.version)
    return dist.version, "" if interpreter is None else reuse.compiler_identity(interpreter)


def made_of(folder: Path, options: Options, shipped: plan.Plan, given: Inputs, scratch: Path, store: storage.Store,
            resolution: Optional[install.Resolution], compiled: Tuple[str, str]) -> str:
    """The key of all the result is made of (reuse.result_key), with the
    folder laid out and the dependencies resolved: what finishing it and
    zipping it then make follows from these alone."""
    settled = options._replace(quiet=False, force=False, lock=None)
    windows = os.name == "nt"
    searched = leaks.needles(leaks.run_places(scratch, options.out, options.app, options.wheels,
                                              options.requirements), windows)
    return reuse.result_key(reuse.tree_digest(folder, store.digests), None if resolution is None else resolution.key,
                            compiled, repr((settled, shipped, options.has_dependencies)),
                            reuse.significant(searched), windows, options.name, given.date_time)


def finish(folder: Path, options: Options, shipped: plan.Plan, given: Inputs, scratch: Path,
           reporter: report.Reporter = report.QUIET, store: Optional[storage.Store] = None,
           earlier: Optional[reuse.EarlierResult] = None,
           dependency_folder: Optional[reuse.DependencyFolder] = None) -> Tuple[names.Listing, Mapping[str, bytes]]:
    """With the dependencies installed: the server the plan names is there,
    Django's static files are collected, the ._pth file is written and the
    byte code made (but that of the dependencies' folder, when it was taken
    over whole: `dependency_folder`); then launcher.exe is signed and the
    folder checked. Returns what the folder holds and, with the cache, the
    hash of each file."""
    compile_folder(folder, options, shipped, given.dist, scratch, reporter, store, earlier, dependency_folder)
    return checks.sign_and_check(folder, options, given, scratch, reporter, store, dependency_folder)


def compile_folder(folder: Path, options: Options, shipped: plan.Plan, dist: distribution.Distribution,
                   scratch: Path, reporter: report.Reporter, store: Optional[storage.Store],
                   earlier: Optional[reuse.EarlierResult],
                   dependency_folder: Optional[reuse.DependencyFolder] = None) -> None:
    """The server's check and notes, Django's static files, the ._pth file
    and the byte code."""
    runtime = folder / "runtime"
    site_packages = folder / reuse.DEPENDENCIES_FOLDER
    plan.check_server(site_packages, shipped, reporter)
    plan.note_launch_arguments(folder, site_packages, shipped, reporter)
    if collect_static(folder, shipped, site_packages, scratch, reporter, store) and store is not None:
        # The project's own code ran: what it may have written is hashed
        # again, and the byte code of the dependencies made again.
        store.digests.forget()
        if dependency_folder is not None:
            dependency_folder.code_ran()
    pth_path = runtime / dist.pth_name
    pth.write(pth_path, pth.patch(pth.read(pth_path), site=options.has_dependencies))
    interpreter = precompile.interpreter_for(dist.version)
    if interpreter is None:
        reporter.note(messages.COMPILE_SKIPPED.format(host=precompile.host_version(), target=dist.version))
        return
    if interpreter != sys.executable:
        reporter.note(messages.COMPILED_WITH.format(interpreter=interpreter, host=precompile.host_version(),
                                                    target=dist.version))
    precompile_all(folder, shipped, dist.version, reporter, interpreter, store, earlier, dependency_folder)


def collect_static(folder: Path, shipped: plan.Plan, site_packages: Path, scratch: Path,
                   reporter: report.Reporter, store: Optional[storage.Store] = None) -> bool:
    """Django's static files, when the app served is a Django project;
    returns whether the project's code ran to collect them (once what the
    cache stores meanwhile is stored)."""
    if shipped.target is None or shipped.interface not in (plan.WSGI, plan.ASGI):
        return False
    module = shipped.target.partition(":")[0]
    if plan.is_space_target(shipped):
        source: Optional[Path] = folder / module
    else:
        source = plan.top_module_file(folder, module) or plan.top_module_file(site_packages, module)
    settings = django_static.is_django(site_packages, source)
    if settings is None:
        return False
    if store is not None:
        store.settle()
    # The files linked from the earlier result are its own: what the code writes there must not reach them.
    reuse.own_copies(folder)
    django_static.collect(folder, site_packages, settings, scratch, reporter)
    django_static.write_manage(folder, settings)
    return True


def precompile_all(folder: Path, shipped: plan.Plan, version: str, reporter: report.Reporter,
                   interpreter: str = sys.executable, store: Optional[storage.Store] = None,
                   earlier: Optional[reuse.EarlierResult] = None,
                   dependency_folder: Optional[reuse.DependencyFolder] = None) -> None:
    """Byte code for app, the package it starts and the runtime library,
    which must compile, and for the dependencies; with the cache, byte code
    that the earlier result holds is linked from it (the dependencies'
    with their folder, when it was taken over whole: `dependency_folder`)."""
    site_packages = folder / reuse.DEPENDENCIES_FOLDER
    # What --include adds to a project's packages need not compile.
    included = (set(shipped.shipped) - set(shipped.entries.imports().values())
                if shipped.layout == plan.PROJECT else set())
    folders = [(folder / name, name, name not in included)
               for name in sorted({plan.APP, *shipped.shipped, plan.LIBRARY})
               if (folder / name).is_dir() or name.endswith(".py")]
    if site_packages.is_dir():
        folders.append((site_packages, reuse.DEPENDENCIES_FOLDER, False))
    sources = {}
    for path, _, _ in folders:
        if dependency_folder is not None and dependency_folder.covers(path):
            sources.update(dependency_folder.sources)
        elif path.is_dir():
            sources.update(precompile.sources(path))
        else:  # a module of a project, at the top of the program folder
            sources[str(path.parent)] = sources.get(str(path.parent), 0) + 1
    total = sum(sources.values())
    step = reporter.step()

    def tick() -> None:
        if step.terminal:
            step.update(messages.COMPILE_PROGRESS.format(done=precompile.compiled(sources), total=total))

    store_made = None
    if store is not None:
        folders, store_made = reuse.byte_code(store, folders, version, interpreter, earlier, dependency_folder)
    if folders:
        precompile.compile_folders(folders, version, tick, interpreter)
    if store_made is not None:
        store_made()
    step.end(messages.COMPILE_DONE.format(done=precompile.compiled(sources), total=total,
                                          elapsed=report.duration(step.elapsed())))
