class PackageError(Exception):
    """A failure that the command reports in one line."""
