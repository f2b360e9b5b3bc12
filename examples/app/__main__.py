"""Runs the demo application: python -m app --host H --port P --input I
--output O --data D [--open-browser]."""
import argparse
import errno
import html
import http.server
import os
import sys
import threading
import webbrowser

SETTINGS = ("PYTHONUTF8", "PYTHONIOENCODING", "PYTHONDONTWRITEBYTECODE")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="app", description="The launcher's demo web application.")
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", required=True, type=int)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--open-browser", action="store_true")
    return parser.parse_args(argv)


def list_files(folder):
    try:
        return sorted(os.listdir(folder))
    except OSError as error:
        return [f"({error.strerror})"]


def render_page(options):
    rows = []
    for label, folder in (("input", options.input), ("output", options.output), ("data", options.data)):
        files = "".join(f"<li>{html.escape(name)}</li>" for name in list_files(folder)) or "<li>(empty)</li>"
        rows.append(f"<h2>{label}</h2><p class=\"path\">{html.escape(folder)}</p><ul>{files}</ul>")
    settings = "".join(
        f"<tr><td>{name}</td><td>{html.escape(os.environ.get(name, '(unset)'))}</td></tr>" for name in SETTINGS)
    return ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmaro</title></head><body>"
            "<h1>Velmaro</h1>"
            f"<p>Serving on {html.escape(options.host)}:{options.port} from "
            f"<span class=\"cwd\">{html.escape(os.getcwd())}</span></p>"
            f"{''.join(rows)}<h2>Python settings</h2><table>{settings}</table></body></html>")


def make_handler(options):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path != "/":
                self.send_error(404)
                return
            body = render_page(options).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            sys.stdout.write("%s %s\n" % (self.address_string(), format % args))
            sys.stdout.flush()

    return Handler


def main(argv=None):
    options = parse_arguments(sys.argv[1:] if argv is None else argv)
    for folder in (options.input, options.output, options.data):
        os.makedirs(folder, exist_ok=True)
    try:
        server = http.server.ThreadingHTTPServer((options.host, options.port), make_handler(options))
    except OSError as error:
        if error.errno in (errno.EADDRINUSE, getattr(errno, "WSAEADDRINUSE", None)):
            print(f"app: port {options.port} on {options.host} is already in use; "
                  f"close the program that uses it and start again.", file=sys.stderr)
        else:
            print(f"app: cannot serve on {options.host}:{options.port}: {error.strerror}", file=sys.stderr)
        return 1
    url = f"http://{options.host}:{options.port}/"
    print(f"app: serving {url}", flush=True)
    if options.open_browser:
        # Opening a browser may block or fail where there is none; the service
        # must not wait for it or stop because of it.
        threading.Thread(target=open_browser, args=(url,), daemon=True).start()
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        print("app: stopped", flush=True)
    finally:
        server.server_close()
    return 0


def open_browser(url):
    try:
        webbrowser.open(url)
    except Exception:  # noqa: BLE001 - a missing browser is not an error here
        pass


if __name__ == "__main__":
    sys.exit(main())
