"""Serves a Python web application under the launcher's contract.

The launcher runs `python -m app --host 127.0.0.1 --port 48132 --input I
--output O --data D --open-browser` in the program folder. This library does
what every application has to do there, so that the application itself is an
ordinary WSGI or ASGI object:

- it parses those six options (an unknown one is one line), makes the three
  folders and sets VELMARO_INPUT_DIR, VELMARO_OUTPUT_DIR and VELMARO_DATA_DIR
  to their absolute paths, before the application is imported;
- it binds the port first, alone (SO_EXCLUSIVEADDRUSE on Windows), so that a
  second start runs none of the application's code: it asks the holder who
  it is and opens its page, names the other program folder, or says that
  the port is taken;
- it answers only requests whose Host names the service and that no page
  of another site made the user's browser send (a plain link to the
  service's page aside), HTTP and WebSocket alike, unless the application
  allows that site's origin by name; and says who it is at IDENTITY_PATH;
- it refuses service worker scripts unless the application allows them
  (allow_service_worker=True), and clears what another program left in the
  browser at the same origin before this one's first page;
- it opens the browser once the server answers, and ends with status 0 on
  Ctrl+C, Ctrl+Break and SIGTERM, holding the port until the application's
  shutdown is done.

WSGI applications are served by waitress when it is installed, else by a
threaded server of the standard library; ASGI applications, and Gradio,
Streamlit and NiceGUI apps as their authors wrote them, by uvicorn. The
console shows errors, not requests: log_requests=True (or
VELMARO_LOG_REQUESTS=1 in the environment) writes each request there too.

    import velmaro_serve
    velmaro_serve.serve("myservice.web:app", interface="wsgi", name="myservice")
    velmaro_serve.serve("myservice.api:app", interface="asgi", name="myservice",
                        allowed_origins=["chrome-extension://abcdefghijklmnopabcdefghijklmnop"])

It uses the standard library only; the servers are the application's own
dependencies.
"""
from velmaro_serve.identity import PATH as IDENTITY_PATH
from velmaro_serve.run import main, serve

__all__ = ["IDENTITY_PATH", "main", "serve"]
