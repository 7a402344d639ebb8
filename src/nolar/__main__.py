"""nolar: simulate, profile and translate NOLAR IR networks.

nolar demo      simulate and profile a spiking network, write an FPGA project for it
nolar presets   the energy presets of the profiler
nolar boards    the FPGA boards, parts and resources the FPGA backend knows
nolar check     what a saved graph would have the simulator or the FPGA flow resolve silently
nolar evaluate  classify a saved data set with a saved graph: accuracy and energy per inference
nolar run       simulate a saved graph or a NIR model for some steps
nolar verify-fpga  hls4ml's C simulation of a model against the CPU's, spike by spike
nolar sweep-precision  fixed-point types against float32, to choose the narrowest that holds

Graph files are those of nolar.graph_file.save_graph (.npz) or NIR models (.nir).
"""

from __future__ import annotations

import argparse
import os
import sys

DEMO_STEPS = 300
DEFAULT_TYPE = "ap_fixed<16,6>"  # as nolar.fixed_point's, without importing numpy at start
READOUTS = ["spikes", "max", "final", "mean"]  # as nolar.sim.evaluation's, likewise
TIME_MAJOR_HELP = "the data's step axis comes first, (T, N, *S), as snnTorch's loops hold it"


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
    result = cpu.simulate(graph, {"input": spikes_in}, steps, step_by_step=bool(args.plot))
    if not result.outputs_valid:
        raise RuntimeError("; ".join(result.errors))
    print(f"  timesteps run: {result.timesteps_run}")
    for name, count in result.spike_counts.items():
        n = graph.nodes[name].v_threshold.shape[0]
        rate = count / max(n * steps, 1)
        print(f"  {name:6} {n:4} neurons  {count:7,} spikes  ({rate:.1%} of neuron-steps)")
    for name, value in result.outputs.items():
        print(f"  {name} (last step): " + " ".join(f"{v:.0f}" for v in value))

    if steps > 0:
        _demo_batch(graph, steps)

    print()
    print(f"Profile of the same run on the {args.preset} energy preset")
    profile = cpu.profile(graph, {"input": spikes_in}, steps, args.preset)
    print(profile.summary())
    print("  (Latency is the host's time to simulate on this CPU, not a time on the target;")
    print("   energies are estimates from operation counts and the preset's coefficients.)")

    print()
    _demo_fpga_project(graph, args.out)

    if args.plot:
        from nolar.plot import plot_run

        path = plot_run(graph, result, args.plot, title=f"spiking_mlp, {steps} steps")
        print(f"\nSpike raster and outputs drawn to {path}")
    return 0


def _demo_fpga_project(graph, out: str) -> None:
    """The spiking network as an hls4ml project; with torch and hls4ml its model.pt (the
    per-step torch model with the LIF layer of nolar.fpga) makes `python build.py` work."""
    from nolar.backend import registry

    try:
        from nolar.fpga import step_model

        model = step_model(graph)
    except ImportError as exc:
        model, missing = None, exc.name
    print("FPGA project for the spiking network (hls4ml, with the LIF layer of nolar.fpga)")
    project = registry.get_backend("fpga").build_bitstream(
        graph,
        output_dir=out,
        project_name="nolar_demo",
        io_type="io_parallel",
        write_to_disk=True,
        pytorch_model=model,
    )
    for path in project["written_files"]:
        print(f"  wrote {path}")
    if model is None:
        print(
            f"  no model.pt: {missing} is not installed here. The checked combination is "
            "Python 3.11 with torch 2.13 (CPU) and hls4ml 1.3, as tools/env_hls4ml.sh sets "
            "it up (docs/fpga.md); run the demo there to build it"
        )
    else:
        print(f"  build it with: cd {out} && python build.py   (g++; --bitstream needs Vivado)")
    print("  check it spike by spike: nolar verify-fpga MODEL (see docs/fpga.md)")


def _demo_batch(graph, steps: int) -> None:
    """A batch with rate-coded input: a new Bernoulli draw every step, on every core."""
    import time

    import numpy as np

    from nolar import simulate_batch

    rng = np.random.default_rng(1)
    rates = rng.uniform(0.0, 0.5, (64, 100))  # each sample its own firing rates
    spikes = rng.random((64, steps, 100)) < rates[:, None, :]  # (batch, steps, inputs)
    start = time.perf_counter()
    batch = simulate_batch(graph, {"input": spikes})
    elapsed = time.perf_counter() - start
    counts = batch.spike_counts["lif2"]  # (64, 10)
    print()
    print(
        f"Batch of {batch.batch_size} samples, rate-coded input (a new Bernoulli draw every "
        f"step), simulate_batch: {elapsed * 1e3:.1f} ms"
    )
    wins = np.bincount(counts.argmax(axis=1), minlength=10)
    print(
        f"  lif2 spikes per sample: mean {counts.sum(axis=1).mean():.1f}; samples in which "
        f"each lif2 neuron fired most (neuron 0..9): {wins}"
    )


def _presets(args: argparse.Namespace) -> int:
    from nolar.backend.cpu.profiler import ENERGY_PRESETS

    header = ("preset", "MAC pJ", "spike pJ", "SRAM read pJ", "SRAM write pJ", "description")
    rows = [
        (
            name,
            f"{p['mac_pj']:g}",
            f"{p['spike_pj']:g}",
            f"{p['sram_read_pj']:g}",
            f"{p['sram_write_pj']:g}",
            p["description"],
        )
        for name, p in ENERGY_PRESETS.items()
    ]
    _table(header, rows)
    return 0


def _boards(args: argparse.Namespace) -> int:
    from nolar.backend.fpga.vexa import VEXA_PARTS, VexaConfig

    header = ("board", "part", "LUTs", "FFs", "BRAM36", "BRAM bytes", "DSP48", "UltraRAM")
    rows = []
    for board, part in VEXA_PARTS.items():
        res = VexaConfig.for_board(board).resources
        keys = ("luts", "ffs", "bram36", "bram_bytes", "dsp48", "ultraram")
        if res:
            rows.append((board, part, *(f"{res[k]:,}" for k in keys)))
        else:
            rows.append((board, part, "resources not known", *[""] * (len(keys) - 1)))
    _table(header, rows)
    return 0


def _load_model(path: str, args: argparse.Namespace):
    """A NIR model (.nir, read as --convention, --dt, --reset and --decay say) or a NOLAR
    graph file."""
    told = {k: getattr(args, k, None) for k in ("dt", "reset", "decay", "convention")}
    told = {k: v for k, v in told.items() if v is not None}
    if path.endswith(".nir"):
        from nolar.interop.nir import from_nir

        return from_nir(path, **told)
    if told:
        options = ", ".join(f"--{k}" for k in told)
        raise ValueError(f"{options}: how a NIR model is read; {path} is a graph file")
    from nolar.graph_file import load_graph

    return load_graph(path)


def _nir_options() -> argparse.ArgumentParser:
    """The options of reading a .nir model, shared by the commands that take one."""
    from nolar.interop.nir_conventions import CONVENTIONS
    from nolar.kinds.lif_update import RESETS

    nir = argparse.ArgumentParser(add_help=False)
    group = nir.add_argument_group("reading a .nir model (docs/nir.md)")
    group.add_argument(
        "--convention",
        choices=sorted(CONVENTIONS),
        help="the framework that wrote it: its dt, reset, decay and input factors",
    )
    group.add_argument(
        "--dt", type=float, help="seconds per step its taus are written in (default 1e-4)"
    )
    group.add_argument("--reset", choices=RESETS, help="how its neurons reset (default leak)")
    group.add_argument(
        "--decay", choices=["euler", "exp"], help="forward Euler or exact decay (default euler)"
    )
    return nir


def _encoding_options() -> argparse.ArgumentParser:
    """--encoding, one vocabulary for the commands that encode samples (nolar.sim.encoding)."""
    from nolar.sim.encoding import ENCODINGS

    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument(
        "--encoding",
        choices=ENCODINGS,
        default="rate",
        help="rate: spikes with p = x in [0, 1] each step; latency: one spike, the brightest "
        "first; delta: a spike where a (N, T, *S) signal rises by 0.1; direct: x as it is "
        "(also spelt constant and none)",
    )
    parser.add_argument("--seed", type=int, default=0, help="seed of the rate coding (0)")
    return parser


def _chain_sample_options() -> argparse.ArgumentParser:
    """What verify-fpga and sweep-precision run a chain on."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--steps", type=int, default=50, help="steps per sample (50)")
    parser.add_argument(
        "--data",
        metavar="DATA.npz",
        help="x (samples: (N, *S), or (N, T, *S) with --encoding direct) or an array by "
        "Input name, and optionally y (labels); default: random spikes",
    )
    parser.add_argument(
        "--samples", type=int, default=16, help="samples to run, the first of --data (16)"
    )
    parser.add_argument("--time-major", action="store_true", help=TIME_MAJOR_HELP)
    return parser


def _read_data_file(path: str, graph, limit: int | None = None):
    """The samples of a data file, by Input name, and its labels (None without): arrays named
    after the graph's Inputs, or `x` for its only Input; `y` holds the labels."""
    import numpy as np

    from nolar import kinds

    inputs = kinds.nodes_of(graph, "input")
    with open(path, "rb") as f:  # numpy would suggest unpickling anything else
        magic = f.read(6)
    if magic[:4] != b"PK\x03\x04" and magic != b"\x93NUMPY":
        raise ValueError(f"{path}: not a .npz data file (np.savez writes one)")
    try:
        data = np.load(path, allow_pickle=False)
    except (OSError, ValueError) as exc:
        raise ValueError(f"{path}: not a .npz data file ({exc})") from None
    if not hasattr(data, "files"):
        raise ValueError(f"{path}: a single array; a data file is a .npz of named arrays")
    with data:
        names = [n for n in data.files if n in inputs]
        if not names and "x" in data.files and len(inputs) == 1:
            samples = {inputs[0]: data["x"][:limit]}
        elif names:
            samples = {n: data[n][:limit] for n in names}
        else:
            raise ValueError(
                f"{path} holds {data.files}: give the samples as 'x' or by Input name "
                f"({', '.join(inputs)}), the labels as 'y'"
            )
        labels = data["y"][:limit] if "y" in data.files else None
    return samples, labels


def _run(args: argparse.Namespace) -> int:
    import numpy as np

    from nolar import kinds, simulate_batch
    from nolar.sim.batch import compile_graph, whole_number
    from nolar.sim.checks import declared_shape

    steps = whole_number("--steps", args.steps, 0)
    graph = _load_model(args.model, args)
    inputs = {name: graph.nodes[name] for name in kinds.nodes_of(graph, "input")}
    lifs = kinds.neurons(graph)
    # Records every step are for the picture only: without --plot a run of any length costs
    # memory for its state, not for its steps.
    record = (*lifs, *(f"{name}.v" for name in lifs), *inputs) if args.plot else ()
    if args.input:
        values = {k: v[None] for k, v in _read_data_file(args.input, graph)[0].items()}
        shapes = {
            name: declared_shape(node) or values[name].shape[1:] if name in values else (1,)
            for name, node in inputs.items()
        }
        _refuse_large_records(graph, shapes, record, steps)
        res = simulate_batch(graph, values, steps, record=record)
    else:
        shapes = {}
        for name, node in inputs.items():
            shapes[name] = declared_shape(node)
            if shapes[name] is None:
                raise ValueError(f"Input {name!r} declares no shape: give --input FILE.npz")
        _refuse_large_records(graph, shapes, record, steps)
        compiled = compile_graph(graph, shapes)
        # Spikes drawn by the engine step by step (counter-based, seed 0), never held whole.
        fields = {
            name: {
                "data": np.full((1, int(np.prod(shape))), 0.2, np.float32),
                "per_step": False,
                "boolean": False,
                "rate": True,
                "seed": 0,
                "first_sample": 0,
            }
            for name, shape in shapes.items()
        }
        res = compiled.run(fields, 1, steps, record=record, threads=1)
        print("(no --input: random spikes, 20% of inputs each step, seed 0)")
    print(f"{args.model}: {len(graph.nodes)} nodes, {res.n_steps} steps")
    for name, counts in res.spike_counts.items():
        n = int(np.prod(counts.shape[1:]))  # (1, *layer shape): a (C, H, W) layer too
        print(f"  {name:12} {n:5} neurons  {int(counts.sum()):8,} spikes")
    for name, value in res.outputs.items():
        print(f"  {name} (last step): " + " ".join(f"{v:g}" for v in value.ravel()[:20]))
    if args.plot:
        from nolar.plot import plot_run

        print(f"picture: {plot_run(graph, res, args.plot, title=args.model)}")
    return 0


_PLOT_RECORD_BYTES = 1 << 30


def _refuse_large_records(graph, shapes, record, steps: int) -> None:
    """--plot keeps every recorded value of every step: refused beyond a GiB."""
    if not record:
        return
    import numpy as np

    from nolar.sim.checks import check_and_shapes

    sizes = check_and_shapes(graph, {k: np.zeros(s, np.float32) for k, s in shapes.items()}).shapes
    per_step = sum(int(np.prod(sizes.get(entry.removesuffix(".v")) or (1,))) for entry in record)
    if per_step * steps * 4 > _PLOT_RECORD_BYTES:
        raise ValueError(
            f"--plot over {steps:,} steps would record {per_step * steps * 4:,} "
            "bytes; plot fewer steps"
        )


def _check(args: argparse.Namespace) -> int:

    from nolar.sim.checks import check, describe

    graph = _load_model(args.graph, args)
    inputs = _read_data_file(args.input, graph)[0] if args.input else None
    findings = check(
        graph,
        inputs,
        batch=args.batch,
        fpga=args.fpga,
        part=args.part,
        clock_period=args.clock_period,
        reuse_factor=args.reuse_factor,
    )
    print(describe(findings))
    return 1 if any(f.severity == "error" for f in findings) else 0


def _evaluate(args: argparse.Namespace) -> int:

    from nolar import evaluate

    graph = _load_model(args.graph, args)
    x, y = _read_data_file(args.data, graph)
    ev = evaluate(
        graph,
        x,
        y,
        n_steps=args.steps,
        encoding=args.encoding,
        seed=args.seed,
        readout=args.readout,
        readout_by=args.readout_by,
        time_major=args.time_major,
        batch_size=args.batch_size,
        threads=args.threads,
        energy_preset=args.preset,
        progress=not args.quiet,
    )
    print(ev.summary())
    return 0


def _chain_inputs(args: argparse.Namespace, graph):
    """The samples verify-fpga and sweep-precision run: the first --samples of --data, or
    random spikes; with their labels and encoding."""
    import numpy as np

    from nolar import kinds
    from nolar.sim.checks import declared_shape

    if args.samples < 1:
        raise ValueError(f"--samples must be at least 1, not {args.samples}")
    if args.time_major and not args.data:
        raise ValueError("--time-major says how --data holds its steps: give --data DATA.npz")
    if args.data:
        limit = None if args.time_major else args.samples
        x, labels = _read_data_file(args.data, graph, limit)
        if args.time_major:  # (T, N, *S): the samples are the second axis
            x = {
                name: _batch_major(name, value, graph)[: args.samples] for name, value in x.items()
            }
            labels = None if labels is None else labels[: args.samples]
        n = len(next(iter(x.values())))
        print(f"({n} samples: the first of {args.data}; --samples N for another number)")
        return x, labels, args.encoding
    inputs = kinds.nodes_of(graph, "input")
    shape = declared_shape(graph.nodes[inputs[0]]) if len(inputs) == 1 else None
    if shape is None:
        raise ValueError("the model's Input declares no shape: give --data DATA.npz")
    x = np.random.default_rng(args.seed).random((args.samples, *shape)) * 0.4
    print(
        f"(no --data: {args.samples} samples of random spikes, up to 40% of inputs each "
        f"step, seed {args.seed}; --samples N for another number)"
    )
    return x, None, "rate"


def _batch_major(name: str, value, graph):
    """(T, N, *S) data of the Input `name` as (N, T, *S)."""
    from nolar.sim.checks import declared_shape

    shape = declared_shape(graph.nodes[name])
    if value.ndim != (len(shape) if shape is not None else 1) + 2:
        raise ValueError(
            f"--time-major: the data for {name!r} has shape {value.shape}, no step axis "
            "before the samples' (T, N, *S)"
        )
    return value.swapaxes(0, 1)


def _verify_fpga(args: argparse.Namespace) -> int:
    from nolar.fpga import verify

    graph = _load_model(args.model, args)
    x, labels, encoding = _chain_inputs(args, graph)
    report = verify(
        graph,
        x,
        args.steps,
        precision=args.precision,
        labels=labels,
        encoding=encoding,
        seed=args.seed,
        io_type=args.io_type,
        output_dir=args.out,
    )
    print(report)
    return 0 if report.passed else 1


def _rtl(args: argparse.Namespace) -> int:
    from nolar.fpga import rtl
    from nolar.fpga.verification import steps_of

    graph = _load_model(args.model, args)
    if (args.part is not None or args.board is not None) and not args.implement:
        raise ValueError("--part and --board say where --implement goes: give --implement")
    parallel = {
        "outputs_per_clock": args.outputs_per_clock,
        "neurons_per_clock": args.neurons_per_clock,
    }
    project = rtl.write(graph, args.out, precision=args.precision, **parallel)
    print(project)
    status, steps = 0, None
    if args.verify is not None:
        args.data = args.verify
        x, _, encoding = _chain_inputs(args, graph)
        _, steps = steps_of(graph, x, args.steps, encoding, args.seed)
        report = rtl.verify(
            graph, steps, args.precision, simulator=args.simulator, rtl_dir=args.out,
            interface="uart" if args.board else "stream", **parallel,
        )  # fmt: skip
        print(report)
        status = 0 if report.passed else 1
    if args.implement:
        implementation = rtl.implement(
            graph, args.out, args.part or "LFE5U-85F", args.clock, args.precision,
            board=args.board, inputs=steps,  # the latency at --verify's activity
            **parallel,
        )  # fmt: skip
        print(implementation)
    return status


def _sweep_precision(args: argparse.Namespace) -> int:
    from nolar.fpga import precision_sweep

    graph = _load_model(args.model, args)
    x, labels, encoding = _chain_inputs(args, graph)
    precisions = args.precision or ["ap_fixed<8,3>", "ap_fixed<12,4>", DEFAULT_TYPE]
    sweep = precision_sweep(
        graph, x, args.steps, precisions=precisions, labels=labels, encoding=encoding,
        seed=args.seed,
    )  # fmt: skip
    print(sweep)
    return 0


def _table(header, rows) -> None:
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    for r in [header, ["-" * w for w in widths], *rows]:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths, strict=True)).rstrip())


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("nolar")
    except PackageNotFoundError:  # run from a source tree that is not installed
        return "unknown"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="nolar", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--version", action="version", version=f"nolar {_version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="command")
    nir = [_nir_options()]
    encoding = _encoding_options()
    samples = _chain_sample_options()
    demo = sub.add_parser(
        "demo",
        help="simulate, profile and translate the built-in example networks",
        description="Simulate the built-in spiking network (100-100-10) and print its spike "
        "counts and outputs, print its energy profile, and write an FPGA (hls4ml) project for "
        "it (with its torch model where torch and hls4ml are installed).",
    )
    demo.add_argument(
        "--steps",
        type=int,
        default=DEMO_STEPS,
        help=f"timesteps to simulate (default {DEMO_STEPS})",
    )
    demo.add_argument(
        "--preset",
        default="neuromorphic_int8",
        help="energy preset of the profile (default neuromorphic_int8; see 'nolar presets')",
    )
    demo.add_argument(
        "--out",
        default=os.path.join(".", "nolar_demo_project"),
        help="directory of the FPGA project (default ./nolar_demo_project)",
    )
    demo.add_argument(
        "--plot",
        metavar="FILE.png",
        help="also draw the spike raster and outputs into this image (needs matplotlib)",
    )
    demo.set_defaults(func=_demo)
    presets = sub.add_parser(
        "presets",
        help="list the profiler's energy presets",
        description="The energy presets the profiler can use.",
    )
    presets.set_defaults(func=_presets)
    boards = sub.add_parser(
        "boards",
        help="list the FPGA boards, parts and resources",
        description="The boards and parts the FPGA backend knows.",
    )
    boards.set_defaults(func=_boards)
    check = sub.add_parser(
        "check",
        parents=nir,
        help="report what a saved graph would have the simulator or FPGA flow resolve silently",
        description="Read a graph saved with nolar.graph_file.save_graph and print every "
        "finding of nolar.check: shapes that do not fit, weights the CPU engine ignores, "
        "values it cannot compute with, and (with --fpga) what the FPGA flow would change. "
        "Exit status 1 when there is an error.",
    )
    check.add_argument("graph", metavar="GRAPH", help="a graph file (.npz) or a NIR model (.nir)")
    check.add_argument(
        "--input", metavar="FILE.npz", help="input values, one array per Input node name"
    )
    check.add_argument(
        "--batch",
        action="store_true",
        help="--input holds a batch for simulate_batch: (B, *S) or (B, T, *S)",
    )
    check.add_argument("--fpga", action="store_true", help="also check for the FPGA flow")
    check.add_argument("--part", help="FPGA part number (with --fpga)")
    check.add_argument("--clock-period", type=float, help="FPGA clock period, ns (with --fpga)")
    check.add_argument("--reuse-factor", type=int, help="default reuse factor (with --fpga)")
    check.set_defaults(func=_check)
    evaluate = sub.add_parser(
        "evaluate",
        parents=[*nir, encoding],
        help="classify a saved data set with a saved graph: accuracy and energy per inference",
        description="Run every sample of DATA.npz (array x, (N, *S); labels y optional) through "
        "the graph saved with nolar.graph_file.save_graph, classify by the readout's spike "
        "counts and print accuracy, energy, spikes and synaptic operations per inference.",
    )
    evaluate.add_argument(
        "graph", metavar="GRAPH", help="a graph file (.npz) or a NIR model (.nir)"
    )
    evaluate.add_argument(
        "data", metavar="DATA.npz", help="x (samples) or arrays by Input name; optionally y"
    )
    evaluate.add_argument("--steps", type=int, default=100, help="steps per sample (100)")
    evaluate.add_argument("--readout", help="the LIF or LI whose values pick the class")
    evaluate.add_argument(
        "--readout-by",
        choices=READOUTS,
        help="spikes: the readout's spike counts (a LIF's default); max, final or mean: its "
        "value over the steps (max: an LI's default)",
    )
    evaluate.add_argument("--time-major", action="store_true", help=TIME_MAJOR_HELP)
    evaluate.add_argument("--batch-size", type=int, default=256, help="samples per shard")
    evaluate.add_argument("--threads", type=int, help="native threads (all CPUs)")
    evaluate.add_argument("--preset", default="neuromorphic_int8", help="energy preset")
    evaluate.add_argument("--quiet", action="store_true", help="no progress bar")
    evaluate.set_defaults(func=_evaluate)
    run = sub.add_parser(
        "run",
        parents=nir,
        help="simulate a saved graph or a NIR model for some steps",
        description="Simulate MODEL (.nir, or a graph file) for --steps steps on one sample: "
        "the input of --input FILE.npz (one array per Input name, the same every step), else "
        "random spikes; print spike counts and outputs, and draw them with --plot.",
    )
    run.add_argument("model", metavar="MODEL", help="a .nir model or a .npz graph file")
    run.add_argument("--steps", type=int, default=100, help="steps (100)")
    run.add_argument("--input", metavar="FILE.npz", help="one sample: x, or arrays by Input name")
    run.add_argument("--plot", metavar="FILE.png", help="draw the run (needs matplotlib)")
    run.set_defaults(func=_run)
    verify = sub.add_parser(
        "verify-fpga",
        parents=[*nir, encoding, samples],
        help="compare hls4ml's C simulation of a model with the CPU's simulations",
        description="Convert MODEL (a chain of Affine, Conv, pooling, LIF, CubaLIF, LI and "
        "Flatten nodes) with hls4ml, "
        "compile its C simulation (g++; torch and hls4ml needed), run it and the CPU's "
        "fixed-point and float32 simulations on the same inputs, and print per LIF layer the "
        "share of spikes that agree, where they first differ, and the outputs side by side. "
        "Exit status 1 when the FPGA differs from the CPU's fixed-point simulation.",
    )
    verify.add_argument("model", metavar="MODEL", help="a .nir model or a .npz graph file")
    verify.add_argument(
        "--precision", default=DEFAULT_TYPE, help=f"the fixed-point type (default {DEFAULT_TYPE})"
    )
    verify.add_argument(
        "--io-type",
        choices=["io_parallel", "io_stream"],
        default="io_parallel",
        help="how hls4ml's layers pass values (io_parallel)",
    )
    verify.add_argument("--out", metavar="DIR", help="keep hls4ml's project here")
    verify.set_defaults(func=_verify_fpga)
    rtl_samples = argparse.ArgumentParser(add_help=False)
    rtl_samples.add_argument("--steps", type=int, default=50, help="steps per sample (50)")
    rtl_samples.add_argument(
        "--samples", type=int, default=16, help="samples to run, the first of --verify (16)"
    )
    rtl_samples.add_argument("--time-major", action="store_true", help=TIME_MAJOR_HELP)
    rtl = sub.add_parser(
        "rtl",
        parents=[*nir, encoding, rtl_samples],
        help="write a model's RTL (Verilog), check it against the CPU, place and route it",
        description="Write the RTL of MODEL (a chain of Affine layers feeding LIF, CubaLIF or "
        "LI layers, recurrent layers included) into --out: a Verilog library, the network's "
        "top module, test bench and memory images (docs/fpga.md). With --verify DATA.npz, "
        "simulate it on the data's first --samples and compare every spike with the CPU's "
        "fixed point (exit status 1 when they differ); with --implement, synthesise, place and "
        "route and pack it for an ECP5 part (Yosys, nextpnr-ecp5, ecppack) or an iCE40 part "
        "(Yosys, nextpnr-ice40, icepack).",
    )
    rtl.add_argument("model", metavar="MODEL", help="a .nir model or a .npz graph file")
    rtl.add_argument("--out", metavar="DIR", required=True, help="where the project goes")
    rtl.add_argument(
        "--precision", default=DEFAULT_TYPE, help=f"the fixed-point type (default {DEFAULT_TYPE})"
    )
    rtl.add_argument(
        "--verify", metavar="DATA.npz", help="samples to simulate, as verify-fpga's --data"
    )
    rtl.add_argument(
        "--simulator", choices=["verilator", "icarus"], default="verilator",
        help="the simulator of --verify (verilator)",
    )  # fmt: skip
    rtl.add_argument(
        "--implement", action="store_true", help="synthesise, place and route, pack a bitstream"
    )
    rtl.add_argument(
        "--part", help="the ECP5 or iCE40 part of --implement (LFE5U-85F; e.g. iCE40HX8K)"
    )
    rtl.add_argument(
        "--outputs-per-clock", type=int, default=1, metavar="N",
        help="outputs each dense layer computes a clock for each input event (1)",
    )  # fmt: skip
    rtl.add_argument(
        "--neurons-per-clock", type=int, default=1, metavar="N",
        help="neurons each neuron layer steps a clock, a power of two (1)",
    )  # fmt: skip
    rtl.add_argument(
        "--board", choices=["ulx3s"],
        help="--implement for this board, the network behind a UART shell at 115200 baud on "
        "its clock and pins (--verify then goes through the shell too)",
    )  # fmt: skip
    rtl.add_argument("--clock", type=float, default=100.0, help="the clock to meet, in MHz (100)")
    rtl.set_defaults(func=_rtl)
    sweep = sub.add_parser(
        "sweep-precision",
        parents=[*nir, encoding, samples],
        help="the CPU's fixed point at several types against float32, to choose one",
        description="Simulate MODEL (a chain, as verify-fpga takes it) in fixed point at each "
        "--precision on the same inputs and table the spikes that agree with float32 and the "
        "accuracy (with labels): the FPGA computes the same bits (verify-fpga checks it).",
    )
    sweep.add_argument("model", metavar="MODEL", help="a .nir model or a .npz graph file")
    sweep.add_argument(
        "--precision",
        action="append",
        help=f"a type to try, again for each (default ap_fixed<8,3>, ap_fixed<12,4>, "
        f"{DEFAULT_TYPE})",
    )
    sweep.set_defaults(func=_sweep_precision)
    return parser


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        status = args.func(args)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        # The reader went away (`nolar ... | head`): end quietly. Output still buffered would
        # fail again at exit, so stdout now goes nowhere.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        print("nolar: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # one line on stderr, no traceback
        message = exc.args[0] if isinstance(exc, KeyError) and exc.args else exc
        print(f"nolar: error: {message}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
