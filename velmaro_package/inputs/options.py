"""The options of a run, and the inputs they name checked and opened: the
dependency files, the embeddable distribution, launcher.exe, the signing
certificate, SOURCE_DATE_EPOCH and OUT, before anything is written."""
import os
from pathlib import Path
from typing import NamedTuple, Optional, Tuple

from velmaro_package import messages, report
from velmaro_package.app import project
from velmaro_package.archive import zip_writer
from velmaro_package.errors import PackageError
from velmaro_package.folder import sign, staging
from velmaro_package.inputs import distribution, launcher_exe, places


class Options(NamedTuple):
    python: Path
    app: Path
    out: Path
    name: str = "app"
    name_given: bool = True  # else the app's plan takes pyproject.toml's name, if any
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


class Inputs(NamedTuple):
    """What the inputs give the later stages."""
    dist: distribution.Distribution
    launcher: Path  # the launcher.exe that goes in
    source_date_epoch: Optional[str]
    date_time: Tuple[int, int, int, int, int, int]  # of every entry of the zip
    signer: Optional[sign.Signer]
    make_out: bool  # whether OUT is to be made
    folder_target: Path  # OUT/NAME
    zip_target: Path  # OUT/NAME.zip


def read(options: Options, reporter: report.Reporter) -> Inputs:
    """Checks the inputs that the options name, the app's plan made, and
    opens them."""
    check_dependency_files(options)
    dist = distribution.open_distribution(options.python)
    launcher = launcher_exe.find(options.launcher, reporter)
    source_date_epoch = os.environ.get("SOURCE_DATE_EPOCH")
    date_time = zip_writer.entry_time(source_date_epoch)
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
    places.check_app(options.app, out, options.name)
    places.check_distribution(options.python, out, options.name)
    return Inputs(dist, launcher, source_date_epoch, date_time, signer, make_out, folder_target, zip_target)


def check_dependency_files(options: Options) -> None:
    """The requirements file, the lock and the --wheels folder are there,
    and given together only where they can be."""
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
    # The lock is written once the results are in place: where it cannot
    # be, the run must fail before, with OUT as it was.
    if options.lock is not None and options.lock.is_dir():
        raise PackageError(messages.LOCK_IS_FOLDER.format(path=options.lock))
    if options.lock is not None and not options.lock.absolute().parent.is_dir():
        raise PackageError(messages.LOCK_NO_FOLDER.format(path=options.lock))
    if options.wheels is not None:
        if not options.wheels.is_dir():
            raise PackageError(messages.NO_WHEELS.format(path=options.wheels))
        if options.requirements is None and not any(options.wheels.glob("*.whl")):
            raise PackageError(messages.EMPTY_WHEELS.format(path=options.wheels))
