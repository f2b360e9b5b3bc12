"""The packaged start: the time from the launcher's start to the first page
of a packaged application that imports pip and setuptools (Debian's wheels),
run by the native launcher on this machine's CPython, as the packaging
tests run it. The same packaged folder three times: with its checked-hash
byte code as shipped, with the same byte code marked unchecked-hash, and
with none.
"""
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Dict, List, Optional

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "velmaro_package" / "tests"))

import fixtures  # noqa: E402
from fixtures import make_embed  # noqa: E402

PORT = 48132
_UNCHECKED_HASH = 1  # the flags word of a .pyc: bit 0 hash-based, bit 1 checked


def missing() -> Optional[str]:
    """Why the packaged start cannot be measured here, or None."""
    if fixtures.real_wheels() is None:
        return f"needs pip and setuptools wheels in {fixtures.WHEEL_FOLDER} (Debian: {fixtures.WHEEL_PACKAGES})"
    return None


def package(scratch: Path) -> Path:
    """Packages the fixture application with the real wheels; returns the folder."""
    app = fixtures.write_app(scratch / "source" / "app")
    wheels = fixtures.copy_wheels(scratch / "wheels")
    embed = make_embed(scratch / "embed.zip")
    stand_in = scratch / "launcher.exe"
    stand_in.write_bytes(b"MZ stand-in launcher")
    subprocess.run([sys.executable, str(SOURCE / "scripts" / "package"), "--python", str(embed), "--app", str(app),
                    "--out", str(scratch / "out"), "--launcher", str(stand_in), "--wheels", str(wheels)],
                   stdin=subprocess.DEVNULL, capture_output=True, check=True)
    return scratch / "out" / "app"


def mark_unchecked(folder: Path) -> None:
    """Turns each checked-hash .pyc into an unchecked-hash one: the same
    file but for the flags word, as compileall would make it."""
    for pyc in folder.rglob("*.pyc"):
        data = bytearray(pyc.read_bytes())
        struct.pack_into("<I", data, 4, _UNCHECKED_HASH)
        pyc.write_bytes(bytes(data))


def remove_byte_code(folder: Path) -> None:
    for cache in list(folder.rglob("__pycache__")):
        shutil.rmtree(cache)


def variants(scratch: Path, launcher: str) -> Dict[str, str]:
    """The three runnable folders' launchers, by name."""
    packaged = package(scratch)
    made = {}
    for name, change in (("checked-hash", None), ("unchecked-hash", mark_unchecked),
                         ("no byte code", remove_byte_code)):
        folder = scratch / name
        shutil.copytree(packaged, folder)
        if change is not None:
            change(folder)
        made[name] = str(fixtures.make_runnable(folder, launcher))
    return made


def first_page(launcher: str) -> float:
    """Starts the launcher; returns the seconds until the page answers, and
    ends everything it started."""
    request = f"GET / HTTP/1.0\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode()
    start = time.perf_counter()
    process = subprocess.Popen([launcher], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        while True:
            try:
                with socket.create_connection(("127.0.0.1", PORT), timeout=30) as connection:
                    connection.sendall(request)
                    reply = b""
                    while chunk := connection.recv(65536):
                        reply += chunk
                if reply.startswith(b"HTTP/1.0 200") and b"greeting=shipped" in reply:
                    return time.perf_counter() - start
                raise SystemExit(f"{launcher}: unexpected answer {reply[:200]!r}")
            except ConnectionRefusedError:
                if process.poll() is not None:
                    raise SystemExit(f"{launcher} ended before its page answered") from None
                time.sleep(0.001)
    finally:
        fixtures.stop(process)


def rounds(launchers: Dict[str, str], runs: int) -> Dict[str, List[float]]:
    """Runs the folders one after another, `runs` rounds after a warm-up."""
    for launcher in launchers.values():
        first_page(launcher)
    times: Dict[str, List[float]] = {name: [] for name in launchers}
    for _ in range(runs):
        for name, launcher in launchers.items():
            times[name].append(first_page(launcher))
    return times


def measure(launcher: str, runs: int) -> Dict[str, List[float]]:
    """The seconds of each round for each folder, in a network namespace of
    this process's own where the system allows one, so that no other
    program's service on the port interferes."""
    if not fixtures.private_network.enter():
        print("  (in this machine's network: no namespace of its own could be made)")
    scratch = Path(tempfile.mkdtemp(prefix="packaged-start-"))
    try:
        return rounds(variants(scratch, os.path.abspath(launcher)), runs)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
