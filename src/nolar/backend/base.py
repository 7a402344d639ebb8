"""The base class every backend derives from."""

from __future__ import annotations

from typing import Any


class BackendBase:
    """A backend: validates, compiles and (where it can) runs NOLAR IR graphs.

    `cyclic_config` may be set to a mapping; the CPU simulator reads its "max_iterations".
    """

    name: str = "base"
    cyclic_config: dict[str, Any] | None = None

    def validate(self, graph: Any) -> Any:
        raise NotImplementedError(f"{type(self).__name__} does not validate graphs")

    def compile(self, graph: Any, config: Any = None) -> Any:
        raise NotImplementedError(f"{type(self).__name__} does not compile graphs")

    def get_capabilities(self) -> Any:
        raise NotImplementedError(f"{type(self).__name__} does not report capabilities")

    def get_constraints(self) -> Any:
        raise NotImplementedError(f"{type(self).__name__} does not report constraints")

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.name!r}>"
