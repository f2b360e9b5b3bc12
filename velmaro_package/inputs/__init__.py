"""The inputs of a run.

Takes: the command line's options (`--python`, `--app`, `--out`, `--name`,
`--launcher`, the signing options).
Gives: the embeddable distribution opened (`distribution`), the
`launcher.exe` that goes in (`launcher_exe`), what is read of Windows
executables (`pe`), the names Windows can hold (`names`) and whether an input
lies where the command writes (`places`)."""
