"""Where an input lies against where the command writes: an input folder
must not hold OUT, which it would then be copied into, nor lie in what the
command makes anew or in a temporary folder of the command."""
import os
from pathlib import Path
from typing import Optional

from velmaro_package import staging

OUT_INSIDE = "OUT inside"
IN_TARGET = "in the target"
IN_STAGING = "in a temporary folder"


def within(path: Path, folder: Path) -> bool:
    return path == folder or folder in path.parents


def real(path: Path) -> Path:
    return Path(os.path.realpath(path))


def problem(source: Path, out: Path, name: str) -> Optional[str]:
    """Whether the input `source` is placed wrongly against OUT/NAME and
    OUT/NAME.zip: OUT_INSIDE, IN_TARGET, IN_STAGING, or None."""
    real_source, real_out = real(source), real(out)
    if within(real_out, real_source):
        return OUT_INSIDE
    if any(within(real_source, real_out / target) for target in (name, f"{name}.zip")):
        return IN_TARGET
    for folder in (real_source, *real_source.parents):
        if folder.parent == real_out and folder.name.startswith(staging.PREFIX):
            return IN_STAGING
    return None
