"""Every text that the packaging command shows, in one place, grouped by
the option or the step it belongs to."""

# The command's closing line and version.
PROGRAM = "package"
VERSION = "velmaro-launcher {version}"
DONE = "made {folder} and {zip} for {target} with {launcher}"
TARGET = "Python {version} on {platform}"
LAUNCHER_PACKAGED = "the launcher.exe of velmaro-launcher {version} ({path})"
LAUNCHER_BUILT = "the build's launcher.exe ({path})"
LAUNCHER_GIVEN = "the launcher.exe given by --launcher ({path})"

# --python: the embeddable distribution, its version and architecture.
NO_PYTHON = "--python {path}: no such file"
INSTALLER_GIVEN = ("--python {path}: the Windows installer, not the embeddable distribution; get {zip} instead "
                   "(https://www.python.org/ftp/python/{folder}/{zip})")
NOT_ZIP_OR_FOLDER = "--python {path}: not a zip file or a folder"
BAD_ZIP = "--python {path}: cannot read the zip: {reason}"
NO_INTERPRETER = "--python {path}: not an embeddable Python distribution: no python.exe at its top"
NO_PTH = "--python {path}: not an embeddable Python distribution: no python3XY._pth file at its top"
MANY_PTH = "--python {path}: more than one ._pth file at its top ({names}); cannot tell the Python version"
VERSION_MISMATCH = "--python {path}: {pth} and {dll} name different Python versions"
INTERPRETER_NOT_PE = "--python {path}: its python.exe is not a Windows executable"
UNKNOWN_MACHINE = ("--python {path}: its python.exe is built for the machine type {machine:#06x}, "
                   "not for Windows on x64 (AMD64), x86 or ARM64")

# --python: its entries, and where it lies against OUT.
UNSAFE_ENTRY = "--python {path}: refusing entry {entry!r}: it would land outside the runtime folder"
LINK_ENTRY = "--python {path}: refusing entry {entry!r}: links are not unpacked"
ENTRY_NAME = "--python {path}: refusing entry {entry!r}: Windows cannot hold the name {element!r} ({reason})"
ENTRY_TWICE = "--python {path}: refusing entry {entry!r}: entry {other!r} has the same name on Windows"
ENTRY_FILE_AND_FOLDER = ("--python {path}: refusing entry {entry!r}: {name!r} would be a file and a folder at once "
                         "(entry {other!r})")
SPECIAL_ENTRY = "--python {path}: refusing {entry!r}: it is neither a file nor a folder"
UNREADABLE_ENTRY = "--python {path}: cannot read {entry!r}: {reason}"
DAMAGED_ENTRY = "--python {path}: cannot unpack entry {entry!r}: {reason}"
ENTRY_ENCRYPTED = "it is encrypted"
ENTRY_METHOD = "its compression method ({method}) is not supported"
ENTRY_CUT_SHORT = "the zip ends before the entry's data does"
PYTHON_TOO_DEEP = ("--python {path}: the folders in {top!r} are nested more than {deepest} deep, far past the 260 "
                   "characters of a Windows path")
OUT_IN_PYTHON = ("--out {out} is inside --python {path}: the distribution would be copied into itself; "
                 "choose an OUT outside it")
PYTHON_IN_TARGET = ("--python {path} lies in what the command makes anew in {out} for --name {name!r}; "
                    "choose another --out or --name")
PYTHON_IN_STAGING = "--python {path} is inside a temporary folder of this command in {out}; copy it elsewhere"

# Every way to name the app that the runtime library serves, as --help lists them.
SERVING_WAYS = "--wsgi, --asgi, --gradio, --streamlit or --nicegui"
HELP_APP = ("the application: a package folder with __main__.py, or any folder with " + SERVING_WAYS + " naming "
            "what to serve: a package, a project folder (no __init__.py) of packages and modules side by side, a "
            "Space's or demo's folder with app.py at its top, or a pyproject.toml project")
HELP_NAME = ("the program folder's name (default: pyproject.toml's [tool.velmaro-package] name, else its project's "
             "name, else the name of the --app folder)")

# --app: the folder, where it lies against OUT, and what it holds.
NO_APP = "--app {path}: not a folder"
NO_APP_MAIN = ("--app {path}: no __main__.py, so 'python -m app' cannot run it; to serve a web app in it, give "
               "--wsgi MODULE:NAME or --asgi MODULE:NAME")
APP_MAIN_BELOW = "--app {path}: no __main__.py, so 'python -m app' cannot run it; {below} holds one: pass --app {below}"
OUT_IN_APP = "--out {out} is inside --app {app}: the app would be copied into itself; choose an OUT outside it"
OUT_IN_PACKAGE = ("--out {out} is inside {package}, a package of --app {app} that ships: it would be copied into "
                  "itself; choose an OUT outside it")
APP_IN_TARGET = "--app {app} is inside {target}, which the command makes anew; choose another --out or --name"
APP_IN_STAGING = "--app {app} is inside a temporary folder of this command in {out}; copy the app elsewhere"
APP_LINK_LOOP = "--app {app}: the link {link} -> {target} leads back to a folder that holds it"
APP_LINK_DANGLING = "--app {app}: the link {link} -> {target} points to nothing"
APP_LINK_INTO_OUT = "--app {app}: the link {link} -> {target} leads to where the result is being made"
APP_LINK_OUTSIDE = "note: --app {app}: the link {link} points outside the app, to {target}; what it holds is included"
APP_NOT_UTF8 = "--app {app}: the name of {path} is not UTF-8, so no zip or Windows name can hold it; rename it"
APP_SPECIAL_FILE = "--app {app}: {path} is neither a file nor a folder"
APP_UNREADABLE = "--app {app}: cannot read {path}: {reason}"
APP_TOO_DEEP = ("--app {app}: the folders in {path} are nested more than {deepest} deep, far past the 260 "
                "characters of a Windows path")
APP_VERSION_CONTROL = ("note: --app {app}: left out {paths} (version control: the whole history, "
                       "removed secrets included)")
APP_HIDDEN = "note: --app {app}: hidden files that ship: {paths}; remove any that users must not get"
LISTED_MORE = "{paths}, and {count} more"

# --app: the package's name, which it ships under.
APP_NOT_IDENTIFIER = ("--app {path}: {package!r} cannot be imported by its name; name the package's folder as it is "
                      "imported")
APP_NAME_TAKEN = "--app {path}: the package's name {package!r} is taken in the program folder; rename the package"
APP_NAME_STANDARD = ("--app {path}: the package's name {package!r} is a module of Python's standard library, which "
                     "would be imported instead; rename the package")

# --wsgi, --asgi, --gradio, --streamlit, --nicegui and --allow-origin: apps served by the runtime library.
WSGI_AND_ASGI = "--wsgi and --asgi: give one of them; an app is served either as WSGI or as ASGI"
SERVING_TWICE = ("{options}: give one of them; an app is served one way: --wsgi, --asgi, --gradio, --streamlit "
                 "or --nicegui")
BAD_TARGET = "{option} {target}: not MODULE:NAME (as in {option} myservice.web:app)"
BAD_MODULE = "{option} {target}: not MODULE (as in {option} myservice.main), the module that makes the app"
TARGET_NOT_IN_APP = ("{option} {target}: {module} is not a module of the package {package} in --app {path}; "
                     "name it as it is imported, beginning with {package}")
STREAMLIT_NOT_IN_APP = ("--streamlit {script}: not a .py file of --app {path}; name the script as a path in "
                        "the app's folder, as in --streamlit streamlit_app.py")
APP_MAIN_WITH_OPTION = ("{option}: --app {path} is a package named app with its own __main__.py, which the launcher "
                        "runs as it is; leave out {option}, or rename the package")
ORIGIN_WITHOUT_SERVING = ("--allow-origin: only an app served by the runtime library (--wsgi or --asgi) takes it; "
                          "an app with its own __main__.py decides itself whom it answers")
SERVICE_WORKER_WITHOUT_SERVING = ("--allow-service-worker: only an app served by the runtime library (--wsgi, "
                                  "--asgi, --gradio or --streamlit) takes it; an app with its own __main__.py decides "
                                  "itself what it answers")
BAD_ORIGIN = ("--allow-origin {origin}: not one exact origin; give SCHEME://HOST[:PORT] as the browser sends it, "
              "such as http://example.com:8080 or chrome-extension://ID (no *, no null, no path)")
ASGI_WITHOUT_UVICORN = ("--asgi: uvicorn is not among the installed dependencies; add it to --requirements or "
                        "--wheels, since it serves the app")
FRAMEWORK_NOT_INSTALLED = ("{option}: {module} is not among the installed dependencies; add it to --requirements "
                           "or --wheels")
STREAMLIT_TOO_OLD = ("--streamlit: the installed streamlit is {version}, and the runtime library serves Streamlit "
                     "{lowest} or later; require streamlit>={lowest} in --requirements")
LAUNCH_IGNORED = ("note: --gradio {target}: launch() in {file} is given {names}, which the launcher decides "
                  "or Gradio's mounting does not take; they are ignored, and the end user is not told")
WSGI_WITHOUT_WAITRESS = ("note: --wsgi: waitress is not among the installed dependencies; the standard library's "
                         "threaded server serves the app (add waitress for a server made for production)")
NO_LIBRARY = "the runtime library velmaro_serve is missing ({path}); reinstall the wheel made by scripts/wheel"

# --name.
BAD_NAME = "--name {name!r}: not usable as a folder name on Windows ({reason})"

# --out and --force: where the results go, and a run that ends early.
OUT_NOT_FOLDER = "--out {path}: exists and is not a folder"
OUT_NO_PARENT = "--out {path}: its parent folder does not exist"
OUT_UNWRITABLE = "--out {path}: cannot write there: {reason}"
TARGET_EXISTS = "{path} exists already; pass --force to replace it"
CANNOT_WRITE = "cannot write {path}: {reason}"
INTERRUPTED = "interrupted; nothing was changed in {path}"
INTERRUPTED_LOADING = "interrupted as it started; nothing was changed"

# --launcher: which launcher.exe goes in.
NO_LAUNCHER = "--launcher {path}: no such file"
NOT_WINDOWS_EXE = "--launcher {path}: not a Windows executable"
NO_CMAKE = "{path} is not built and cmake is not installed; build it or pass --launcher"
BUILD_FAILED = "building {path} failed (cmake exit status {status})"
NOT_PACKAGED = ("this installation carries no launcher.exe ({path} is missing); reinstall the wheel "
                "made by scripts/wheel, or pass --launcher")

# --requirements and --wheels: the dependencies, for the distribution's own interpreter.
NO_REQUIREMENTS = "--requirements {path}: no such file"
REQUIREMENTS_NOT_FILE = "--requirements {path}: not a regular file; uv reads it by its path"
NO_WHEELS = "--wheels {path}: not a folder"
EMPTY_WHEELS = "--wheels {path}: holds no .whl file"
BAD_WHEEL_NAME = "--wheels {path}: {name} is not named as a wheel is (NAME-VERSION-PYTHON-ABI-PLATFORM.whl)"
NO_PACKAGING = "neither pip nor packaging is available to this Python; install pip for it"
WHEEL_MISFIT = "--wheels {path}: {wheel} cannot be installed for Windows (Python {version}, {platform}): {reason}"
MISFIT_PLATFORM = "it is for {tags}, where the target is {platform}"
MISFIT_PYTHON = "it is for {tags}, where the target is Python {version}"
MISFIT_ABI = "its ABI is {tags}, which Python {version} on {platform} cannot load"
WHEEL_MISSING = ("--wheels {path} holds no wheel of {requirement}; get a Windows wheel of it with: pip download "
                 "\"{requirement}\" --no-deps --only-binary=:all: --platform {platform} --python-version {version} "
                 "--implementation cp -d {path}")
WHEELS_NOT_TAKEN = "--wheels {path}: uv took none of {wheels} for {requirement}: {reason}"

# Without --wheels: the package index, and dependencies built from their source.
INDEX_UNREACHABLE = "the package index {index} cannot be reached: {reason}"
INDEX_UNREACHABLE_REASON = "no answer"
FILE_UNREACHABLE = "{url}, a file that the package index lists, cannot be downloaded: {reason}"
UNKNOWN_PROJECT = "{requirement}: no project of this name on the package index ({indexes})"
SDIST_COMPILED = ("{requirement}: its source ({sdist}) is its only distribution for Windows (Python {version}, "
                  "{platform}), and the wheel built from it holds compiled code ({tag}), which cannot run there; a "
                  "Windows wheel of it is needed: build one on Windows (pip wheel) and pass its folder with --wheels")
PLATFORM_WHEELS_ONLY = ("{requirement}: {name} {release} has wheels only for other platforms ({tags}), none for "
                        "Windows (Python {version}, {platform}), so its source is compiled code, which is not built "
                        "here; build a Windows wheel of it there (pip wheel) and pass its folder with --wheels")
NO_SUCH_VERSION = "{requirement}: the package index has no such version of {name}; the nearest it has: {nearest}"
NO_VERSIONS = "none"
CONFLICT = "{first} and {second} conflict: {said}"
UV_OTHER_PYTHON = "{requirement} asks for Python{wanted}, not the distribution's {version}: {said}"
REQUIREMENTS = "the requirements"
UV_FAILED = "uv could not install the dependencies for Windows (Python {version}, {platform}): {reason}"
UV_MISSING = ("uv is not available to {python}, and it installs the dependencies; install it "
              "(python -m pip install \"uv{range}\")")
UV_NOT_FOUND = ("uv's program is missing for {python}: {reason}; install uv again (python -m pip install "
                "\"uv{range}\")")
UV_CANNOT_RUN = "uv ({path}) cannot run on this machine: {reason}; install a uv made for it"
UV_MARKERS_IGNORED = ("uv {uv} ({path}) does not judge environment markers for Windows ({marker} does not hold), so "
                      "the dependencies would be those of this machine; use uv{range} (python -m pip install "
                      "\"uv{range}\")")
WHEELS_PIP_FAILED = "pip could not download the wheels for Windows (Python {version}, {platform}): {reason}"
WHEELS_BUILT = ("note: built from source on this machine, as the package index has no wheel of them for Windows, "
                "and kept as they hold no compiled code: {wheels}")
WHEELS_INTERRUPTED = "interrupted; {folder} may hold only some of the wheels: run the command again to complete it"
WHEELS_MADE = "{count} wheels for Python {version} on {platform} in {folder}; package offline with --wheels {folder}"
LOCKED_ALONE = ("--locked {path} installs exactly the set that the lock holds: give it without --requirements, "
                "--wheels or a pyproject.toml project")
NO_LOCK = "--locked {path}: no such file"
LOCK_FROM_INDEX = ("--lock {path} writes the set resolved from the package index: give it with --requirements, "
                   "without --wheels or --locked")
LOCK_NO_FOLDER = "--lock {path}: its folder does not exist"
LOCK_IS_FOLDER = "--lock {path} is a folder: give the file to write the lock to"
LOCK_HEADER = ("# The dependencies resolved for Windows (Python {version}, {platform}), with the hashes of their "
               "files, as velmaro-package --locked installs them; pip and uv read it too.\n")
BUILT_FROM_SOURCE = ("note: built from source on this machine, as the package index has no wheel of them for Windows, "
                     "and shipped as they hold no compiled code: {wheels}")

# SOURCE_DATE_EPOCH: the time of the zip's entries.
BAD_EPOCH = "SOURCE_DATE_EPOCH={value!r}: not a whole number of seconds"
LATE_EPOCH = "SOURCE_DATE_EPOCH={value!r}: after 2107-12-31, the latest time a zip entry can hold"

# --sign-pfx, --sign-password-env and --timestamp-url: signing launcher.exe.
NO_SIGNER = "{tool} is not installed; install it to sign (Debian: apt-get install {package})"
NO_PFX = "--sign-pfx {path}: no such file"
PASSWORD_UNSET = "--sign-password-env {name}: the environment variable {name} is not set"
NOT_PKCS12 = "--sign-pfx {path}: not a PKCS#12 (.pfx/.p12) file"
WRONG_PASSWORD = "--sign-pfx {path}: wrong password"
NO_CERTIFICATE = "--sign-pfx {path}: holds no certificate"
NO_PRIVATE_KEY = "--sign-pfx {path}: holds a certificate but not its private key"
EXPIRED = "--sign-pfx {path}: the certificate expired on {date}"
BAD_CERTIFICATE = "--sign-pfx {path}: cannot read the certificate's dates: {reason}"
NO_STDIN_PASSWORD = "{tool} cannot read a password from standard input; install osslsigncode 2.6 or later"
SIGN_FAILED = "signing launcher.exe failed: {reason}"
TIMESTAMP_FAILED = "signing launcher.exe failed: no timestamp from {url}: {reason}"
SIGNED_CHECKSUM = "the signed launcher.exe has a wrong PE checksum ({stored:#x}, should be {computed:#x})"
VERIFY_FAILED = "the signature of launcher.exe does not verify against the certificate of {path}: {reason}"

# Compiling the byte code.
COMPILE_FAILED = "app does not compile with Python {version}: {reason}"
COMPILE_LINE = "{path}, line {line}: {reason}"
COMPILE_FILE = "{path}: {reason}"
COMPILE_SKIPPED = ("note: not precompiled: this Python is {host}, the distribution is {target}, and no python{target} "
                   "was found on PATH; install Python {target} (python{target} on PATH, or py -{target} on Windows) "
                   "so that the application starts faster")
COMPILED_WITH = "note: precompiled with {interpreter}, as this Python is {host} and the distribution {target}"

# Checking the result: its layout, the names Windows can hold.
CHECK_FAILED = "the result failed its check: {reason}"
CHECK_MISSING = "{name} is missing"
CHECK_NO_FOLDER_ON_PATH = "no entry of {pth} puts the program folder on sys.path"
CHECK_NO_SITE = "{pth} does not import site, so the dependencies would not be found"
CHECK_WINDOWS_NAME = "Windows cannot hold {path}: {reason}"
LONG_PATHS = ("warning: {path} is {length} characters long{more}; unpacked into a folder such as "
              "C:\\Users\\<name>\\Downloads\\ it can pass the 260 characters that Windows allows")
LONG_PATHS_ONE_MORE = ", and 1 more path is longer than {limit}"
LONG_PATHS_MORE = ", and {count} more paths are longer than {limit}"

# Checking the result: nothing of the packaging machine in it.
CHECK_MACHINE_PATH = "{file} holds {path}, the path of {what} on this machine"
PLACE_WORK = "the work folder"
PLACE_OUT = "--out"
PLACE_APP = "--app"
PLACE_WHEELS = "--wheels"
PLACE_REQUIREMENTS = "the folder of --requirements"
PLACE_PYTHON = "the Python that runs this command"
CHECK_LOCAL_URL = "{file} records {url}, where a wheel lay on this machine; give the wheel by name, with --wheels"
CHECK_WORKER_ENDED = "checking stopped: a process reading the files ended before its work was done"

# Zipping.
ZIP_FILE_CHANGED = "{path} changed while it was being zipped"
ZIP_EARLIER_CHANGED = "{path} changed while its entries were copied into the new zip; package again"
ZIP_WORKER_ENDED = "zipping stopped: a process deflating the files ended before its work was done"

# The lines of the long steps, one a step, in the order they run.
UV_RESOLVING = "uv: resolving the dependencies for Windows, {elapsed}"
WHEELS_PROGRESS = "pip: downloading the wheels, {elapsed}"
WHEELS_DONE = "pip: the wheels of {count} dependencies in {elapsed}"
UV_RESOLVED = "uv: resolved the dependencies for Windows in {elapsed}"
UV_PROGRESS = "uv: installing the dependencies, {elapsed}"
UV_DONE = "uv: installed the dependencies in {elapsed}"
COMPILE_PROGRESS = "compiling: {done:,} of {total:,} files"
COMPILE_DONE = "compiling: {done:,} of {total:,} files in {elapsed}"
CHECK_PROGRESS = "checking: {done} of {total}"
CHECK_DONE = "checking: {files:,} files, {total} in {elapsed}"
ZIP_PROGRESS = "zipping: {done} of {total}, {rate}/s"
ZIP_DONE = "zipping: {done} of {total} in {elapsed}, {rate}/s"

# Projects as they lie on disk: several packages, Django, pyproject.toml.
SOURCE_LINE = "line {line}: {reason}"
NAME_NOT_DEFINED = ("{option} {target}: {module} ({file}) does not define {name} at its top level, where the "
                    "runtime library looks for it")
NAME_ONLY_INSIDE = ("{option} {target}: {module} ({file}) defines {name} only inside {function}, not at its top "
                    "level, where the runtime library looks for it")
SOURCE_UNREADABLE = "{option} {target}: cannot read {file}: {reason}"
TARGET_IN_INNER_PACKAGE = ("{option} {target}: {module} is not a module of the package {package} in --app {path}, "
                           "but {top} is a package of its own in it, imported by that name; pass --app {inner}")
TARGET_NOT_IN_PROJECT = ("{option} {target}: {module} is not a module of the project folder --app {path} (it has "
                         "no __init__.py), whose packages and modules ship at the top of the program folder; name "
                         "it as the project imports it, beginning with one of {tops}")
TARGET_PREFIXED = ("{option} {target}: --app {path} has no __init__.py, so it is a project folder whose packages "
                   "and modules ship at the top of the program folder, imported by their own names; give "
                   "{option} {fixed}{alone}")
TARGET_PREFIXED_ALONE = ", or --app {inner} for the package {top} alone"
PROJECT_NAME_TAKEN = ("--app {path}: the project's {entry} would be imported as {name!r}, which the program folder "
                      "holds already; rename it")
PROJECT_NAME_STANDARD = ("--app {path}: the project's {entry} would be imported as {name!r}, a module of Python's "
                         "standard library, which would be imported instead; rename it")
PROJECT_LEFT_OUT = ("note: --app {app}: left out {paths}, which are neither Python packages nor modules; "
                    "pass --include PATH for any that the app reads")
SPACE_LEFT_OUT = ("note: --app {app}: left out {paths} (hidden, a virtual environment, node_modules or an "
                  "earlier result of this command); "
                  "pass --include PATH for any that the app reads")
SPACE_NAME_TAKEN = ("--app {path}: {entry} would ship at the top of the program folder, which holds one of that "
                    "name already; rename it")
SPACE_REQUIREMENTS = ("note: --app {app}: installing the dependencies that {path} names, as no --requirements "
                      "is given")
NO_INCLUDE = "--include {include}: no such file or folder in --app {path}"
BAD_INCLUDE = "--include {include}: not the name of a file or folder at the top of --app {path}"
INCLUDE_WITH_WHEEL = ("--include {include}: --app {path} is a pyproject.toml project, which ships what its own "
                      "wheel holds; make the file part of the wheel (package data) instead")
INCLUDE_WITHOUT_PROJECT = "--include {include}: only a project folder (--app without __init__.py) takes it"

PYPROJECT_UNREADABLE = "--app {path}: cannot read pyproject.toml: {reason}"
PYPROJECT_BAD_TABLE = "--app {path}: pyproject.toml: [tool.velmaro-package] {key}: {reason}"
PYPROJECT_NOT_TABLE = "--app {path}: pyproject.toml: tool.velmaro-package is not a table"
PYPROJECT_NO_TOML = "--app {path}: reading pyproject.toml needs Python 3.11 or later (tomllib), or tomli"
TABLE_NOT_STRING = "not a string"
TABLE_NOT_STRINGS = "not a list of strings"
TABLE_UNKNOWN = "not a key of the table (name, wsgi, asgi, gradio, streamlit, nicegui, requirements, extras, include)"
PROJECT_TARGET_NOT_FOUND = ("{option} {target}: {module} is not a module of the project in --app {path} (looked in "
                            "{roots}); name it as the project's package imports it")
PROJECT_BUILD_FAILED = "--app {path}: pip could not build the project's wheel: {reason}"
PROJECT_WHEEL_NOT_PURE = ("--app {path}: the project's wheel {wheel} is built for this machine, not pure Python; "
                          "build it on Windows (pip wheel) and give its folder with --wheels, with the project "
                          "as a requirement")
PROJECT_EXTRAS_UNKNOWN = "--app {path}: pyproject.toml: extras {extras} are not among the project's {known}"

DJANGO_STATIC_FAILED = "Django's collectstatic failed with the settings {settings}: {reason}"
DJANGO_STATIC_OUTSIDE = ("Django's STATIC_ROOT {root} lies outside the program folder, so the collected static "
                         "files would not ship; set STATIC_ROOT = BASE_DIR / \"staticfiles\" in {settings}")
DJANGO_NO_STATIC_ROOT = ("Django's settings {settings} set no STATIC_ROOT, so collectstatic has nowhere to put the "
                         "static files; set STATIC_ROOT = BASE_DIR / \"staticfiles\"")
DJANGO_NO_WHITENOISE = ("note: Django serves no static files with DEBUG off, and {settings} has no whitenoise in "
                        "MIDDLEWARE: add \"whitenoise.middleware.WhiteNoiseMiddleware\" right after "
                        "SecurityMiddleware, and whitenoise to the requirements")

# The cache of earlier runs.
BAD_CACHE_SIZE = "{variable}={value!r}: not a size in bytes (as 500M, 20G or 1000000)"
CACHE_REUSED = "cache: reused from {path}: {what}"
REUSED_EARLIER_ZIP = "{reused:,} of {total:,} zip entries copied from the earlier zip"
REUSED_CHUNKS = "{reused:,} of {total:,} zip chunks"
REUSED_BYTE_CODE = "{reused:,} of {total:,} byte code files"
REUSED_VERDICTS = "{reused:,} of {total:,} path check verdicts"
REUSED_DISTRIBUTION = "the unpacked distribution"
REUSED_DEPENDENCIES = "the installed dependencies"
REUSED_DEPENDENCY_FOLDER = ("the installed dependencies, their folder taken whole from the earlier result with its "
                            "byte code")
REUSED_LINKED = "{count:,} of their files unchanged in the earlier result, taken from it"
REUSED_RESULT = "the whole result in OUT, made of the same inputs and unchanged since, left as it was"
CACHE_UNWRITABLE = ("note: the cache in {path} cannot be written ({reason}); this run went on without storing "
                    "in it, as a cold run")
CACHE_DAMAGED = "note: {count:,} damaged entries of the cache in {path} were passed over and made again"
