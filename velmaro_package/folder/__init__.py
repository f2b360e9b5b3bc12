"""The program folder.

Takes: the plan of the app and the inputs.
Gives: the folder, made in the run's temporary folder inside OUT and moved
into place at the end (`staging`). `layout.lay_out` puts in `launcher.exe`,
the unpacked runtime and the app (copied by `app_copy`, or written);
`layout.finish`, once the dependencies are in, adds Django's static files
(`django_static`), the `._pth` file (`pth`) and the byte code (`precompile`,
`syntax`), then signs `launcher.exe` (`sign`) and checks the folder
(`checks`, with the search for paths of the packaging machine in `leaks`),
giving its listing and its files' hashes to the zip."""
