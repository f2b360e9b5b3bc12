"""The cache of earlier runs.

Takes: the keys of what a run makes (the unpacked distribution, the
installed dependencies, byte code, the path check's verdicts, the zip's
deflated chunks) and the earlier result a run replaces.
Gives: the per-user store where they lie (`storage`) and what a run reuses
from it and from that earlier result (`reuse`)."""
