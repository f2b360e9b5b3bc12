"""Gradio Blocks, Streamlit scripts and NiceGUI modules as ASGI
applications that the library serves under the launcher's contract, as
their authors wrote them: offline, with nothing written in the program
folder outside its data folder, and with no server, browser or tunnel of
their own."""
import functools
import importlib.util
import inspect
import os
import runpy
import sys
from pathlib import Path
from typing import Any, Callable, Dict, Optional, Tuple

from velmaro_serve import messages
from velmaro_serve.messages import PROGRAM

GRADIO = "gradio"
STREAMLIT = "streamlit"
NICEGUI = "nicegui"
# Set before either framework is imported: no usage statistics, no calls
# home, no tunnel, no server-side rendering (which needs Node), uploads and
# temporary files under the data folder (filled in at the start).
GRADIO_ENVIRONMENT = {
    "GRADIO_ANALYTICS_ENABLED": "False",
    "GRADIO_SHARE": "False",
    "GRADIO_SSR_MODE": "False",
    "HF_HUB_OFFLINE": "1",
    "HF_HUB_DISABLE_TELEMETRY": "1",
}
# Gradio's own folder, `.gradio` in the current folder, is GRADIO_FOLDER in
# the data folder: its flagged samples, its cached examples and (through
# GRADIO_TEMP_DIR) its uploads and temporary files.
GRADIO_FOLDER = "gradio"
GRADIO_OWN = ".gradio"
# The flagging callbacks of gradio.flagging that write to a folder of the
# machine, whose setup() is given it.
GRADIO_LOGGERS = ("SimpleCSVLogger", "ClassicCSVLogger", "CSVLogger", "ChatCSVLogger")
# Streamlit's options, set as `streamlit run` sets those given on its
# command line, over any config.toml: headless (it opens no browser), no
# usage statistics, no file watcher, never development mode (which it
# turns on where its package does not lie in a site-packages folder), and
# the toolbar of one who uses the app, not of its developer (no "Deploy").
STREAMLIT_OPTIONS = {
    "server.headless": True,
    "browser.gatherUsageStats": False,
    "server.fileWatcherType": "none",
    "server.runOnSave": False,
    "global.developmentMode": False,
    "client.toolbarMode": "viewer",
}
# NiceGUI's storage (its `.nicegui` folder in the current folder), in the
# data folder.
NICEGUI_FOLDER = "nicegui"
# What NiceGUI's ui.run() may ask that ui.run_with() takes too but the
# contract decides: a tunnel, and the welcome lines in the console. The
# rest of ui.run_with's arguments are kept; what only ui.run() takes (host,
# port, show, reload, native, uvicorn's options) is ignored.
_NICEGUI_CONTRACT = ("on_air", "show_welcome_message", "mount_path")
# What Gradio's launch() may ask that the contract decides: where it serves,
# whether a tunnel, a browser or a blocking loop; these are ignored, quietly
# (the packaging command names them to the packager). The rest is kept
# where mounting takes it.
GRADIO_CONTRACT = ("server_name", "server_port", "share", "inbrowser", "prevent_thread_lock", "inline", "debug",
                    "ssl_keyfile", "ssl_certfile", "ssl_keyfile_password", "ssr_mode", "node_server_name",
                    "node_port", "share_server_address", "share_server_protocol", "share_server_tls_certificate",
                    "num_workers", "quiet", "strict_cors")


# What of gradio.analytics calls home: the version check that Blocks()
# starts where its author asked for analytics, and the request that every
# other analytics call makes.
_GRADIO_CALLS_HOME = ("version_check", "_do_analytics_request")


class NotServableError(LookupError):
    """The target is not what its interface serves; args[0] is the line."""


class GradioLaunches:
    """Stands in for gradio.Blocks.launch while the author's module is
    imported and afterwards: a launch() there, guarded or not, starts no
    server; what it asked is remembered for each Blocks."""

    def __init__(self, url: str) -> None:
        self.url = url
        self.asked: Dict[int, Dict[str, Any]] = {}

    def launch(self, blocks: Any, *args: Any, **kwargs: Any) -> Tuple[None, str, None]:
        self.asked[id(blocks)] = kwargs
        # What launch() returns: the app, the local address, the share link.
        return None, self.url, None

    def install(self, gradio: Any) -> None:
        launches = self

        def launch(blocks: Any, *args: Any, **kwargs: Any) -> Tuple[None, str, None]:
            return launches.launch(blocks, *args, **kwargs)

        gradio.Blocks.launch = launch
        if gradio.Blocks.launch is not launch:  # a class that refuses the stand-in
            raise RuntimeError("gradio.Blocks.launch could not be replaced")


def silence_gradio() -> None:
    """Stops what Gradio would send home while a Blocks is made, before the
    author's module makes one: its check for a newer version, which it starts
    wherever the author wrote analytics_enabled=True, environment or not,
    and every analytics request. Raises RuntimeError where that did not take
    effect."""
    from gradio import analytics

    def nothing(*args: Any, **kwargs: Any) -> None:
        return None

    for name in _GRADIO_CALLS_HOME:
        setattr(analytics, name, nothing)
    if analytics.analytics_enabled() or any(getattr(analytics, name) is not nothing for name in _GRADIO_CALLS_HOME):
        raise RuntimeError("gradio's analytics could not be stopped")


def prepare(interface: str, data: str, url: str) -> Optional[GradioLaunches]:
    """For Gradio, sets its environment before the application is imported,
    and stands in for Blocks.launch."""
    if interface == GRADIO:
        own = os.path.join(data, GRADIO_FOLDER)
        os.environ.update(GRADIO_ENVIRONMENT)
        os.environ["GRADIO_TEMP_DIR"] = own
        os.environ["GRADIO_EXAMPLES_CACHE"] = os.path.join(own, "cached_examples")
        try:
            import gradio
        except ImportError:
            raise NotServableError(messages.NO_FRAMEWORK.format(program=PROGRAM, framework="gradio")) from None
        silence_gradio()
        launches = GradioLaunches(url)
        launches.install(gradio)
        flag_in(own)
        return launches
    return None


def in_folder(own: str, path: Any) -> Any:
    """A relative path of Gradio's (`.gradio/flagged`, or an author's
    `flagged`) in Gradio's own folder under the data folder; an absolute one
    as it is."""
    if path is None or os.path.isabs(os.fspath(path)):
        return path
    parts = Path(os.fspath(path)).parts
    return os.path.join(own, *(parts[1:] if parts[:1] == (GRADIO_OWN,) else parts))


def flag_in(own: str) -> None:
    """Each flagging callback of Gradio's that writes files is set up in
    Gradio's own folder under the data folder, whatever folder it was given
    relative to the current one: gr.Interface's and gr.ChatInterface's
    default (`.gradio/flagged`) and the author's own."""
    from gradio import flagging

    for name in GRADIO_LOGGERS:
        logger = getattr(flagging, name, None)
        if logger is None or getattr(logger.setup, "_velmaro_flagging", False):
            continue
        logger.setup = _flagging_setup(logger.setup, own)
        if not getattr(logger.setup, "_velmaro_flagging", False):  # a class that refuses the stand-in
            raise RuntimeError(f"gradio.flagging.{name}.setup could not be replaced")


def _flagging_setup(setup: Callable, own: str) -> Callable:
    signature = inspect.signature(setup)

    @functools.wraps(setup)
    def in_data(*args: Any, **kwargs: Any) -> Any:
        bound = signature.bind(*args, **kwargs)
        if "flagging_dir" in bound.arguments:
            bound.arguments["flagging_dir"] = in_folder(own, bound.arguments["flagging_dir"])
        return setup(*bound.args, **bound.kwargs)

    in_data._velmaro_flagging = True  # type: ignore[attr-defined]
    return in_data


def gradio_app(blocks: Any, launches: GradioLaunches) -> Callable:
    """Gradio's own ASGI application for the Blocks, with the launch()
    arguments that make sense here."""
    import fastapi
    import gradio

    if not isinstance(blocks, gradio.Blocks):
        raise NotServableError(messages.NOT_BLOCKS.format(program=PROGRAM, kind=type(blocks).__name__))
    blocks.analytics_enabled = False  # even where the author asked for it
    asked = launches.asked.get(id(blocks), {})
    mountable = set(inspect.signature(gradio.mount_gradio_app).parameters) - {"app", "blocks", "path"}
    kept = {name: value for name, value in asked.items() if name in mountable and name not in GRADIO_CONTRACT}
    return gradio.mount_gradio_app(fastapi.FastAPI(), blocks, path="/", ssr_mode=False, **kept)


def streamlit_app(script: str) -> Callable:
    """Streamlit's own ASGI application for the script."""
    try:
        import streamlit
    except ImportError:
        raise NotServableError(messages.NO_FRAMEWORK.format(program=PROGRAM, framework="streamlit")) from None
    if not hasattr(streamlit, "App"):
        raise NotServableError(messages.OLD_STREAMLIT.format(program=PROGRAM, version=streamlit.__version__))
    if not os.path.isfile(script):
        raise NotServableError(messages.NO_SCRIPT.format(program=PROGRAM, script=script))
    # The script's folder is where its own imports are found, as under
    # `streamlit run`.
    folder = os.path.dirname(os.path.abspath(script))
    if folder not in sys.path:
        sys.path.insert(0, folder)
    app = streamlit.App(script)  # which makes the script's folder the one of its config.toml
    from streamlit import config
    from streamlit.web import bootstrap

    bootstrap.load_config_options({name.replace(".", "_"): value for name, value in STREAMLIT_OPTIONS.items()})
    unset = sorted(name for name, value in STREAMLIT_OPTIONS.items() if config.get_option(name) != value)
    if unset:
        raise NotServableError(messages.STREAMLIT_UNSET.format(program=PROGRAM, version=streamlit.__version__,
                                                          names=", ".join(unset)))
    return app



class NiceguiRuns:
    """Stands in for NiceGUI's ui.run while the author's module is imported
    and afterwards: a ui.run() there, guarded by `if __name__ in
    {"__main__", "__mp_main__"}` or not, starts no server; what its first
    call asked is remembered."""

    def __init__(self) -> None:
        self.asked: Optional[Dict[str, Any]] = None

    def run(self, root: Optional[Callable] = None, **kwargs: Any) -> None:
        if self.asked is None:
            self.asked = dict(kwargs, root=root) if root is not None else dict(kwargs)

    def install(self, ui: Any) -> None:
        runs = self

        def run(*args: Any, **kwargs: Any) -> None:
            runs.run(*args, **kwargs)

        ui.run = run
        if ui.run is not run:  # a module that refuses the stand-in
            raise RuntimeError("nicegui.ui.run could not be replaced")


def prepare_nicegui(data: str) -> NiceguiRuns:
    """Sets NiceGUI's storage folder before NiceGUI is imported, checks that
    it took, and stands in for ui.run."""
    storage = os.path.join(data, NICEGUI_FOLDER)
    os.environ["NICEGUI_STORAGE_PATH"] = storage
    try:
        import nicegui
        from nicegui import ui
    except ImportError:
        raise NotServableError(messages.NO_FRAMEWORK.format(program=PROGRAM, framework="nicegui")) from None
    found = getattr(getattr(nicegui.app, "storage", None), "path", None)
    if found is None or Path(found) != Path(storage).resolve():
        raise NotServableError(messages.NICEGUI_UNSET.format(program=PROGRAM, version=nicegui.__version__,
                                                             names="NICEGUI_STORAGE_PATH"))
    runs = NiceguiRuns()
    runs.install(ui)
    return runs


def run_as_main(name: str) -> Dict[str, Any]:
    """Runs the module as `python FILE` runs its file, as __main__ (so that
    a ui.run() guarded by `if __name__ == "__main__":` is called too), in a
    namespace of its own; its globals. One that is not there is one line."""
    try:
        found = importlib.util.find_spec(name)
    except ModuleNotFoundError as error:
        if error.name is None or not (name + ".").startswith(error.name + "."):
            raise
        found = None
    if found is None:
        raise NotServableError(messages.NO_MODULE.format(program=PROGRAM, module=name))
    return runpy.run_module(name, run_name="__main__")


def nicegui_app(module: str, runs: NiceguiRuns) -> Callable:
    """A FastAPI application with the NiceGUI app that the module makes,
    through NiceGUI's own ui.run_with(), with what its ui.run() asked that
    ui.run_with() takes."""
    import fastapi
    import nicegui
    from nicegui import core, ui

    run_as_main(module)
    asked = dict(runs.asked or {})
    root = asked.pop("root", None)
    # Elements made at the top of the module (NiceGUI's script mode, from
    # 3.0 on): as under ui.run(), each visit runs the module again to make
    # its page.
    script = bool(getattr(core, "script_mode", False))
    if script:
        if core.script_client is not None:
            core.script_client.delete()
        core.script_client, core.script_mode = None, False

        def root() -> None:
            runpy.run_module(module, run_name="__main__")
    takes = set(inspect.signature(ui.run_with).parameters) - {"app"}
    kept = {name: value for name, value in asked.items() if name in takes and name not in _NICEGUI_CONTRACT}
    if root is not None:
        kept["root"] = root
    # No documentation pages of its own: the app's routes are NiceGUI's.
    outer = fastapi.FastAPI(docs_url=None, redoc_url=None, openapi_url=None)
    ui.run_with(outer, show_welcome_message=False, **kept)
    if script:
        core.script_mode = True  # the runs of each visit are known as such
    unset = [name for name, done in (("reload", core.app.config.reload is False),
                                     ("run_with", any(getattr(route, "app", None) is core.app
                                                      for route in outer.routes)),
                                     ("root", root is None or getattr(core, "root", None) is root)) if not done]
    if unset:
        raise NotServableError(messages.NICEGUI_UNSET.format(program=PROGRAM, version=nicegui.__version__,
                                                             names=", ".join(unset)))
    return outer


def nicegui_server(server: Any) -> None:
    """Tells NiceGUI which uvicorn server serves it, as ui.run() does, so
    that the app's own app.shutdown() ends the service."""
    from nicegui import server as nicegui_server_module

    nicegui_server_module.Server.instance = server
    if nicegui_server_module.Server.instance is not server:  # a class that refuses it
        raise RuntimeError("nicegui.server.Server.instance could not be set")
