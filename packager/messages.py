"""Every text that the packaging command shows, in one place."""

PROGRAM = "package"

NOT_ZIP_OR_FOLDER = "--python {path}: not a zip file or a folder"
NO_INTERPRETER = "--python {path}: not an embeddable Python distribution: no python.exe at its top"
NO_PTH = "--python {path}: not an embeddable Python distribution: no python3XY._pth file at its top"
MANY_PTH = "--python {path}: more than one ._pth file at its top ({names}); cannot tell the Python version"
VERSION_MISMATCH = "--python {path}: {pth} and {dll} name different Python versions"
UNSAFE_ENTRY = "--python {path}: refusing entry {entry!r}: it would land outside the runtime folder"
LINK_ENTRY = "--python {path}: refusing entry {entry!r}: links are not unpacked"
BAD_ZIP = "--python {path}: cannot read the zip: {reason}"

NO_APP = "--app {path}: not a folder"
NO_APP_MAIN = "--app {path}: no __main__.py, so 'python -m app' cannot run it"
BAD_NAME = "--name {name!r}: not usable as a folder name on Windows ({reason})"
NO_LAUNCHER = "--launcher {path}: no such file"
NOT_WINDOWS_EXE = "--launcher {path}: not a Windows executable"
NO_CMAKE = "{path} is not built and cmake is not installed; build it or pass --launcher"
BUILD_FAILED = "building {path} failed (cmake exit status {status})"
NO_REQUIREMENTS = "--requirements {path}: no such file"
NO_WHEELS = "--wheels {path}: not a folder"
EMPTY_WHEELS = "--wheels {path}: holds no .whl file"
BAD_EPOCH = "SOURCE_DATE_EPOCH={value!r}: not a whole number of seconds"

OUT_NOT_FOLDER = "--out {path}: exists and is not a folder"
OUT_NO_PARENT = "--out {path}: its parent folder does not exist"
OUT_UNWRITABLE = "--out {path}: cannot write there: {reason}"
TARGET_EXISTS = "{path} exists already; pass --force to replace it"

PIP_FAILED = "pip could not install the dependencies for Windows (Python {version}, win_amd64): {reason}"
PIP_MISSING = "pip is not available to {python}; install pip for it"

COMPILE_FAILED = "app does not compile with Python {version}: {reason}"
COMPILE_SKIPPED = ("note: not precompiled: this Python is {host}, the distribution is {target}; "
                   "run the command with Python {target} so that the application starts faster")

CHECK_FAILED = "the result failed its check: {reason}"
CHECK_MISSING = "{name} is missing"
CHECK_NO_FOLDER_ON_PATH = "no entry of {pth} puts the program folder on sys.path"
CHECK_NO_SITE = "{pth} does not import site, so the dependencies would not be found"

INTERRUPTED = "interrupted; nothing was changed in {path}"
CANNOT_WRITE = "cannot write {path}: {reason}"

DONE = "made {folder} and {zip}"
