"""The whole run as the pipeline of its stages, in order, each given what
the stage before gave it: the app's plan, the inputs, the cache, the folder
laid out, the dependencies installed into it, the folder finished (byte
code, signed, checked), the zip, and the results moved into place with the
lock. It all happens in a temporary folder inside OUT: a failure leaves OUT
as it was."""
import sys
from pathlib import Path
from typing import List, NamedTuple, Optional

from velmaro_package import messages, report
from velmaro_package.app import plan
from velmaro_package.archive import step as archive
from velmaro_package.cache import reuse, storage
from velmaro_package.deps import install as deps
from velmaro_package.errors import PackageError
from velmaro_package.folder import layout, staging
from velmaro_package.inputs import launcher_exe
from velmaro_package.inputs.options import Options, read as read_inputs


class Made(NamedTuple):
    folder: Path
    zip: Path
    launcher: str  # which launcher.exe, in words
    target: str = ""  # what the folder runs on, in words


def package(options: Options) -> Made:
    """The whole run: the plan of the app and the inputs checked, the folder
    laid out in a temporary folder inside OUT with its dependencies, signed
    and checked, zipped, and both moved into place."""
    # Its own even with --quiet: the notes it keeps are this run's alone.
    reporter = report.Reporter(None if options.quiet else sys.stderr)
    options, shipped = plan.of(options, reporter)
    given = read_inputs(options, reporter)
    store = storage.open_store(options.cache)
    out = options.out
    make_out = given.make_out
    scratch = None
    marker = None
    handlers = {}
    made_of: Optional[str] = None
    zip_record: Optional[bytes] = None
    noted: List[str] = []
    ours: Optional[reuse.Moved] = None
    dependency_folder: Optional[reuse.DependencyFolder] = None
    # Whether the earlier result in OUT is left as it is: what this run would make.
    unchanged = False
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
        earlier = (reuse.EarlierResult(given.folder_target, store=store)
                   if options.force and given.folder_target.is_dir() and not given.folder_target.is_symlink()
                   else None)
        if store is not None:
            # Its large files are named in the cache where they will lie, not copied.
            store.result = (str(folder), str(given.folder_target))
        # The whole result as the run before left it, when it is what this run
        # makes: a signature is made anew each run.
        whole = (reuse.WholeResult(store, given.folder_target, given.zip_target)
                 if store is not None and given.signer is None else None)
        layout.lay_out(folder, options, shipped, given.launcher, given.dist, scratch, reporter, store)
        resolution = deps.resolve(options, given.dist, scratch, reporter, store)
        compiled = layout.compiler(given.dist) if store is not None else None
        if whole is not None:
            assert store is not None and compiled is not None
            made_of = layout.made_of(folder, options, shipped, given, scratch, store, resolution, compiled)
            unchanged = earlier is not None and whole.unchanged(made_of)
        if unchanged:
            assert whole is not None
            # What making it noted still holds for what ships.
            for line in whole.noted:
                reporter.note(line)
        else:
            noted = reporter.keep()
            # The dependencies' folder as the run before left it, taken over whole when it is what this run makes.
            dependency_folder = (reuse.DependencyFolder(store, given.folder_target, compiled)
                                 if store is not None and compiled is not None else None)
            deps.install(folder, given.dist, resolution, scratch, reporter, store, earlier, dependency_folder)
            listed, digests = layout.finish(folder, options, shipped, given, scratch, reporter, store, earlier,
                                            dependency_folder)
            zip_record = archive.make(folder, zip_path, options.name, given.date_time, listed, digests, reporter,
                                      store, given.zip_target)
            ours = reuse.moved_in(folder, zip_path)
        # Before the results take their place: a lock that cannot be
        # written, or a stop meanwhile, leaves OUT as it was.
        deps.write_lock(options, None if resolution is None else resolution.resolved, given.dist)
        if not unchanged:
            staging.move_into_place([folder, zip_path], [given.folder_target, given.zip_target],
                                    scratch / "replaced", options.force)
    except OSError as error:
        if scratch is None:
            raise PackageError(messages.OUT_UNWRITABLE.format(path=out, reason=error.strerror or error)) from None
        raise PackageError(messages.CANNOT_WRITE.format(path=staging.outside_of(scratch, error.filename, out),
                                                         reason=error.strerror or error)) from None
    except KeyboardInterrupt:
        if ours is None or not reuse.in_place(ours, given.folder_target, given.zip_target):
            raise PackageError(messages.INTERRUPTED.format(path=out)) from None
        # The stop came once the results took their place, whole: the run
        # ends as made.
    finally:
        # From here on a stop would only cut the cleaning up short.
        staging.hold_signals(handlers)
        if store is not None:
            store.call_off()
        reporter.clear()
        if marker is not None:
            marker.close()
        if scratch is not None:
            staging.remove_all(scratch)
        if make_out:
            staging.remove_if_empty(out)
        staging.restore_signals(handlers)
    if store is not None:
        try:
            if not unchanged:
                assert ours is not None
                # Its files as they now lie, for the run after to link unread,
                # and the whole result, for the run after to leave as it is.
                clock = reuse.clock_past(out)
                # One walk of the result as it lies, for each record of it.
                walked = reuse.walk_result(given.folder_target)
                reuse.Placed.record(store, folder, given.folder_target, listed, clock, walked)
                # The zip as it now lies, for the run after to copy its entries unread.
                reuse.EarlierZip.vouch(store, given.zip_target, zip_record, clock, ours[1])
                if whole is not None:
                    whole.record(made_of, clock, ours, noted, walked)
                if dependency_folder is not None:
                    dependency_folder.record(folder, clock, ours, walked)
            reuse.finish(store, reporter)
        except KeyboardInterrupt:
            # The results are in place and whole: a stop now only leaves the
            # cache's account of them to the next run, which checks every
            # entry it takes.
            pass
    return Made(given.folder_target, given.zip_target, launcher_exe.describe(given.launcher, options.launcher),
                messages.TARGET.format(version=given.dist.full_version, platform=given.dist.architecture.platform))
