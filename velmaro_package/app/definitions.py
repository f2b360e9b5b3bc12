"""Whether a module's source defines a name at its top level, judged with
ast from the file alone, without importing the app; and what else its
source tells about it unrun: the keywords its calls of a method are given,
the parameters a function takes.

A name counts when a statement at the module's top level binds it: an
assignment of any form, def, class, import, a for or with target, a walrus,
or a star import (which may bring any name, so it counts for all). Statements
under if, try, with, for and while at the top level count too, as they run
at import; what a function or class body binds does not, unless the
function declares the name global (it may be called at import).
"""
import ast
from pathlib import Path
from typing import Iterator, List, Optional, Tuple

from velmaro_package import messages

_BLOCKS: Tuple[type, ...] = (ast.If, ast.Try, ast.With, ast.AsyncWith, ast.For, ast.AsyncFor, ast.While)
if hasattr(ast, "TryStar"):
    _BLOCKS += (ast.TryStar,)
if hasattr(ast, "Match"):
    _BLOCKS += (ast.Match,)


class UnreadableError(Exception):
    """The source cannot be read or parsed; the reason is its message."""


def _targets(node: ast.AST) -> Iterator[str]:
    """The names an assignment's target binds."""
    if isinstance(node, ast.Name):
        yield node.id
    elif isinstance(node, (ast.Tuple, ast.List)):
        for element in node.elts:
            yield from _targets(element)
    elif isinstance(node, ast.Starred):
        yield from _targets(node.value)


def _walrus(node: ast.AST) -> Iterator[str]:
    """Names bound by := in an expression, outside any function or lambda."""
    if isinstance(node, (ast.Lambda, ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        return
    if isinstance(node, ast.NamedExpr):
        yield from _targets(node.target)
    for child in ast.iter_child_nodes(node):
        yield from _walrus(child)


def _bound(statements: list) -> Iterator[str]:
    """The names the statements bind at the level they run at; "*" for a
    star import."""
    for statement in statements:
        if isinstance(statement, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            yield statement.name
            # A function may declare a module's name global and bind it when called.
            for node in ast.walk(statement):
                if isinstance(node, ast.Global):
                    yield from node.names
            continue
        if isinstance(statement, ast.Assign):
            for target in statement.targets:
                yield from _targets(target)
        elif isinstance(statement, (ast.AnnAssign, ast.AugAssign)) and getattr(statement, "value", None) is not None:
            yield from _targets(statement.target)
        elif isinstance(statement, (ast.Import, ast.ImportFrom)):
            for alias in statement.names:
                yield alias.asname or alias.name.split(".")[0]
        elif isinstance(statement, (ast.For, ast.AsyncFor)):
            yield from _targets(statement.target)
        elif isinstance(statement, (ast.With, ast.AsyncWith)):
            for item in statement.items:
                if item.optional_vars is not None:
                    yield from _targets(item.optional_vars)
        yield from _walrus(statement)
        if isinstance(statement, _BLOCKS):
            for field in ("body", "orelse", "finalbody"):
                yield from _bound(getattr(statement, field, []) or [])
            for handler in getattr(statement, "handlers", []):
                if handler.name:
                    yield handler.name
                yield from _bound(handler.body)
            for case in getattr(statement, "cases", []):
                yield from _bound(case.body)


def defines(source: Path, name: str) -> bool:
    """Whether the module in `source` binds `name` at its top level (a
    dotted NAME: its first part). Raises UnreadableError."""
    try:
        tree = ast.parse(source.read_bytes(), filename=str(source))
    except OSError as error:
        raise UnreadableError(error.strerror or str(error)) from None
    except (SyntaxError, ValueError) as error:
        line = getattr(error, "lineno", None)
        reason = getattr(error, "msg", None) or str(error)
        raise UnreadableError(messages.SOURCE_LINE.format(line=line, reason=reason) if line else reason) from None
    first = name.split(".")[0]
    return any(bound in (first, "*") for bound in _bound(tree.body))


def defined_inside(source: Path, name: str) -> Optional[str]:
    """The function or class (outermost) whose body binds the name, for the
    refusal's words; None when none does or the file cannot be parsed."""
    try:
        tree = ast.parse(source.read_bytes())
    except (OSError, SyntaxError, ValueError):
        return None
    first = name.split(".")[0]
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and node is not tree:
            inner = [child for child in ast.walk(node) if child is not node]
            for child in inner:
                if isinstance(child, ast.Name) and isinstance(child.ctx, ast.Store) and child.id == first:
                    return node.name
                if isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and child.name == first:
                    return node.name
    return None


def _tree(source: Path) -> Optional[ast.Module]:
    try:
        return ast.parse(source.read_bytes(), filename=str(source))
    except (OSError, SyntaxError, ValueError):
        return None


def method_keywords(source: Path, method: str) -> List[str]:
    """The keywords that the calls of `method` (as in demo.launch(...)) are
    given anywhere in the source, each once, in order; none when it cannot
    be parsed."""
    tree = _tree(source)
    found: List[str] = []
    for node in ast.walk(tree) if tree is not None else ():
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == method:
            found += [keyword.arg for keyword in node.keywords if keyword.arg and keyword.arg not in found]
    return found


def parameters(source: Path, function: str) -> Optional[List[str]]:
    """The names of the parameters of the top-level function in the
    source, or None when it has none of that name."""
    tree = _tree(source)
    for node in tree.body if tree is not None else ():
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and node.name == function:
            arguments = node.args
            return [argument.arg for argument in (*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs)]
    return None
