"""The demo's one page: what the application received and what lies in its
three folders."""
import html
import os

SETTINGS = ("PYTHONUTF8", "PYTHONIOENCODING", "PYTHONDONTWRITEBYTECODE")
FOLDERS = (("input", "VELMARO_INPUT_DIR"), ("output", "VELMARO_OUTPUT_DIR"), ("data", "VELMARO_DATA_DIR"))


def list_files(folder):
    try:
        return sorted(os.listdir(folder))
    except OSError as error:
        return [f"({error.strerror})"]


def render_page(address):
    rows = []
    for label, variable in FOLDERS:
        folder = os.environ[variable]
        files = "".join(f"<li>{html.escape(name)}</li>" for name in list_files(folder)) or "<li>（空）</li>"
        rows.append(f"<h2>{label}</h2><p class=\"path\">{html.escape(folder)}</p><ul>{files}</ul>")
    settings = "".join(
        f"<tr><td>{name}</td><td>{html.escape(os.environ.get(name, '(unset)'))}</td></tr>" for name in SETTINGS)
    return ("<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Velmaro</title></head><body>"
            "<h1>Velmaro</h1>"
            f"<p>服务地址 {html.escape(address)}，当前目录 "
            f"<span class=\"cwd\">{html.escape(os.getcwd())}</span></p>"
            f"{''.join(rows)}<h2>Python 设置</h2><table>{settings}</table></body></html>")


def application(environ, start_response):
    if environ.get("PATH_INFO", "") != "/":
        body = b"Not Found"
        start_response("404 Not Found", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
        return [body]
    body = render_page(f"{environ['SERVER_NAME']}:{environ['SERVER_PORT']}").encode("utf-8")
    start_response("200 OK", [("Content-Type", "text/html; charset=utf-8"), ("Content-Length", str(len(body)))])
    return [body]
