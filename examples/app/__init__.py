"""A small web application for the launcher: a starting point to copy.

It takes exactly the launcher's options, serves one page on the given address
that shows what it received and what lies in its three folders, and opens the
browser when asked. It answers only requests addressed to it by name
(127.0.0.1:PORT or localhost:PORT), so that a page of another site cannot
read it through DNS rebinding, and it ends cleanly, with exit code 0, on
Ctrl+C, Ctrl+Break and the system's request to end.

It serves its port alone: a second start of the same program folder opens
the page of the one already running and ends with exit code 0 (see
instance.py).
"""
