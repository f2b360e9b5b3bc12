"""Who holds the port: the answer the service gives at PATH, and what a
second start reads from it."""
import json
from typing import Optional

# Where the service says who it is. RFC 8615 keeps /.well-known/ for names
# registered there, so no route of an application lies below it; the library
# answers it before the application sees the request.
PATH = "/.well-known/velmaro-identity"


def answer(name: str, folder: str) -> bytes:
    """The identity, JSON: the application and its program folder."""
    return json.dumps({"app": name, "folder": folder}, ensure_ascii=False).encode("utf-8")


def folder_of(body: bytes, name: str) -> Optional[str]:
    """The program folder that an identity answer names, when it is the
    answer of the application `name`; None for anything else (another name,
    no JSON, no folder, a folder no system could have)."""
    try:
        found = json.loads(body.decode("utf-8"))
    except (ValueError, RecursionError):
        return None
    if not isinstance(found, dict) or found.get("app") != name:
        return None
    folder = found.get("folder")
    if not isinstance(folder, str) or not folder or "\0" in folder:
        return None
    try:
        folder.encode("utf-8")
    except UnicodeEncodeError:
        return None  # a lone surrogate: no folder has such a name
    return folder
