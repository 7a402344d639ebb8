"""Command line: `nolar demo`."""

from __future__ import annotations

import argparse
import sys


def _demo(args: argparse.Namespace) -> int:
    from nolar import examples
    from nolar.backend.cpu import graphops

    graph = examples.spiking_mlp()
    order, predecessors, is_dag = graphops.build_execution_context(graph)
    print("Example network: spiking_mlp")
    print(f"  acyclic: {is_dag}")
    print(f"  execution order: {' -> '.join(order)}")
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="nolar", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="run the built-in example networks")
    demo.set_defaults(func=_demo)
    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except Exception as exc:  # one line on stderr, no traceback
        print(f"nolar: error: {exc}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
