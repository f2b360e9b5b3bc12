"""What `--app` is and what is served.

Takes: the `--app` folder, its `pyproject.toml` (`project`) and the serving
options (`--wsgi`, `--asgi`, `--gradio`, `--streamlit`, `--nicegui`,
`--include`, `--allow-origin`).
Gives: the one plan of the app (`plan.Plan`): what ships, what is served,
how and by which framework; later stages read the plan, not `--app`.
`definitions` reads a module's source for the names it defines."""
