"""What `--app` is and what is served.

Takes: the options, with `--app`, its `pyproject.toml` (read by `project`)
and the serving options (`--wsgi`, `--asgi`, `--gradio`, `--streamlit`,
`--nicegui`, `--include`, `--allow-origin`).
Gives: from `plan.of`, the one place that reads what `--app` is, the options
as the project's table settles them and the one `plan.Plan`: what ships and
under which name, what is served, how and by which framework; the notes it
gives on the way. Later stages read the plan. `definitions` reads a
module's source for the names it defines."""
