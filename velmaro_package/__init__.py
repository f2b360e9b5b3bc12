"""Builds a portable program folder around launcher.exe: the launcher, the
Windows embeddable Python distribution as runtime\\, the application package
as app\\ and its dependencies, plus a reproducible zip of the folder."""

# The one place of the version: the wheel's metadata reads it from here.
__version__ = "0.1.0"
