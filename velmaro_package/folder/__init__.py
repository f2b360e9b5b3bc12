"""The program folder.

Takes: the plan of the app, the distribution and the `launcher.exe` found.
Gives: the folder laid out in the run's temporary folder inside OUT
(`staging`): `launcher.exe`, the unpacked runtime, the app copied
(`app_copy`), Django's static files (`django_static`), the `._pth` file
(`pth`), byte code (`precompile`, `syntax`), `launcher.exe` signed
(`sign`), and checked for paths of the packaging machine (`leaks`)."""
