"""Runs the demo application: python -m app --host H --port P --input I
--output O --data D [--open-browser]."""
import velmaro_serve

from app import APP_NAME

# The page needs no more than the standard library's server; leave out
# `server` to serve with waitress wherever it is installed.
velmaro_serve.serve("app.page:application", name=APP_NAME, server="standard")
