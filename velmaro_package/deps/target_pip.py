"""Runs pip with the environment markers judged as the distribution's own
Windows interpreter judges them, instead of as the Python that runs pip.

pip evaluates every marker (of a requirements file's line, of a
Requires-Dist, of an extra) through packaging's Marker.evaluate, which takes
the interpreter's values from packaging.markers.default_environment; this
replaces that function in pip's copy of packaging with the target's values,
checks through pip's own Marker that the replacement took effect, then runs
pip's own main. It imports nothing of the packaging command, so it runs with
any pip, as a file of its own:

    python -c "import runpy, sys; runpy.run_path(sys.argv.pop(1), run_name='__main__')" \\
        target_pip.py ENVIRONMENT_JSON install ...

When it cannot run pip so, it writes one line, PROBLEM followed by a JSON
object (what went wrong, and the pip it found), and ends with status
PROBLEM_STATUS; the caller turns that into its own words.
"""
import json
import sys
from typing import Dict, List

PROBLEM = "target-pip-problem: "
PROBLEM_STATUS = 86


def problem(kind: str, **details: str) -> int:
    print(PROBLEM + json.dumps({"kind": kind, **details}), file=sys.stderr)
    return PROBLEM_STATUS


def found_pip() -> Dict[str, str]:
    """The version and place of the pip this Python imports."""
    import pip
    return {"pip": getattr(pip, "__version__", "?"), "path": str(getattr(pip, "__file__", "?"))}


def ignored_markers(markers, environment: Dict[str, str]) -> List[str]:
    """The markers of the target's values that pip's Marker judges false,
    sys_platform's first."""
    keys = sorted(environment, key=lambda key: (key != "sys_platform", key))
    return [text for text in (f'{key} == "{environment[key]}"' for key in keys if environment[key])
            if not markers.Marker(text).evaluate()]


def main(argv: List[str]) -> int:
    environment: Dict[str, str] = json.loads(argv[0])
    try:
        pip = found_pip()
    except ImportError as error:
        return problem("no-pip", error=str(error))
    try:
        from pip._vendor.packaging import markers
        from pip._internal.cli.main import main as pip_main
    except ImportError as error:
        return problem("internals", error=str(error), **pip)

    def target_environment() -> Dict[str, str]:
        return dict(environment)

    markers.default_environment = target_environment
    ignored = ignored_markers(markers, environment)
    if ignored:
        return problem("markers", marker=ignored[0], **pip)
    return pip_main(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
