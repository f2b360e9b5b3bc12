"""Runs the demo application: python -m app --host H --port P --input I
--output O --data D [--open-browser]."""
import argparse
import errno
import html
import http.server
import os
import signal
import sys
import threading
import webbrowser

from . import instance

SETTINGS = ("PYTHONUTF8", "PYTHONIOENCODING", "PYTHONDONTWRITEBYTECODE")
# Ctrl+C, the system's request to end, and on Windows Ctrl+Break.
STOP_SIGNALS = ("SIGINT", "SIGTERM", "SIGBREAK")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="app", description="启动器的示例网页应用。")
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", required=True, type=int)
    parser.add_argument("--input", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--open-browser", action="store_true")
    return parser.parse_args(argv)


def allowed_hosts(options):
    """The Host headers that name this service. Any other name, even one that
    resolves to 127.0.0.1, is a page of another site trying to read this one
    (DNS rebinding), and is refused."""
    return {f"{options.host}:{options.port}".lower(), f"127.0.0.1:{options.port}", f"localhost:{options.port}"}


def list_files(folder):
    try:
        return sorted(os.listdir(folder))
    except OSError as error:
        return [f"({error.strerror})"]


def render_page(options):
    rows = []
    for label, folder in (("input", options.input), ("output", options.output), ("data", options.data)):
        files = "".join(f"<li>{html.escape(name)}</li>" for name in list_files(folder)) or "<li>（空）</li>"
        rows.append(f"<h2>{label}</h2><p class=\"path\">{html.escape(folder)}</p><ul>{files}</ul>")
    settings = "".join(
        f"<tr><td>{name}</td><td>{html.escape(os.environ.get(name, '(unset)'))}</td></tr>" for name in SETTINGS)
    return ("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Velmaro</title></head><body>"
            "<h1>Velmaro</h1>"
            f"<p>服务地址 {html.escape(options.host)}:{options.port}，当前目录 "
            f"<span class=\"cwd\">{html.escape(os.getcwd())}</span></p>"
            f"{''.join(rows)}<h2>Python 设置</h2><table>{settings}</table></body></html>")


def make_handler(options, folder):
    hosts = allowed_hosts(options)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if (self.headers.get("Host") or "").lower() not in hosts:
                self.send_error(403, "Forbidden", "只接受发往本服务地址的请求。")
                return
            if self.path == "/":
                self.send_body("text/html; charset=utf-8", render_page(options).encode("utf-8"))
            elif self.path == instance.IDENTITY_PATH:
                # No CORS header: a page of another site cannot read it.
                self.send_body("application/json; charset=utf-8", instance.identity(folder))
            else:
                self.send_error(404)

        def send_body(self, content_type, body):
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            sys.stdout.write("%s %s\n" % (self.address_string(), instance.shown(format % args, 1000)))
            sys.stdout.flush()

    return Handler


def catch_stop_signals(stopping):
    """Turns each stop signal into a request to end cleanly."""
    for name in STOP_SIGNALS:
        number = getattr(signal, name, None)
        if number is not None:
            signal.signal(number, lambda signum, frame: stopping.set())


def main(argv=None):
    options = parse_arguments(sys.argv[1:] if argv is None else argv)
    for folder in (options.input, options.output, options.data):
        os.makedirs(folder, exist_ok=True)
    stopping = threading.Event()
    catch_stop_signals(stopping)
    program_folder = instance.program_folder()
    url = f"http://{options.host}:{options.port}/"
    try:
        server = instance.Server((options.host, options.port), make_handler(options, program_folder))
    except OSError as error:
        if error.errno in (errno.EADDRINUSE, getattr(errno, "WSAEADDRINUSE", None)):
            return port_taken(options, program_folder, url)
        print(f"app：无法在 {options.host}:{options.port} 提供服务：{error.strerror}", file=sys.stderr)
        return 1
    print(f"app：服务已启动 {url}", flush=True)
    serving = threading.Thread(target=server.serve_forever, daemon=True)
    serving.start()
    if options.open_browser:
        # Opening a browser may block or fail where there is none; the service
        # must not wait for it or stop because of it.
        threading.Thread(target=open_browser, args=(url,), daemon=True).start()
    # A wait with a timeout, so that the signal handlers run on Windows too.
    while not stopping.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    print("app：服务已停止。", flush=True)
    return 0


def port_taken(options: argparse.Namespace, folder: str, url: str) -> int:
    """Asks what holds the port. This application from the same program
    folder is already running: its page is opened and this start ends with
    0, so that the launcher's window closes. Anything else is an error."""
    holder = instance.holder_folder(options.port)
    if holder is None:
        print(f"app：{options.host} 的端口 {options.port} 已被占用，请关闭占用它的程序后重新启动。",
              file=sys.stderr)
        return 1
    if not instance.same_folder(holder, folder):
        print(f"app：端口 {options.port} 已被另一个文件夹中的本程序占用（{instance.shown(holder)}），请先关闭它，再重新启动。",
              file=sys.stderr)
        return 1
    if options.open_browser and open_browser(url):
        print(f"app：本程序已在运行，已在浏览器中打开 {url}", flush=True)
    else:
        print(f"app：本程序已在运行，请在浏览器中打开 {url}", flush=True)
    return 0


def open_browser(url: str) -> bool:
    """Whether a browser was started on the address."""
    try:
        return webbrowser.open(url)
    except Exception:  # noqa: BLE001 - a missing browser is not an error here
        return False


if __name__ == "__main__":
    sys.exit(main())
