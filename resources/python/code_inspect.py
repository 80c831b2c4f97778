"""Syntax check and import scan of a Python source for the python_repl tool.

Usage: python3 code_inspect.py <source file>

Prints one JSON object on standard output:
  {"ok": true, "imports": [...]}  the top-level modules imported by the code's top-level statements
                                  (relative imports and the standard library left out), in order;
  {"ok": false, "message": ..., "lineno": n or null}  when the code does not parse.
"""

import ast
import json
import sys


def top_level_imports(tree):
    stdlib = set(getattr(sys, "stdlib_module_names", ())) | set(sys.builtin_module_names)
    seen = []
    for node in tree.body:
        names = []
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names = [node.module]
        for name in names:
            root = name.split(".")[0]
            if root and root not in stdlib and root not in seen:
                seen.append(root)
    return seen


def main():
    with open(sys.argv[1], "rb") as handle:
        source = handle.read().decode("utf-8", errors="replace")
    try:
        tree = ast.parse(source)
    except SyntaxError as error:
        print(json.dumps({"ok": False, "message": error.msg, "lineno": error.lineno}, ensure_ascii=False))
        return
    except ValueError as error:  # e.g. a NUL byte in the source
        print(json.dumps({"ok": False, "message": str(error), "lineno": None}, ensure_ascii=False))
        return
    print(json.dumps({"ok": True, "imports": top_level_imports(tree)}, ensure_ascii=False))


if __name__ == "__main__":
    main()
