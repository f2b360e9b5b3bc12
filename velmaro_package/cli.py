"""The command line of the packaging command."""
import argparse
import sys
from pathlib import Path
from typing import TYPE_CHECKING, List, Optional

from velmaro_package import __version__, messages
from velmaro_package.errors import PackageError

if TYPE_CHECKING:
    from velmaro_package.inputs.options import Options


def program_name(argv0: str) -> str:
    """The name the command was started by, for its usage and error lines:
    velmaro-package once installed, scripts/package in a checkout."""
    path = Path(argv0)
    if path.name == "__main__.py":
        return f"python -m {__package__}"
    if path.suffix.lower() == ".exe":
        return path.stem
    return path.name or messages.PROGRAM


def parse_arguments(argv: List[str], program: str = messages.PROGRAM) -> "Options":
    # Loaded only now, as the run is: a Ctrl+C while they load is one line (main).
    from velmaro_package.cache import storage
    from velmaro_package.inputs.options import Options
    parser = argparse.ArgumentParser(
        prog=program,
        description="Builds a portable program folder around launcher.exe, with the Windows embeddable "
                    "Python distribution as runtime\\ and the application package as app\\, and a zip of it.")
    parser.add_argument("--python", required=True, type=Path, metavar="EMBED",
                        help="the embeddable distribution (python-3.X.Y-embed-amd64.zip), as its zip or unpacked")
    parser.add_argument("--app", required=True, type=Path, metavar="APP", help=messages.HELP_APP)
    parser.add_argument("--out", required=True, type=Path, metavar="OUT",
                        help="where OUT/NAME and OUT/NAME.zip are made")
    parser.add_argument("--name", metavar="NAME", help=messages.HELP_NAME)
    parser.add_argument("--requirements", type=Path, metavar="FILE",
                        help="dependencies to install, as for pip -r (default: the requirements.txt beside a "
                             "Space's app.py)")
    parser.add_argument("--lock", type=Path, metavar="FILE",
                        help="write the dependencies resolved for the target, pinned with their files' hashes, to "
                             "FILE (a requirements file that uv and pip read)")
    parser.add_argument("--locked", type=Path, metavar="FILE",
                        help="install exactly the set that FILE (written by --lock) holds: hashes required, nothing "
                             "resolved")
    parser.add_argument("--wheels", type=Path, metavar="DIR",
                        help="install from the wheels in DIR only, offline (all of them without --requirements)")
    parser.add_argument("--wsgi", metavar="MODULE:NAME",
                        help="serve the WSGI application NAME of MODULE (in the --app package, named as imported) "
                             "with the runtime library velmaro_serve: waitress when installed, else the standard "
                             "library's server")
    parser.add_argument("--asgi", metavar="MODULE:NAME",
                        help="serve the ASGI application NAME of MODULE with velmaro_serve and uvicorn, which must "
                             "be among the dependencies")
    parser.add_argument("--gradio", metavar="MODULE:NAME",
                        help="serve the Gradio Blocks (or Interface, ChatInterface) NAME of MODULE as its author wrote "
                             "it, offline, with velmaro_serve; gradio must be among the dependencies")
    parser.add_argument("--streamlit", metavar="SCRIPT",
                        help="serve the Streamlit script SCRIPT of the --app folder with velmaro_serve; streamlit "
                             "(1.68 or later) must be among the dependencies")
    parser.add_argument("--nicegui", metavar="MODULE",
                        help="serve the NiceGUI app that MODULE makes (its ui.run() starts nothing) through "
                             "ui.run_with with velmaro_serve; nicegui must be among the dependencies")
    parser.add_argument("--allow-origin", action="append", default=[], metavar="ORIGIN", dest="allowed_origins",
                        help="let pages of this exact origin (as http://example.com:8080) call the app as its own "
                             "pages do; repeatable. Other sites are refused, but for plain links to its page")
    parser.add_argument("--allow-service-worker", action="store_true",
                        help="let the app's pages register service workers; every program the launcher starts shares "
                             "one origin, so by default a service worker's script is refused")
    parser.add_argument("--include", action="append", default=[], metavar="PATH",
                        help="with a project folder (--app without __init__.py): ship this file or folder of it "
                             "too (a name at its top), though it is neither a Python package nor a module; repeatable")
    parser.add_argument("--extra", action="append", default=[], metavar="EXTRA", dest="extras",
                        help="with a pyproject.toml project: install this extra of it too; repeatable")
    parser.add_argument("--launcher", type=Path, metavar="EXE",
                        help="the launcher to copy (default: the one installed with this command, or in a "
                             "checkout build/windows/launcher.exe, built when missing)")
    parser.add_argument("--version", action="version", version=messages.VERSION.format(version=__version__))
    parser.add_argument("--force", action="store_true", help="replace OUT/NAME and OUT/NAME.zip if they exist")
    parser.add_argument("--quiet", action="store_true",
                        help="show no progress, notes or warnings: only an error, or the closing line")
    parser.add_argument("--no-cache", action="store_false", dest="cache",
                        help="run cold: neither read nor write the cache of earlier runs (see the README for where "
                             "it lies and its bound, " + storage.SIZE_VARIABLE + ")")
    parser.add_argument("--sign-pfx", type=Path, metavar="FILE",
                        help="sign the folder's launcher.exe (Authenticode, SHA-256) with this PKCS#12 file")
    parser.add_argument("--sign-password-env", metavar="VAR",
                        help="the environment variable that holds the PKCS#12 file's password")
    parser.add_argument("--timestamp-url", metavar="URL",
                        help="an RFC 3161 timestamp server, so that the signature outlives the certificate")
    arguments = parser.parse_args(argv)
    if arguments.sign_pfx is None and (arguments.sign_password_env or arguments.timestamp_url):
        parser.error("--sign-password-env and --timestamp-url need --sign-pfx")
    return Options(python=arguments.python, app=arguments.app, out=arguments.out,
                   name="app" if arguments.name is None else arguments.name, name_given=arguments.name is not None,
                   requirements=arguments.requirements, wheels=arguments.wheels, launcher=arguments.launcher,
                   force=arguments.force, sign_pfx=arguments.sign_pfx,
                   sign_password_env=arguments.sign_password_env, timestamp_url=arguments.timestamp_url,
                   quiet=arguments.quiet, wsgi=arguments.wsgi, asgi=arguments.asgi,
                   allowed_origins=tuple(arguments.allowed_origins),
                   allow_service_worker=arguments.allow_service_worker, gradio=arguments.gradio,
                   streamlit=arguments.streamlit, nicegui=arguments.nicegui, include=tuple(arguments.include),
                   extras=tuple(arguments.extras),
                   cache=arguments.cache, lock=arguments.lock, locked=arguments.locked)


def parse_wheels(argv: List[str], program: str) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=f"{program} wheels",
        description="Downloads every wheel that the embeddable distribution's Windows interpreter needs for the "
                    "requirements (Windows-only dependencies included) into DIR, and builds the dependencies "
                    "published only as source into wheels when they are pure Python, for a later --wheels DIR run "
                    "with no network.")
    parser.add_argument("--python", required=True, type=Path, metavar="EMBED",
                        help="the embeddable distribution the wheels are for, as its zip or unpacked")
    parser.add_argument("-r", "--requirements", required=True, type=Path, metavar="FILE",
                        help="the dependencies, as for pip -r")
    parser.add_argument("-d", "--dest", required=True, type=Path, metavar="DIR", help="the folder of the wheels")
    parser.add_argument("--quiet", action="store_true", help="show no progress or notes")
    return parser.parse_args(argv)


def wheels(argv: List[str], program: str) -> int:
    """The wheels command."""
    from velmaro_package import report
    from velmaro_package.deps import wheels_command
    from velmaro_package.inputs import distribution
    arguments = parse_wheels(argv, program)
    reporter = report.QUIET if arguments.quiet else report.Reporter(sys.stderr)
    failed: Optional[str] = None
    try:
        made = wheels_command.make(arguments.python, arguments.requirements, arguments.dest, reporter)
        dist = distribution.open_distribution(arguments.python)
    except PackageError as error:
        failed = str(error)
    except OSError as error:
        failed = messages.CANNOT_WRITE.format(path=error.filename or arguments.dest, reason=error.strerror or error)
    except KeyboardInterrupt:
        # uv or pip, when one was running, has been ended (processes.run).
        failed = messages.WHEELS_INTERRUPTED.format(folder=arguments.dest)
    finally:
        reporter.clear()
    if failed is not None:
        print(f"{program}: {failed}", file=sys.stderr)
        return 1
    print(messages.WHEELS_MADE.format(count=len(made), version=dist.full_version, platform=dist.architecture.platform,
                                      folder=arguments.dest))
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    # A path that the stream's encoding cannot hold (not UTF-8, or a Chinese
    # name in a log written as cp1252) is shown as \xNN rather than ending
    # the command.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    program = program_name(sys.argv[0] if sys.argv else "")
    given = sys.argv[1:] if argv is None else argv
    if given[:1] == ["wheels"]:
        return wheels(given[1:], program)
    options = None
    try:
        options = parse_arguments(given, program)
        # Loaded here, so that a Ctrl+C while the command loads (the most
        # of a run that leaves its result as it is) ends it in one line.
        from velmaro_package.build import package
        made = package(options)
    except PackageError as error:
        print(f"{program}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Before the run handles the signals itself: it has written nothing in OUT yet.
        line = messages.INTERRUPTED_LOADING if options is None else messages.INTERRUPTED.format(path=options.out)
        print(f"{program}: {line}", file=sys.stderr)
        return 1
    print(messages.DONE.format(folder=made.folder, zip=made.zip, launcher=made.launcher, target=made.target))
    return 0
