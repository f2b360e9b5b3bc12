"""Builds a portable program folder around launcher.exe: the launcher, the
Windows embeddable Python distribution as runtime\\, the application package
as app\\ and its dependencies, plus a reproducible zip of the folder."""
