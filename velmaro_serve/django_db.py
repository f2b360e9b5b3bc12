"""A Django project's database brought up to date before it is served: its
migrations run at every start, with one line on the console while they run,
and without a word when none is pending (as at a second start)."""
import os
import sys

from velmaro_serve import messages
from velmaro_serve.contract import say
from velmaro_serve.messages import PROGRAM


def is_django_project() -> bool:
    """Whether the application loaded is a Django project: Django is set up
    with the settings that its wsgi.py or asgi.py named."""
    if "django" not in sys.modules or not os.environ.get("DJANGO_SETTINGS_MODULE"):
        return False
    from django.apps import apps  # type: ignore[import-not-found]

    return apps.ready


def migrate() -> None:
    """Runs the project's migrations on its default database, as
    `manage.py migrate` does; says so while they run, when any is pending."""
    from django.core.management import call_command  # type: ignore[import-not-found]
    from django.db import DEFAULT_DB_ALIAS, connections  # type: ignore[import-not-found]
    from django.db.migrations.executor import MigrationExecutor  # type: ignore[import-not-found]

    executor = MigrationExecutor(connections[DEFAULT_DB_ALIAS])
    pending = executor.migration_plan(executor.loader.graph.leaf_nodes())
    if pending:
        say(messages.MIGRATING.format(program=PROGRAM))
        call_command("migrate", interactive=False, verbosity=0)
    # The requests have connections of their own, in the server's threads.
    connections.close_all()
