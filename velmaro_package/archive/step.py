"""The zip step of a run: the checked folder written to its zip with the
bytes done and the rate shown; with the cache, the zip it replaces gives
the entries that are the same and the cache the deflated chunks it holds."""
from pathlib import Path
from typing import Dict, Mapping, Optional, Tuple

from velmaro_package import messages, report
from velmaro_package.archive import zip_writer
from velmaro_package.cache import reuse, storage
from velmaro_package.inputs import names


def write_zip(folder: Path, zip_path: Path, root: str, date_time: Tuple[int, int, int, int, int, int],
              listed: names.Listing, reporter: report.Reporter, store: Optional[storage.Store] = None,
              earlier: Optional[reuse.EarlierZip] = None, shipped: Optional[Path] = None) -> None:
    """The zip of the listed folder, with the bytes done and the rate shown;
    `shipped` is where it will lie once moved into place."""
    step = reporter.step()
    told: Dict[str, int] = {}

    def rate(done: int) -> str:
        return report.size(done / max(step.elapsed(), 1e-3))

    def zipped(done: int, total: int) -> None:
        told.update(done=done, total=total)
        if step.due():
            step.update(messages.ZIP_PROGRESS.format(done=report.size(done), total=report.size(total),
                                                     rate=rate(done)))

    known = reuse.Deflated(store, shipped or zip_path) if store is not None else None
    # No large file is hashed while the zip is written.
    storage.end_hashing_threads()
    try:
        zip_writer.write_zip(folder, zip_path, root, date_time, listing=listed, progress=zipped, known=known,
                             earlier=earlier, hasher=store.thread() if store is not None else None)
    except BaseException:
        if earlier is not None:
            earlier.abandon()
        raise
    finally:
        if known is not None:
            known.finish()
    if earlier is not None:
        earlier.save()
    done, total = told.get("done", 0), told.get("total", 0)
    step.end(messages.ZIP_DONE.format(done=report.size(done), total=report.size(total),
                                      elapsed=report.duration(step.elapsed()), rate=rate(done)))


def make(folder: Path, zip_path: Path, root: str, date_time: Tuple[int, int, int, int, int, int],
         listed: names.Listing, digests: Mapping[str, bytes], reporter: report.Reporter,
         store: Optional[storage.Store], shipped: Path) -> Optional[bytes]:
    """The zip of the checked folder; with the cache, the zip it replaces at
    `shipped` gives the entries that are the same (by the files' hashes).
    Returns, with the cache, the hash of the record of what the zip holds."""
    earlier = None if store is None else reuse.EarlierZip(store, shipped, root, digests)
    write_zip(folder, zip_path, root, date_time, listed, reporter, store, earlier, shipped)
    return None if earlier is None else earlier.saved
