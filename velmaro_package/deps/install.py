"""The dependencies installed into the folder's site-packages: the
project's own wheel built first where the app is a pyproject.toml project,
then the set resolved with uv for the target, from the package index or
from a --wheels folder alone, its install taken from the cache when it
holds it; the lock written once the results are in place."""
import functools
import os
from pathlib import Path
from typing import NamedTuple, Optional

from velmaro_package import messages, report
from velmaro_package.cache import reuse, storage
from velmaro_package.deps import project_wheel, sdists, uv
from velmaro_package.inputs.distribution import Distribution
from velmaro_package.inputs.options import Options


class Resolution(NamedTuple):
    """The set resolved for the target and the key of its install in the
    cache (None without the cache)."""
    resolved: uv.Resolved
    key: Optional[str]


def resolve(options: Options, dist: Distribution, scratch: Path, reporter: report.Reporter = report.QUIET,
            store: Optional[storage.Store] = None) -> Optional[Resolution]:
    """The dependencies, if any, resolved for the target (from the package
    index, or from --wheels alone), the project's own wheel built first,
    with the key of their install."""
    requirements = options.requirements
    if options.builds_wheel:
        wheel = project_wheel.build(options.app, scratch, options.wheels, options.out)
        requirements = project_wheel.requirements(wheel, scratch, options.requirements, options.extras)
    if not options.has_dependencies:
        return None
    given = options.locked if options.locked is not None else requirements
    # With the cache, the sha256 of a --wheels folder's wheel is kept by its identity.
    sha256 = None if store is None else functools.partial(reuse.wheel_sha256, store, worked_out=uv.wheel_sha256)
    resolved = uv.resolve(dist, given, scratch / "uv", reporter, locked=options.locked is not None,
                          wheels=options.wheels, sha256=sha256)
    target = (dist.architecture.platform, dist.version, dist.full_version)
    installed = None if store is None else reuse.resolved_key(
        target, uv.marker_environment(dist), resolved.pins(), resolved.built, resolved.hashes,
        resolved.uv.version, uv.settings(os.environ), resolved.folder)
    return Resolution(resolved, installed)


def install(folder: Path, dist: Distribution, resolution: Optional[Resolution], scratch: Path,
            reporter: report.Reporter = report.QUIET, store: Optional[storage.Store] = None,
            earlier: Optional[reuse.EarlierResult] = None,
            dependency_folder: Optional[reuse.DependencyFolder] = None) -> Optional[uv.Resolved]:
    """Installs the resolved dependencies, if any, into the folder's
    site-packages, taken from the cache when it holds them; what the
    earlier result holds the same is linked from it: its folder whole, with
    its byte code, when `dependency_folder` finds it made of the same and as
    it was left. Returns the set resolved, if any."""
    if resolution is None:
        return None
    site_packages = folder / reuse.DEPENDENCIES_FOLDER
    found = resolution.resolved
    if dependency_folder is not None and resolution.key is not None:
        assert store is not None
        dependency_folder.key_of(resolution.key)
        if site_packages.exists():
            # The runtime's own files in it too: it is more than the dependencies.
            dependency_folder.holds_more()
        elif earlier is not None and dependency_folder.take(earlier, site_packages):
            store.touch(reuse.DEPENDENCIES, resolution.key)
            return found
    donor = earlier.below(reuse.DEPENDENCIES_FOLDER) if earlier is not None else None
    # Stored by the cache's own thread while the folder is finished: the
    # byte code is compiled meanwhile by processes of their own.
    reuse.made_or_reused(store, reuse.DEPENDENCIES, resolution.key, site_packages, lambda: uv.install(
        site_packages, dist, found, scratch / "uv", reporter), donor, meanwhile=True)
    # Said whether they were built now or taken from the cache: they ship either way.
    built = sdists.check_built(site_packages, found.built, dist)
    if built:
        reporter.note(messages.BUILT_FROM_SOURCE.format(wheels=", ".join(built)))
    return found


def write_lock(options: Options, resolved: Optional[uv.Resolved], dist: Distribution) -> None:
    """The lock (--lock) of the set resolved from the package index."""
    if options.lock is not None and resolved is not None:
        uv.write_lock(options.lock, resolved, dist)
