"""The dependencies.

Takes: the folder laid out, the distribution, and the requirements (a
requirements file, a `--wheels` folder, a lock, or the project's own wheel,
built by `project_wheel`).
Gives: from `install.install`, them installed for the distribution's Windows
interpreter into the folder's `runtime/Lib/site-packages`, and the set
resolved for `--lock`: resolved and installed with uv, from the package
index or from a `--wheels` folder alone (`uv`, with what is built from
source in `sdists`); which wheels fit (`wheel_fit`), what a requirements file
says of where packages are found (`requirement_files`) and what the
installer leaves made fit to ship (`installed`). `wheels_command` is the
`wheels` command."""
