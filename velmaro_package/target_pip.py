"""Runs pip with the environment markers judged as the distribution's own
Windows interpreter judges them, instead of as the Python that runs pip.

pip evaluates every marker (of a requirements file's line, of a
Requires-Dist, of an extra) through packaging's Marker.evaluate, which takes
the interpreter's values from packaging.markers.default_environment; this
replaces that function in pip's copy of packaging with the target's values,
then runs pip's own main. It imports nothing of the packaging command, so
it runs with any pip, as a file of its own:

    python -c "import runpy, sys; runpy.run_path(sys.argv.pop(1), run_name='__main__')" \\
        target_pip.py ENVIRONMENT_JSON install ...
"""
import json
import sys
from typing import Dict, List


def main(argv: List[str]) -> int:
    environment: Dict[str, str] = json.loads(argv[0])
    try:
        from pip._vendor.packaging import markers
        from pip._internal.cli.main import main as pip_main
    except ImportError as error:
        # The same words as "python -m pip" says them, for the caller to tell.
        print(f"{sys.executable}: No module named pip ({error})", file=sys.stderr)
        return 1

    def target_environment() -> Dict[str, str]:
        return dict(environment)

    markers.default_environment = target_environment
    return pip_main(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
