"""Write .pyi stubs for the extension modules from their own runtime signatures.

Run by the build (CMake target `nolar_stubs`): it stages the pure-Python package and the freshly
built modules in a temporary directory, imports each module and renders what
`inspect.signature` reports, so the stubs can never drift from the modules.

    python tools/gen_stubs.py --src src --build BUILD_DIR --out OUT_DIR nolar.backend.cpu.graphops
"""

from __future__ import annotations

import argparse
import dataclasses
import importlib
import inspect
import shutil
import sys
import tempfile
import types
from pathlib import Path

HEADER = """\
# Generated at build time from the module's runtime signatures; do not edit.
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union

import numpy as np

from nolar import ir
"""


def stage(src: Path, build: Path, modules: list[str], dest: Path) -> None:
    shutil.copytree(src / "nolar", dest / "nolar", ignore=shutil.ignore_patterns("*.cpp", "*.so"))
    for name in modules:
        leaf = name.rsplit(".", 1)[-1]
        built = sorted(p for p in build.rglob(f"{leaf}.*.so") if "stage" not in p.parts)
        if not built:
            raise SystemExit(f"gen_stubs: no built module for {name} under {build}")
        target = dest.joinpath(*name.split(".")[:-1])
        shutil.copy2(built[0], target / built[0].name)


def render_signature(name: str, fn: object, indent: str = "") -> str:
    sig = inspect.signature(fn)
    params = []
    for p in sig.parameters.values():
        text = p.name
        if p.annotation is not inspect.Parameter.empty:
            text += f": {p.annotation}"
        if p.default is not inspect.Parameter.empty:
            text += f" = {p.default!r}" if is_literal(p.default) else " = ..."
        params.append(text)
    ret = ""
    if sig.return_annotation is not inspect.Signature.empty:
        ret = f" -> {sig.return_annotation}"
    return f"{indent}def {name}({', '.join(params)}){ret}: ...\n"


def is_literal(value: object) -> bool:
    return value is None or isinstance(value, bool | int | float | str)


def render_class(name: str, cls: type) -> str:
    bases = ", ".join(b.__name__ for b in cls.__bases__ if b is not object)
    lines = [f"class {name}({bases}):\n" if bases else f"class {name}:\n"]
    field_names = set()
    if dataclasses.is_dataclass(cls):
        for f in dataclasses.fields(cls):
            field_names.add(f.name)
            lines.append(f"    {f.name}: {f.type} = ...\n")
    for attr, value in vars(cls).items():
        hidden = attr.startswith("__") and not (attr == "__init__" and not field_names)
        if hidden or attr in field_names:
            continue
        if hasattr(value, "__signature__") or callable(value):
            try:
                lines.append(render_signature(attr, value, "    "))
            except (TypeError, ValueError):
                continue
        elif isinstance(value, property):
            lines.append(f"    @property\n    def {attr}(self) -> Any: ...\n")
        elif is_literal(value):
            lines.append(f"    {attr}: {type(value).__name__}\n")
    if len(lines) == 1:
        lines.append("    ...\n")
    return "".join(lines)


def type_text(cls: type) -> str:
    if cls.__module__ == "builtins":
        return cls.__name__
    if cls.__module__.split(".")[0] == "numpy":
        return f"np.{cls.__name__}"
    return "Any"


def render_module(module: types.ModuleType) -> str:
    out = [HEADER, "\n"]
    for name, value in vars(module).items():
        if name.startswith("__") or isinstance(value, types.ModuleType):
            continue
        home = getattr(value, "__module__", module.__name__)
        if (isinstance(value, type) or callable(value)) and home != module.__name__:
            out.append(f"from {home} import {name} as {name}\n")  # re-exported host name
        elif isinstance(value, type):
            out.append("\n" + render_class(name, value))
        elif hasattr(value, "__signature__"):
            out.append(render_signature(name, value))
        else:
            out.append(f"{name}: {type_text(type(value))}\n")
    return "".join(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--src", type=Path, required=True)
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--out", type=Path, required=True)
    parser.add_argument("modules", nargs="+")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        stage(args.src, args.build, args.modules, Path(tmp))
        sys.path.insert(0, tmp)
        for name in args.modules:
            module = importlib.import_module(name)
            target = args.out.joinpath(*name.split(".")).with_suffix(".pyi")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(render_module(module))


if __name__ == "__main__":
    main()
