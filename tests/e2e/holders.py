"""A stand-in for whatever else may hold the service's port: an HTTP server
on 127.0.0.1 that answers in one chosen way, right or wrong, for the tests
of a start that finds the port taken."""
import http.server
import threading
import time


class FakeHolder:
    """An HTTP server on a port, answering every GET with one response and
    recording each request's path and Host header. An endless answer is the
    body followed by spaces without end, until the client goes away."""

    def __init__(self, port, status=200, body=b"", headers=(), close_at_once=False, endless=False, trickle=False,
                 silent=False):
        self.requests = []
        self.released = threading.Event()  # a silent holder answers nothing until it is set
        holder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                holder.requests.append((self.path, self.headers.get("Host")))
                if silent:
                    holder.released.wait()
                    return
                if close_at_once:
                    self.close_connection = True
                    return
                try:
                    while trickle:
                        self.wfile.write(b"H")
                        self.wfile.flush()
                        time.sleep(0.05)
                except OSError:
                    return
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                if not endless:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                try:
                    while endless:
                        self.wfile.write(b" " * 4096)
                except OSError:
                    pass

            def log_message(self, format, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
