"""The dependencies installed into the folder's site-packages: the
project's own wheel built first where the app is a pyproject.toml project,
then the set resolved with uv for the target, from the package index or
from a --wheels folder alone, its install taken from the cache when it
holds it; the lock written once the results are in place."""
import os
from pathlib import Path
from typing import Optional

from velmaro_package import report
from velmaro_package.cache import reuse, storage
from velmaro_package.deps import project_wheel, uv
from velmaro_package.inputs.distribution import Distribution
from velmaro_package.inputs.options import Options


def install(folder: Path, options: Options, dist: Distribution, scratch: Path,
            reporter: report.Reporter = report.QUIET, store: Optional[storage.Store] = None,
            earlier: Optional[reuse.EarlierResult] = None) -> Optional[uv.Resolved]:
    """Installs the dependencies, if any, into the folder's site-packages;
    with the cache, what the earlier result holds the same is linked from
    it. Returns the set resolved, if any."""
    site_packages = folder / "runtime" / "Lib" / "site-packages"
    requirements = options.requirements
    if options.builds_wheel:
        wheel = project_wheel.build(options.app, scratch, options.wheels, options.out)
        requirements = project_wheel.requirements(wheel, scratch, options.requirements, options.extras)
    if not options.has_dependencies:
        return None
    donor = earlier.below(site_packages.relative_to(folder).as_posix()) if earlier is not None else None
    target = (dist.architecture.platform, dist.version, dist.full_version)
    # Resolved for the target first (from the package index, or from
    # --wheels alone), then the installed set taken from the cache when it
    # holds it.
    given = options.locked if options.locked is not None else requirements
    resolved = uv.resolve(dist, given, scratch / "uv", reporter, locked=options.locked is not None,
                             wheels=options.wheels)
    found = resolved
    installed = None if store is None else reuse.resolved_key(
        target, uv.marker_environment(dist), resolved.pins(), resolved.built, resolved.hashes,
        resolved.uv.version, uv.settings(os.environ), resolved.folder)
    # Stored by the cache's own thread while the folder is finished: the
    # byte code is compiled meanwhile by processes of their own.
    reuse.made_or_reused(store, reuse.DEPENDENCIES, installed, site_packages, lambda: uv.install(
        site_packages, dist, found, scratch / "uv", reporter), donor, meanwhile=True)
    return resolved


def write_lock(options: Options, resolved: Optional[uv.Resolved], dist: Distribution) -> None:
    """The lock (--lock) of the set resolved from the package index."""
    if options.lock is not None and resolved is not None:
        uv.write_lock(options.lock, resolved, dist)
