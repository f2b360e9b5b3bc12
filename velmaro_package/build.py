"""Makes the program folder and its zip in a temporary folder inside OUT,
checks them, then moves them into place: a failure leaves OUT as it was."""
import os
import shutil
import sys
from pathlib import Path
from typing import Dict, List, Mapping, NamedTuple, Optional, Tuple

from velmaro_package import (app_tree, archive, cache, distribution, django_static, launcher_exe, leaks, messages,
                             names, precompile, project, project_wheel, pth, report, reuse, sign, staging,
                             uv_install, webapp)
from velmaro_package.errors import PackageError


class Made(NamedTuple):
    folder: Path
    zip: Path
    launcher: str  # which launcher.exe, in words
    target: str = ""  # what the folder runs on, in words


class Options(NamedTuple):
    python: Path
    app: Path
    out: Path
    name: str = "app"
    name_given: bool = True  # else settle() takes pyproject.toml's name, if any
    requirements: Optional[Path] = None
    wheels: Optional[Path] = None
    launcher: Optional[Path] = None
    force: bool = False
    sign_pfx: Optional[Path] = None
    sign_password_env: Optional[str] = None
    timestamp_url: Optional[str] = None
    quiet: bool = False
    wsgi: Optional[str] = None
    asgi: Optional[str] = None
    allowed_origins: Tuple[str, ...] = ()
    allow_service_worker: bool = False
    gradio: Optional[str] = None
    streamlit: Optional[str] = None
    nicegui: Optional[str] = None
    extras: Tuple[str, ...] = ()
    include: Tuple[str, ...] = ()
    pyproject: Optional[project.Pyproject] = None
    cache: bool = True
    lock: Optional[Path] = None  # where the resolved set is written
    locked: Optional[Path] = None  # a lock installed as it is

    @property
    def has_dependencies(self) -> bool:
        return (self.requirements is not None or self.wheels is not None or self.builds_wheel
                or self.locked is not None)

    @property
    def builds_wheel(self) -> bool:
        """Whether the app is a pyproject.toml project, installed as its own wheel."""
        return self.pyproject is not None and self.pyproject.has_project


def settle(options: Options) -> Options:
    """The options with those of the app's pyproject.toml table where the
    command line gives none."""
    pyproject = project.read_pyproject(options.app) if options.app.is_dir() else None
    serving = {way: getattr(options, way) for way in project.TABLE_SERVING}
    settled = project.settle(options.app, pyproject, options.name if options.name_given else None, serving,
                             options.requirements, options.extras, options.include, options.lock,
                             options.locked)
    fields = settled._asdict()
    return options._replace(pyproject=pyproject, **fields.pop("serving"), **fields)


def space_requirements(options: Options, reporter: report.Reporter) -> Options:
    """A Space's requirements.txt beside its app.py, when no requirements are given."""
    found = options.app / project.SPACE_REQUIREMENTS
    if (options.requirements is not None or options.locked is not None or options.builds_wheel
            or not options.app.is_dir()
            or not project.is_space(options.app) or not found.is_file()):
        return options
    reporter.note(messages.SPACE_REQUIREMENTS.format(app=options.app, path=found))
    return options._replace(requirements=found)


def package(options: Options) -> Made:
    """The whole run: checks the inputs, lays out the folder in a temporary
    folder inside OUT, signs its launcher.exe, checks the folder, zips it and
    moves both into place."""
    options = settle(options)
    reporter = report.QUIET if options.quiet else report.Reporter(sys.stderr)
    options = space_requirements(options, reporter)
    plan = check_inputs(options)
    dist = distribution.open_distribution(options.python)
    launcher = launcher_exe.find(options.launcher, reporter)
    source_date_epoch = os.environ.get("SOURCE_DATE_EPOCH")
    date_time = archive.entry_time(source_date_epoch)
    signer = None
    if options.sign_pfx is not None:
        signer = sign.prepare(options.sign_pfx, options.sign_password_env, options.timestamp_url)
    out = options.out
    make_out = staging.check_out(out)
    folder_target = out / options.name
    zip_target = out / (options.name + ".zip")
    if not options.force:
        for target in (folder_target, zip_target):
            if staging.present(target):
                raise PackageError(messages.TARGET_EXISTS.format(path=target))
    app_tree.check_places(options.app, out, options.name)
    distribution.check_places(options.python, out, options.name)
    store = cache.open_store(options.cache)

    scratch = None
    marker = None
    handlers = {}
    try:
        handlers = staging.interrupt_on_signals()
        if make_out:
            make_out = staging.make_folder(out)
        if not make_out:
            staging.remove_ended(out)
        scratch, marker = staging.create(out)
        # The results in a folder of their own, apart from the run's own
        # files, whatever NAME is.
        made = scratch / "made"
        made.mkdir()
        folder = made / options.name
        zip_path = made / (options.name + ".zip")
        # The earlier result that this run replaces: its files that are the
        # same are linked, not written again, and it is removed at the end.
        earlier = (reuse.EarlierResult(folder_target, store=store)
                   if options.force and folder_target.is_dir() and not folder_target.is_symlink() else None)
        if store is not None:
            # Its large files are named in the cache where they will lie, not copied.
            store.result = (str(folder), str(folder_target))
        resolved = lay_out(folder, options, plan, launcher, dist, scratch, reporter, store, earlier)
        if signer is not None:
            sign.sign(folder / "launcher.exe", signer, source_date_epoch)
        machine = leaks.run_places(scratch, out, options.app, options.wheels, options.requirements)
        listed, digests = check_result(folder, dist, options.has_dependencies, machine, reporter, store)
        if signer is not None:
            sign.verify(folder / "launcher.exe", signer, scratch)
        # The zip this run replaces: its entries that are the same are copied.
        earlier_zip = None if store is None else reuse.EarlierZip(store, zip_target, options.name, digests)
        write_zip(folder, zip_path, options.name, date_time, listed, reporter, store, earlier_zip, zip_target)
        staging.move_into_place([folder, zip_path], [folder_target, zip_target], scratch / "replaced", options.force)
        if options.lock is not None and resolved is not None:
            uv_install.write_lock(options.lock, resolved, dist)
    except OSError as error:
        if scratch is None:
            raise PackageError(messages.OUT_UNWRITABLE.format(path=out, reason=error.strerror or error)) from None
        raise PackageError(messages.CANNOT_WRITE.format(path=staging.outside_of(scratch, error.filename, out),
                                                         reason=error.strerror or error)) from None
    except KeyboardInterrupt:
        raise PackageError(messages.INTERRUPTED.format(path=out)) from None
    finally:
        reporter.clear()
        staging.hold_signals(handlers)
        if marker is not None:
            marker.close()
        if scratch is not None:
            staging.remove_all(scratch)
        if make_out:
            staging.remove_if_empty(out)
        staging.restore_signals(handlers)
    if store is not None:
        # Its files as they now lie, for the run after to link unread.
        reuse.Placed.record(store, folder, folder_target)
        reuse.finish(store, reporter)
    return Made(folder_target, zip_target, launcher_exe.describe(launcher, options.launcher),
                messages.TARGET.format(version=dist.full_version, platform=dist.architecture.platform))


def check_name(name: str) -> None:
    reason = names.name_problem(name)
    if reason:
        raise PackageError(messages.BAD_NAME.format(name=name, reason=reason))


def check_inputs(options: Options) -> webapp.Plan:
    """Checks the inputs; returns how the app ships."""
    check_name(options.name)
    if not options.app.is_dir():
        raise PackageError(messages.NO_APP.format(path=options.app))
    serving = (options.wsgi, options.asgi, options.gradio, options.streamlit, options.nicegui)
    if (serving == (None,) * len(serving) and not (options.app / "__main__.py").is_file()
            and (options.app / webapp.APP / "__main__.py").is_file()):
        below = options.app / webapp.APP
        raise PackageError(messages.APP_MAIN_BELOW.format(path=options.app, below=below))
    plan = webapp.plan(options.app, options.wsgi, options.asgi, options.allowed_origins, options.gradio,
                       options.streamlit, options.include, options.pyproject, options.out,
                       options.allow_service_worker, options.nicegui)
    if options.builds_wheel and options.pyproject is not None:
        project_wheel.check_extras(options.app, options.pyproject, options.extras)
    if options.requirements is not None and not options.requirements.is_file():
        # A pipe or a device: pip reads the file by its path, in a process of its own.
        missing = not options.requirements.exists()
        raise PackageError((messages.NO_REQUIREMENTS if missing else messages.REQUIREMENTS_NOT_FILE).format(
            path=options.requirements))
    if options.locked is not None:
        if options.requirements is not None or options.wheels is not None or options.builds_wheel:
            raise PackageError(messages.LOCKED_ALONE.format(path=options.locked))
        if not options.locked.is_file():
            raise PackageError(messages.NO_LOCK.format(path=options.locked))
    if options.lock is not None and (options.wheels is not None or options.locked is not None
                                     or not options.has_dependencies):
        raise PackageError(messages.LOCK_FROM_INDEX.format(path=options.lock))
    if options.wheels is not None:
        if not options.wheels.is_dir():
            raise PackageError(messages.NO_WHEELS.format(path=options.wheels))
        if options.requirements is None and not any(options.wheels.glob("*.whl")):
            raise PackageError(messages.EMPTY_WHEELS.format(path=options.wheels))
    return plan


def lay_out(folder: Path, options: Options, plan: webapp.Plan, launcher: Path, dist: distribution.Distribution,
            scratch: Path, reporter: report.Reporter = report.QUIET, store: Optional[cache.Store] = None,
            earlier: Optional[reuse.EarlierResult] = None) -> Optional[uv_install.Resolved]:
    """Lays out the folder; returns the set of dependencies resolved, if
    any."""
    folder.mkdir()
    shutil.copyfile(launcher, folder / "launcher.exe")
    runtime = folder / "runtime"
    reuse.made_or_reused(store, reuse.DISTRIBUTION, reuse.distribution_key(dist.source) if store else None, runtime,
                         lambda: distribution.unpack(dist, runtime))
    if plan.layout == webapp.PACKAGE:
        app_tree.copy_app(options.app, folder / plan.package, scratch, reporter, options.out)
    elif plan.layout == webapp.PROJECT:
        app_tree.copy_entries(options.app, folder, plan.entries.shipped, plan.entries.left_out, scratch, reporter,
                              options.out, space=webapp.is_space_target(plan))
    if plan.writes_app:
        webapp.write_app(folder, plan)
    webapp.ship_library(folder)
    site_packages = runtime / "Lib" / "site-packages"
    requirements = options.requirements
    if options.builds_wheel:
        wheel = project_wheel.build(options.app, scratch, options.wheels, options.out)
        requirements = project_wheel.requirements(wheel, scratch, options.requirements, options.extras)
    resolved = None
    if options.has_dependencies:
        donor = earlier.below(site_packages.relative_to(folder).as_posix()) if earlier is not None else None
        target = (dist.architecture.platform, dist.version, dist.full_version)
        # Resolved for the target first (from the package index, or from
        # --wheels alone), then the installed set taken from the cache
        # when it holds it.
        given = options.locked if options.locked is not None else requirements
        resolved = uv_install.resolve(dist, given, scratch / "uv", reporter, locked=options.locked is not None,
                                      wheels=options.wheels)
        found = resolved
        installed = None if store is None else reuse.resolved_key(
            target, uv_install.marker_environment(dist), resolved.pins(), resolved.built, resolved.hashes,
            resolved.uv.version, uv_install.settings(os.environ), resolved.folder)
        reuse.made_or_reused(store, reuse.DEPENDENCIES, installed, site_packages, lambda: uv_install.install(
            site_packages, dist, found, scratch / "uv", reporter), donor)
    webapp.check_server(site_packages, plan, reporter)
    webapp.note_launch_arguments(folder, site_packages, plan, reporter)
    if collect_static(folder, plan, site_packages, scratch, reporter) and store is not None:
        # The project's own code ran: what it may have written is hashed again.
        store.digests.forget()
    pth_path = runtime / dist.pth_name
    pth.write(pth_path, pth.patch(pth.read(pth_path), site=options.has_dependencies))
    interpreter = precompile.interpreter_for(dist.version)
    if interpreter is None:
        reporter.note(messages.COMPILE_SKIPPED.format(host=precompile.host_version(), target=dist.version))
        return resolved
    if interpreter != sys.executable:
        reporter.note(messages.COMPILED_WITH.format(interpreter=interpreter, host=precompile.host_version(),
                                                    target=dist.version))
    precompile_all(folder, plan, dist.version, reporter, interpreter, store, earlier)
    return resolved


def collect_static(folder: Path, plan: webapp.Plan, site_packages: Path, scratch: Path,
                   reporter: report.Reporter) -> bool:
    """Django's static files, when the app served is a Django project;
    returns whether the project's code ran to collect them."""
    if plan.target is None or plan.interface not in (webapp.WSGI, webapp.ASGI):
        return False
    module = plan.target.partition(":")[0]
    if webapp.is_space_target(plan):
        source: Optional[Path] = folder / module
    else:
        source = webapp.top_module_file(folder, module) or webapp.top_module_file(site_packages, module)
    settings = django_static.is_django(site_packages, source)
    if settings is None:
        return False
    django_static.collect(folder, site_packages, settings, scratch, reporter)
    django_static.write_manage(folder, settings)
    return True


def precompile_all(folder: Path, plan: webapp.Plan, version: str, reporter: report.Reporter,
                   interpreter: str = sys.executable, store: Optional[cache.Store] = None,
                   earlier: Optional[reuse.EarlierResult] = None) -> None:
    """Byte code for app, the package it starts and the runtime library,
    which must compile, and for the dependencies; with the cache, byte code
    that the earlier result holds is linked from it."""
    site_packages = folder / "runtime" / "Lib" / "site-packages"
    # What --include adds to a project's packages need not compile.
    included = set(plan.shipped) - set(plan.entries.imports().values()) if plan.layout == webapp.PROJECT else set()
    folders = [(folder / name, name, name not in included)
               for name in sorted({webapp.APP, *plan.shipped, webapp.LIBRARY})
               if (folder / name).is_dir() or name.endswith(".py")]
    if site_packages.is_dir():
        folders.append((site_packages, "runtime/Lib/site-packages", False))
    sources = {}
    for path, _, _ in folders:
        if path.is_dir():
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
        folders, store_made = reuse.byte_code(store, folders, version, interpreter, earlier)
    if folders:
        precompile.compile_folders(folders, version, tick, interpreter)
    if store_made is not None:
        store_made()
    step.end(messages.COMPILE_DONE.format(done=precompile.compiled(sources), total=total,
                                          elapsed=report.duration(step.elapsed())))


def check_result(folder: Path, dist: distribution.Distribution, has_dependencies: bool,
                 machine: List[leaks.Place], reporter: report.Reporter = report.QUIET,
                 store: Optional[cache.Store] = None) -> Tuple[names.Listing, Mapping[str, bytes]]:
    """The folder is what the launcher expects, the interpreter finds app,
    and no file names a place of this machine; returns what the folder holds
    and, with the cache, the hash (file_digest) of each file by its name in it."""
    for name in ("launcher.exe", "runtime/python.exe", "app/__main__.py", f"{webapp.LIBRARY}/__init__.py",
                 f"runtime/{dist.pth_name}"):
        if not (folder / name).is_file():
            raise PackageError(messages.CHECK_FAILED.format(reason=messages.CHECK_MISSING.format(name=name)))
    lines = pth.split(pth.read(folder / "runtime" / dist.pth_name))
    if not pth.names_program_folder(lines):
        raise PackageError(messages.CHECK_FAILED.format(
            reason=messages.CHECK_NO_FOLDER_ON_PATH.format(pth=dist.pth_name)))
    if has_dependencies and not pth.imports_site(lines):
        raise PackageError(messages.CHECK_FAILED.format(reason=messages.CHECK_NO_SITE.format(pth=dist.pth_name)))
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
        made.append(reuse.Verdicts(store, searched, windows))
        return made[-1]

    leaks.check(folder, machine, listing=listed, progress=checked, known=known if store is not None else None)
    step.end(messages.CHECK_DONE.format(files=files, total=report.size(total),
                                        elapsed=report.duration(step.elapsed())))
    return listed, cache.KnownDigests(store.digests, folder) if store is not None else {}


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


def write_zip(folder: Path, zip_path: Path, root: str, date_time: Tuple[int, int, int, int, int, int],
              listed: names.Listing, reporter: report.Reporter, store: Optional[cache.Store] = None,
              earlier: Optional[reuse.EarlierZip] = None, shipped: Optional[Path] = None) -> None:
    """The zip of the listed folder, with the bytes done and the rate shown;
    `shipped` is where it will lie once moved into place."""
    step = reporter.step()
    told: Dict[str, int] = {}

    def rate(done: int) -> str:
        return report.size(done / max(step.elapsed(), 1e-3))

    def zipped(done: int, total: int) -> None:
        told.update(done=done, total=total)
        if step.due():
            step.update(messages.ZIP_PROGRESS.format(done=report.size(done), total=report.size(total),
                                                     rate=rate(done)))

    known = reuse.Deflated(store, shipped or zip_path) if store is not None else None
    try:
        archive.write_zip(folder, zip_path, root, date_time, listing=listed, progress=zipped, known=known,
                          earlier=earlier)
    except BaseException:
        if earlier is not None:
            earlier.abandon()
        raise
    finally:
        if known is not None:
            known.finish()
    if earlier is not None:
        earlier.save()
    done, total = told.get("done", 0), told.get("total", 0)
    step.end(messages.ZIP_DONE.format(done=report.size(done), total=report.size(total),
                                      elapsed=report.duration(step.elapsed()), rate=rate(done)))
