"""A small web application for the launcher: a starting point to copy.

It is an ordinary WSGI application (page.py) on the standard library alone,
served by the runtime library velmaro_serve, which lies beside this package
in the program folder and does what the launcher asks of every application:
it takes exactly the launcher's options and makes the three folders, serves
on the given address alone, answers only requests addressed to it by name
(127.0.0.1:PORT or localhost:PORT), so that a page of another site cannot
read it through DNS rebinding, opens the browser when asked, and ends
cleanly, with exit code 0, on Ctrl+C, Ctrl+Break and the system's request to
end. A second start of the same program folder opens the page of the one
already running and ends with exit code 0.
"""

# The name in the identity answer. Give it your application's name, so that
# another application made from this template is not taken for yours.
APP_NAME = "Velmaro"
