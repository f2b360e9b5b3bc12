"""Running the tools that the command starts (uv, pip, the byte code compiler):
their output kept for an error line, the caller told now and then that they
still run, and ended when the run is interrupted."""
import os
import subprocess
import threading
from typing import Callable, Dict, List, Tuple

def processors() -> int:
    """How many processors this run may use: those the system lets it run
    on (as `taskset` or a container's limit sets them), or all of them."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


# How often, in seconds, the caller is told that the command still runs.
INTERVAL = 0.2
# How long an interrupted command has to end, in seconds.
GRACE = 10


def run(command: List[str], environment: Dict[str, str], tick: Callable[[], None],
        ends_with_stdin: bool = False) -> Tuple[int, bytes]:
    """Runs a command, calling `tick` now and then while it runs; returns
    its status and all it wrote. Interrupted, the command is ended before
    this returns: killed; or, when it `ends_with_stdin`, told so by its
    standard input, a pipe that closes, so that it can end the processes it
    started (a process that this one's own death ends too), and killed only
    if it has not ended after GRACE seconds."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE if ends_with_stdin else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=environment)
    lines: List[bytes] = []

    def read() -> None:
        assert process.stdout is not None
        for line in process.stdout:
            lines.append(line)
        # Waited for here, without a timeout: the wait wakes as it ends,
        # where one with a timeout polls.
        process.wait()

    reader = threading.Thread(target=read, daemon=True)
    try:
        reader.start()
        while True:
            reader.join(INTERVAL)
            if not reader.is_alive():
                break
            tick()
        process.wait()
    except BaseException:
        end(process)
        # A process that it started and that lives on holds the pipe open:
        # the reader then waits for it, and closing the pipe would too.
        reader.join(GRACE)
        raise
    finally:
        if process.stdin is not None:
            process.stdin.close()
    if process.stdout is not None:
        process.stdout.close()
    return process.returncode, b"".join(lines)


def end(process: "subprocess.Popen[bytes]") -> None:
    if process.stdin is not None:
        process.stdin.close()
        try:
            process.wait(timeout=GRACE)
            return
        except subprocess.TimeoutExpired:
            pass
    process.kill()
    process.wait()
