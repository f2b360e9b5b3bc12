#!/usr/bin/env python3
"""Fast tests of the app's plan on its own, in this process: how --app
ships (plan.make). Each refusal is told apart by the message it is made
from.
"""
import unittest

import fixtures
from fixtures import ScratchTest
from velmaro_package.app import plan


class WebAppPlan(ScratchTest):
    def app(self, name, *files):
        """A package of these files; each module binds the names that the
        cases serve, as the plan judges them from the source."""
        folder = self.scratch / name
        folder.mkdir(parents=True)
        for file in files:
            (folder / file).parent.mkdir(parents=True, exist_ok=True)
            (folder / file).write_text("app = demo = None\n" if file.endswith(".py") else "")
        return folder

    def test_plans(self):
        service = self.app("src/myservice", "__init__.py", "__main__.py", "web.py", "api/__init__.py")
        own = self.app("named/app", "__init__.py", "__main__.py", "web.py")
        spaced = self.app("my app", "__init__.py", "__main__.py")
        cases = [
            # what, app, --wsgi, --asgi, --allow-origin, the plan
            ("its own __main__, under its own name", service, None, None, (), plan.Plan("myservice")),
            ("a package named app, as it is", own, None, None, (), plan.Plan("app")),
            ("a folder no import can name ships as app", spaced, None, None, (), plan.Plan("app")),
            ("--wsgi, a module file", service, "myservice.web:app", None, (),
             plan.Plan("myservice", plan.WSGI, "myservice.web:app")),
            ("--asgi, a package's __init__", service, None, "myservice.api:app", (),
             plan.Plan("myservice", plan.ASGI, "myservice.api:app")),
            ("--asgi, the package itself", service, None, "myservice:app", (),
             plan.Plan("myservice", plan.ASGI, "myservice:app")),
            ("an origin allowed", service, "myservice.web:app", None, ("https://Example.com:443",),
             plan.Plan("myservice", plan.WSGI, "myservice.web:app", ("https://example.com",))),
        ]
        for what, app, wsgi, asgi, origins, expected in cases:
            with self.subTest(what):
                self.assertEqual(plan.make(app, wsgi, asgi, origins), expected)

    def test_refusals(self):
        service = self.app("src/myservice", "__init__.py", "web.py")
        with_main = self.app("src/withmain", "__init__.py", "__main__.py", "web.py")
        own = self.app("named/app", "__init__.py", "__main__.py", "web.py")
        dashed = self.app("my-service", "__init__.py", "web.py")
        taken = self.app("runtime", "__init__.py", "web.py")
        standard = self.app("email", "__init__.py", "web.py")
        cases = [
            # what, app, --wsgi, --asgi, --allow-origin, the message
            ("both options", service, "myservice.web:app", "myservice.web:app", (), "WSGI_AND_ASGI"),
            ("neither, and no __main__", service, None, None, (), "NO_APP_MAIN"),
            ("an app named app with its own __main__, and an option", own, "app.web:app", None, (),
             "APP_MAIN_WITH_OPTION"),
            ("no NAME", service, "myservice.web", None, (), "BAD_TARGET"),
            ("a MODULE no import can name", service, "myservice.2web:app", None, (), "BAD_TARGET"),
            ("a MODULE not in the package", service, "myservice.missing:app", None, (), "TARGET_NOT_IN_APP"),
            ("a MODULE of another package", service, "other.web:app", None, (), "TARGET_NOT_IN_APP"),
            ("a package no import can name", dashed, "my-service.web:app", None, (), "APP_NOT_IDENTIFIER"),
            ("a name the program folder holds", taken, "runtime.web:app", None, (), "APP_NAME_TAKEN"),
            ("a module of the standard library", standard, "email.web:app", None, (), "APP_NAME_STANDARD"),
            ("an origin without serving", with_main, None, None, ("https://example.com",),
             "ORIGIN_WITHOUT_SERVING"),
            ("any origin", service, "myservice.web:app", None, ("*",), "BAD_ORIGIN"),
        ]
        for what, app, wsgi, asgi, origins, expected in cases:
            with self.subTest(what):
                self.assertRefused(expected, plan.make, app, wsgi, asgi, origins)

    def test_frameworks(self):
        service = self.app("src/myservice", "__init__.py", "ui.py", "pages/dash.py", "notes.txt")
        taken = self.app("runtime", "__init__.py", "dash.py")
        outside = self.scratch / "src" / "outside.py"
        outside.write_text("")
        cases = [
            # what, app, the options, the plan or the message
            ("--gradio", service, {"gradio": "myservice.ui:demo"},
             plan.Plan("myservice", plan.GRADIO, "myservice.ui:demo")),
            ("--streamlit, a path in the app", service, {"streamlit": "pages/dash.py"},
             plan.Plan("myservice", plan.STREAMLIT, "myservice/pages/dash.py")),
            ("--streamlit, a path from here into the app", service, {"streamlit": str(service / "ui.py")},
             plan.Plan("myservice", plan.STREAMLIT, "myservice/ui.py")),
            ("--wsgi and --gradio", service, {"wsgi": "myservice.ui:app", "gradio": "myservice.ui:demo"},
             "SERVING_TWICE"),
            ("--gradio, a module not in the package", service, {"gradio": "myservice.missing:demo"},
             "TARGET_NOT_IN_APP"),
            ("--streamlit, a script outside the app", service, {"streamlit": str(outside)}, "STREAMLIT_NOT_IN_APP"),
            ("--streamlit, out of the app by ..", service, {"streamlit": "../outside.py"}, "STREAMLIT_NOT_IN_APP"),
            ("--streamlit, no .py file", service, {"streamlit": "notes.txt"}, "STREAMLIT_NOT_IN_APP"),
            ("--streamlit, a name the program folder holds", taken, {"streamlit": "dash.py"}, "APP_NAME_TAKEN"),
        ]
        for what, app, options, expected in cases:
            with self.subTest(what):
                arguments = dict({"wsgi": None, "asgi": None}, **options)
                if isinstance(expected, str):
                    self.assertRefused(expected, lambda: plan.make(app, **arguments))
                else:
                    self.assertEqual(plan.make(app, **arguments), expected)


if __name__ == "__main__":
    unittest.main(argv=fixtures.options(), verbosity=2)
