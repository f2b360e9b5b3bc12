"""The cache of earlier runs.

Takes: the keys of what a run makes (the unpacked distribution, the
installed dependencies, byte code, the path check's verdicts, the zip's
deflated chunks).
Gives: the store where they lie (`storage`) and what a run reuses from it and
from the earlier result it replaces (`reuse`)."""
