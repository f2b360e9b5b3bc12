"""The dependencies.

Takes: the distribution and the requirements (a requirements file, a
`--wheels` folder, a lock, or the project's own wheel).
Gives: them installed for the distribution's Windows interpreter into the
folder's `runtime/Lib/site-packages`: resolved and installed with uv from the
package index (`index`), or with pip from a `--wheels` folder
(`wheelhouse`, `target_pip`); which wheels fit (`wheel_fit`), what a
requirements file says of where packages are found (`requirement_files`),
source-only dependencies (`sdists`), a project's own wheel
(`project_wheel`), and what the installer leaves made fit to ship
(`installed`). `wheels_command` is the `wheels` command."""
