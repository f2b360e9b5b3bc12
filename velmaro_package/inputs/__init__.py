"""The inputs of a run, checked and opened before anything is written.

Takes: the options as the app's plan settles them (`options.Options`, made
by the command line in `cli`): `--python`, `--out`, `--name`, `--launcher`,
the dependency files and the signing options.
Gives: `options.Inputs`, read by `options.read`: the embeddable
distribution opened (`distribution`, with what is read of Windows
executables in `pe`), the `launcher.exe` that goes in (`launcher_exe`), the
signer, the zip's date, and OUT's targets, checked against where each input
lies (`places`) and against the names Windows can hold (`names`)."""
