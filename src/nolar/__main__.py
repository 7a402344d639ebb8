"""Command line: `nolar demo`."""

from __future__ import annotations

import argparse
import sys


def _demo(args: argparse.Namespace) -> int:
    import numpy as np

    from nolar import examples
    from nolar.backend import registry
    from nolar.backend.cpu.profiler import get_energy_preset

    get_energy_preset(args.preset)  # an unknown name fails before anything runs
    cpu = registry.get_backend("cpu")
    graph = examples.spiking_mlp(100, 100, 10, seed=0)
    rng = np.random.default_rng(0)
    spikes_in = (rng.random(100) < 0.3).astype(np.float32) * 2.0
    steps = args.steps
    print(f"Spiking network 100-100(LIF)-10(LIF), {steps} steps, 30% of inputs driven")
    print("  layers: " + " -> ".join(graph.nodes))
    result = cpu.simulate(graph, {"input": spikes_in}, steps)
    if not result.outputs_valid:
        raise RuntimeError("; ".join(result.errors))
    print(f"  timesteps run: {result.timesteps_run}")
    for name, count in result.spike_counts.items():
        n = graph.nodes[name].v_threshold.shape[0]
        rate = count / max(n * steps, 1)
        print(f"  {name:6} {n:4} neurons  {count:7,} spikes  ({rate:.1%} of neuron-steps)")
    for name, value in result.outputs.items():
        print(f"  {name} (last step): " + " ".join(f"{v:.0f}" for v in value))
    print()
    print(f"Profile of the same run on the {args.preset} energy preset")
    profile = cpu.profile(graph, {"input": spikes_in}, steps, args.preset)
    print(profile.summary())
    return 0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="nolar", description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    demo = sub.add_parser("demo", help="run the built-in example networks")
    demo.add_argument("--steps", type=int, default=300, help="timesteps to simulate (300)")
    demo.add_argument(
        "--preset",
        default="neuromorphic_int8",
        help="energy preset of the profile (neuromorphic_int8)",
    )
    demo.set_defaults(func=_demo)
    args = parser.parse_args(argv)
    try:
        return args.func(args)
    except Exception as exc:  # one line on stderr, no traceback
        message = exc.args[0] if isinstance(exc, KeyError) and exc.args else exc
        print(f"nolar: error: {message}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
