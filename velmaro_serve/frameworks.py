"""Gradio Blocks and Streamlit scripts as ASGI applications that the
library serves under the launcher's contract, as their authors wrote them:
offline, with nothing written outside the program folder, and with no
server, browser or tunnel of their own."""
import inspect
import os
import sys
from typing import Any, Callable, Dict, Optional, Tuple

from velmaro_serve import messages
from velmaro_serve.messages import PROGRAM

GRADIO = "gradio"
STREAMLIT = "streamlit"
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
# Streamlit's options, set as `streamlit run` sets those given on its
# command line, over any config.toml: headless (it opens no browser), no
# usage statistics, no file watcher, and never development mode (which it
# turns on where its package does not lie in a site-packages folder).
STREAMLIT_OPTIONS = {
    "server.headless": True,
    "browser.gatherUsageStats": False,
    "server.fileWatcherType": "none",
    "server.runOnSave": False,
    "global.developmentMode": False,
}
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
        os.environ.update(GRADIO_ENVIRONMENT)
        os.environ["GRADIO_TEMP_DIR"] = os.path.join(data, "gradio")
        try:
            import gradio
        except ImportError:
            raise NotServableError(messages.NO_FRAMEWORK.format(program=PROGRAM, framework="gradio")) from None
        silence_gradio()
        launches = GradioLaunches(url)
        launches.install(gradio)
        return launches
    return None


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

