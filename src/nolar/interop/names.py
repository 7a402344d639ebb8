"""Node names as torch module names and back (no torch needed): torch refuses a '.' in a
module's name, and a plain substitution would give `fc.1` and `fc_1` one module.

A name of letters, digits and '_' only is `n_` and the name, as it always was; any other is
`e_` and the name with '_' doubled and every other character but a letter or digit written
`_<hex code>_` (`fc.1` -> `e_fc_2e_1`). Each module name belongs to one node name."""

from __future__ import annotations

import re

__all__ = ["module_name", "node_name"]


def module_name(node: str) -> str:
    """The torch module name of the node `node`."""
    if re.fullmatch(r"\w+", node):
        return "n_" + node
    return "e_" + "".join("__" if c == "_" else c if c.isalnum() else f"_{ord(c):x}_" for c in node)


def node_name(module: str) -> str:
    """The node whose torch module is named `module` (the inverse of `module_name`)."""
    if module.startswith("n_"):
        return module[2:]
    if not module.startswith("e_"):
        raise ValueError(f"{module!r} is no module name of a node")
    text, out, k = module[2:], [], 0
    while k < len(text):
        if text[k] != "_":
            out.append(text[k])
            k += 1
        elif text[k + 1 : k + 2] == "_":
            out.append("_")
            k += 2
        else:
            end = text.find("_", k + 1)
            code = text[k + 1 : end] if end > 0 else ""
            if not re.fullmatch(r"[0-9a-f]+", code) or int(code, 16) > 0x10FFFF:
                raise ValueError(f"{module!r} is no module name of a node")
            out.append(chr(int(code, 16)))
            k = end + 1
    return "".join(out)
