"""Every text that the runtime library shows: in Chinese, like the
launcher's, each one line that begins with the program's name."""

PROGRAM = "app"

# The command line and the folders.
BAD_OPTIONS = "{program}：启动参数有误：{reason}（启动器传入 --host --port --input --output --data --open-browser）"
NO_FOLDER = "{program}：无法创建文件夹 {path}：{reason}"
HOST_NOT_LOOPBACK = "--host {host}（只能是本机回环地址，如 127.0.0.1）"
PORT_OUT_OF_RANGE = "--port {port}"
DESCRIPTION = "按启动器的约定提供网页应用的服务。"

# What the application names: its object, its server and the origins it allows.
BAD_TARGET = "{program}：{target} 不是 模块:名称 的形式"
NO_MODULE = "{program}：找不到模块 {module}"
NO_OBJECT = "{program}：模块 {module} 中没有 {name}"
NO_UVICORN = "{program}：没有安装 uvicorn，无法提供 ASGI 应用的服务。"
NO_FRAMEWORK = "{program}：没有安装 {framework}，无法运行本应用。"
NOT_BLOCKS = "{program}：要运行的对象是 {kind}，不是 Gradio 的 Blocks（gr.Blocks、gr.Interface 或 gr.ChatInterface）。"
OLD_STREAMLIT = "{program}：Streamlit {version} 太旧，没有 st.App；请安装 1.68 或更新的版本。"
STREAMLIT_UNSET = "{program}：Streamlit {version} 没有接受这些设置：{names}"
NO_SCRIPT = "{program}：找不到 Streamlit 脚本 {script}"
NICEGUI_UNSET = "{program}：NiceGUI {version} 没有接受这些设置：{names}"
BAD_ALLOWED_ORIGIN = ("{program}：允许的来源 {origin} 有误：只能是完整的来源，"
                      "如 http://example.com:8080，不能用 * 或 null")

# The port.
CANNOT_SERVE = "{program}：无法在 {host}:{port} 提供服务：{reason}"
PORT_TAKEN = "{program}：{host} 的端口 {port} 已被占用，请关闭占用它的程序后重新启动。"
OTHER_FOLDER = "{program}：端口 {port} 已被另一个文件夹中的本程序占用（{folder}），请先关闭它，再重新启动。"
ALREADY_OPENED = "{program}：本程序已在运行，已在浏览器中打开 {url}"
ALREADY_RUNNING = "{program}：本程序已在运行，请在浏览器中打开 {url}"

# The service.
STARTED = "{program}：服务已启动 {url}"
STOPPED = "{program}：服务已停止。"
SERVER_ENDED = "{program}：服务意外停止。"
MIGRATING = "{program}：正在更新数据库（Django 迁移），请稍候…"

# The answers of the door, in the body of a 403.
FORBIDDEN_HOST = "只接受发往本服务地址的请求。"
FORBIDDEN_ORIGIN = "不接受其他网站经浏览器发来的请求。"
MALFORMED_REQUEST = "请求的标头格式有误，无法读取。"
