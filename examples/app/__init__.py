"""A small web application for the launcher: a starting point to copy.

It takes exactly the launcher's options, serves one page on the given address
that shows what it received and what lies in its three folders, opens the
browser when asked, and ends cleanly on Ctrl+C.
"""
