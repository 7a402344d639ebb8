"""One row per node kind, with the paths that compute it: every path's tests iterate over the
rows that name the path, so a new kind is tested in every path by adding its row.

Each case builds a small graph around the kind, with values on a coarse grid (weights and
inputs multiples of 1/8, decays 1/2): float32, float64 and ap_fixed<24,8> all hold every value
exactly, so the paths must agree to the bit.
"""

import dataclasses
from collections.abc import Callable

import numpy as np

from nolar import ir

F32 = np.float32
# engine: simulate_batch equals simulate; fixed: the fixed-point run equals simulate_batch;
# nir: exported and imported, it simulates the same; torch: to_torch equals simulate_batch;
# fpga: hls4ml's C simulation equals the fixed-point run (tests/integration, Python 3.11);
# rtl: the RTL's simulation equals the fixed-point run, spike for spike (tests/test_rtl.py).
PATHS = ("engine", "fixed", "nir", "torch", "fpga", "rtl")


@dataclasses.dataclass(frozen=True)
class KindCase:
    kind: str
    graph: Callable[[np.random.Generator], ir.Graph]  # an Input "in" and an Output "out"
    n_in: int | tuple[int, ...]  # the Input's shape
    paths: tuple[str, ...]

    def __str__(self) -> str:
        return self.kind


def grid(rng, shape, scale=1.0):
    return (np.round(rng.uniform(-1, 1, shape) * 8 * scale) / 8).astype(F32)


def chain(*nodes, n_in):
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.atleast_1d(n_in)}))
    names = ["in"]
    for name, node in nodes:
        g.add_node(name, node)
        names.append(name)
    g.add_node("out", ir.Output())
    for src, dst in zip([*names], [*names[1:], "out"], strict=True):
        g.add_edge(src, dst)
    return g


def lif(n, rng, reset="leak"):
    return ir.LIF(tau=2.0, v_threshold=np.full(n, 1.0, F32), v_leak=0.0, reset=reset)


CASES = [
    KindCase("Affine", lambda rng: chain(("fc", ir.Affine(weight=grid(rng, (4, 6)),
                                                           bias=grid(rng, 4, 0.25))),
                                         ("lif", lif(4, rng)), n_in=6),
             6, ("engine", "fixed", "nir", "torch", "rtl")),
    KindCase("LIF", lambda rng: chain(("lif", lif(5, rng)), n_in=5), 5,
             ("engine", "fixed", "torch")),
    # simulate computes the rest at v_leak only: the other resets are checked against the
    # other paths and by hand (test_batch.py).
    KindCase("LIF-subtract", lambda rng: chain(("fc", ir.Affine(weight=grid(rng, (4, 5)))),
                                               ("lif", lif(4, rng, "subtract")), n_in=5),
             5, ("fixed", "torch", "rtl")),
    KindCase("LIF-subtract_next", lambda rng: chain(("fc", ir.Affine(weight=grid(rng, (4, 5)))),
                                                    ("lif", lif(4, rng, "subtract_next")), n_in=5),
             5, ("fixed", "torch", "rtl")),
    # Several spikes a step (Sinabs's MultiSpike), read by the next layer as counts.
    KindCase("LIF-multi-spike", lambda rng: chain(
        ("fc", ir.Affine(weight=grid(rng, (4, 5), 3.0))),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.full(4, 0.5, F32), v_leak=0.0, reset="subtract",
                       spikes="multi")),
        ("fc2", ir.Affine(weight=grid(rng, (3, 4)))),
        ("lif2", ir.LIF(tau=2.0, v_threshold=np.full(3, 0.5, F32), v_leak=0.0, spikes="multi")),
        n_in=5), 5, ("fixed", "torch", "fpga")),
    # At most 2 spikes a step (Sinabs's MaxSpike), by the layer's own cap.
    KindCase("LIF-max-spikes", lambda rng: chain(
        ("fc", ir.Affine(weight=grid(rng, (4, 5), 3.0))),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.full(4, 0.5, F32), v_leak=0.0, reset="subtract",
                       spikes="multi", max_spikes=2)), n_in=5), 5, ("fixed", "torch", "fpga")),
    KindCase("LIF-no-reset", lambda rng: chain(("fc", ir.Affine(weight=grid(rng, (4, 5)))),
                                               ("lif", lif(4, rng, "none")), n_in=5),
             5, ("fixed", "torch", "rtl")),
    # A membrane floor (Sinabs's min_v_mem) under each kind of spikes.
    KindCase("LIF-floor", lambda rng: chain(
        ("fc", ir.Affine(weight=grid(rng, (4, 5), 2.0))),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.ones(4, F32), v_leak=0.0, reset="subtract",
                       v_min=-0.375)),
        ("fc2", ir.Affine(weight=grid(rng, (3, 4), 2.0))),
        ("lif2", ir.LIF(tau=2.0, v_threshold=np.full(3, 0.5, F32), v_leak=0.0, spikes="multi",
                        v_min=-0.25)),
        n_in=5), 5, ("fixed", "torch")),
    KindCase("CubaLIF", lambda rng: chain(("fc", ir.Affine(weight=grid(rng, (4, 5)))),
                                          ("cuba", ir.CubaLIF(tau_syn=2.0, tau_mem=2.0,
                                                              v_threshold=np.ones(4, F32))),
                                          n_in=5),
             5, ("fixed", "nir", "torch", "rtl")),
    KindCase("CubaLIF-previous-current", lambda rng: chain(
        ("fc", ir.Affine(weight=grid(rng, (4, 5)))),
        ("cuba", ir.CubaLIF(tau_syn=2.0, tau_mem=2.0, v_threshold=np.ones(4, F32),
                            reset="subtract", current_first=False)), n_in=5),
             5, ("fixed", "torch", "rtl")),
    KindCase("LI", lambda rng: chain(("fc", ir.Affine(weight=grid(rng, (3, 5)))),
                                     ("li", ir.LI(tau=np.array([2.0, 2.0, 2.0], F32),
                                                  v_leak=0.25)), n_in=5),
             5, ("fixed", "nir", "torch", "rtl")),
    # Neurons over (channels, height, width): parameters per channel, per neuron (in the shape
    # or flat) or one number.
    KindCase("LIF-3d", lambda rng: chain(
        ("lif", ir.LIF(tau=np.array([[[2.0]], [[4.0]]], F32), v_threshold=np.full((2, 1, 1), 0.5, F32),
                       v_leak=np.zeros(24, F32))), n_in=(2, 3, 4)),
             (2, 3, 4), ("fixed", "nir", "torch", "fpga")),
    KindCase("CubaLIF-3d", lambda rng: chain(
        ("cuba", ir.CubaLIF(tau_syn=2.0, tau_mem=np.full((2, 3, 4), 2.0, F32),
                            v_threshold=np.full((2, 1, 1), 0.75, F32))), n_in=(2, 3, 4)),
             (2, 3, 4), ("fixed", "nir", "torch", "fpga")),
    KindCase("LI-3d", lambda rng: chain(
        ("li", ir.LI(tau=np.full((2, 3, 4), 2.0, F32), v_leak=0.25)), n_in=(2, 3, 4)),
             (2, 3, 4), ("fixed", "nir", "torch", "fpga")),
    KindCase("Conv2d", lambda rng: chain(
        ("conv", ir.Conv2d(weight=grid(rng, (4, 2, 3, 3), 0.5), bias=grid(rng, 4, 0.25),
                           stride=(2, 1), padding=1, dilation=(1, 2))),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.ones((4, 1, 1), F32), v_leak=0.0)), n_in=(2, 6, 7)),
             (2, 6, 7), ("fixed", "nir", "torch")),  # hls4ml takes no dilation
    KindCase("Conv2d-strided", lambda rng: chain(
        ("conv", ir.Conv2d(weight=grid(rng, (4, 2, 3, 3), 0.5), bias=grid(rng, 4, 0.25),
                           stride=(2, 1), padding=1)),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.ones((4, 1, 1), F32), v_leak=0.0)), n_in=(2, 6, 7)),
             (2, 6, 7), ("fixed", "nir", "torch", "fpga")),
    KindCase("Conv2d-grouped", lambda rng: chain(
        ("conv", ir.Conv2d(weight=grid(rng, (4, 1, 3, 3), 0.5), groups=2, padding=(0, 1))),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.ones((4, 1, 1), F32), v_leak=0.0)), n_in=(2, 5, 5)),
             (2, 5, 5), ("fixed", "nir", "torch")),  # hls4ml takes no groups
    KindCase("Conv1d", lambda rng: chain(
        ("conv", ir.Conv1d(weight=grid(rng, (3, 2, 3), 0.5), bias=grid(rng, 3, 0.25), stride=2,
                           padding=1)),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.ones((3, 1), F32), v_leak=0.0)), n_in=(2, 9)),
             (2, 9), ("fixed", "nir", "torch", "fpga")),
    KindCase("AvgPool2d", lambda rng: chain(
        ("pool", ir.AvgPool2d(kernel_size=(2, 2))), ("flat", ir.Flatten()),
        ("fc", ir.Affine(weight=grid(rng, (3, 18)))), ("lif", lif(3, rng)), n_in=(2, 6, 6)),
             (2, 6, 6), ("fixed", "nir", "torch", "fpga")),
    KindCase("SumPool2d", lambda rng: chain(
        ("pool", ir.SumPool2d(kernel_size=(2, 2), stride=(1, 2))), ("flat", ir.Flatten()),
        ("fc", ir.Affine(weight=grid(rng, (3, 30)))), ("lif", lif(3, rng)), n_in=(2, 6, 6)),
             (2, 6, 6), ("fixed", "nir", "torch", "fpga")),
    KindCase("MaxPool2d", lambda rng: chain(
        ("pool", ir.MaxPool2d(kernel_size=(3, 3), stride=(2, 2), padding=(1, 1))),
        ("flat", ir.Flatten()), ("fc", ir.Affine(weight=grid(rng, (3, 18)))), ("lif", lif(3, rng)),
        n_in=(2, 6, 6)),
             (2, 6, 6), ("fixed", "torch", "fpga")),
    # Statistics whose scale and shift are exact (eps 0, variances powers of four).
    KindCase("BatchNorm2d", lambda rng: chain(
        ("conv", ir.Conv2d(weight=grid(rng, (3, 2, 3, 3), 0.5), padding=1)),
        ("bn", ir.BatchNorm2d(num_features=3, running_mean=grid(rng, 3, 0.25),
                              running_var=np.array([0.25, 1.0, 4.0], F32), gamma=grid(rng, 3),
                              beta=grid(rng, 3, 0.25), eps=0.0)),
        ("lif", ir.LIF(tau=2.0, v_threshold=np.ones((3, 1, 1), F32), v_leak=0.0)), n_in=(2, 5, 5)),
             (2, 5, 5), ("torch",)),
    KindCase("ReLU", lambda rng: chain(("fc", ir.Affine(weight=grid(rng, (4, 6)))),
                                       ("relu", ir.ReLU(features=4, negative_slope=0.25)),
                                       ("lif", lif(4, rng)), n_in=6),
             6, ("torch",)),
    KindCase("BatchNorm1d", lambda rng: chain(
        ("fc", ir.Affine(weight=grid(rng, (3, 6)))),
        ("bn", ir.BatchNorm1d(num_features=3, running_mean=grid(rng, 3, 0.25),
                              running_var=np.array([0.25, 1.0, 4.0], F32), gamma=grid(rng, 3),
                              beta=grid(rng, 3, 0.25), eps=0.0)),
        ("lif", lif(3, rng)), n_in=6),
             6, ("torch",)),
    # Its values are no longer on the grid: torch and the engine compute the same float32 exp.
    KindCase("Sigmoid", lambda rng: chain(("fc", ir.Affine(weight=grid(rng, (4, 6)))),
                                          ("sig", ir.Sigmoid(features=4)), ("lif", lif(4, rng)),
                                          n_in=6),
             6, ("torch",)),
    KindCase("Flatten", lambda rng: chain(("fc", ir.Affine(weight=grid(rng, (3, 6)))),
                                          ("flat", ir.Flatten()), ("lif", lif(3, rng)), n_in=6),
             6, ("engine", "fixed", "nir", "torch", "rtl")),
]  # fmt: skip


def cases(path: str) -> list[KindCase]:
    """The rows whose kind the path computes."""
    return [case for case in CASES if path in case.paths]


def spikes(rng, case: KindCase, batch=3, steps=12) -> np.ndarray:
    return rng.random((batch, steps, *np.atleast_1d(case.n_in))) < 0.5
