"""Convolutional spiking networks through the real hls4ml: its own Conv1D, Conv2D and pooling
layers, the neuron layers over its channels-last tensors, every spike against the CPU's fixed
point (Python 3.11 with torch 2.13, run by tools/test_hls4ml.sh)."""

import time

import numpy as np
import pytest
from kind_cases import cases, chain, spikes

from nolar import ir
from nolar.fpga import verify

pytestmark = pytest.mark.hls4ml
F32 = np.float32


@pytest.mark.parametrize("case", cases("fpga"), ids=str)
def test_each_kind_computes_on_the_fpga_as_the_cpu_fixed_point(case, tmp_path):
    rng = np.random.default_rng(11)
    graph, x = case.graph(rng), spikes(rng, case, batch=2, steps=6)
    report = verify(graph, x, precision="ap_fixed<24,8>", output_dir=tmp_path)
    assert report.passed, str(report)


@pytest.mark.parametrize("kind", ["Conv2d-grouped", "Conv2d"])  # groups 2; dilation (1, 2)
def test_a_convolution_hls4ml_lacks_is_refused_by_name(kind, tmp_path):
    (case,) = [c for c in cases("fixed") if c.kind == kind]
    rng = np.random.default_rng(1)
    with pytest.raises(ValueError, match="hls4ml 1.3 takes convolutions without groups or dilat"):
        verify(case.graph(rng), spikes(rng, case, 1, 2), output_dir=tmp_path)


def small_conv_snn(pool):
    """1x12x12 -> conv 4 3x3 -> LIF over (4, 12, 12) -> pool -> flatten -> dense -> LIF."""
    rng = np.random.default_rng(3)
    return chain(
        ("conv", ir.Conv2d(weight=rng.normal(0, 0.7, (4, 1, 3, 3)).astype(F32),
                           bias=rng.normal(0, 0.1, 4).astype(F32), padding=1)),
        ("lif1", ir.LIF(tau=np.full((4, 1, 1), 4.0, F32), v_threshold=np.full((4, 12, 12), 0.6, F32),
                        v_leak=0.0)),
        ("pool", pool),
        ("flat", ir.Flatten()),
        ("fc", ir.Affine(weight=rng.normal(0, 0.3, (10, 144)).astype(F32), bias=np.zeros(10, F32))),
        ("lif2", ir.LIF(tau=np.full(10, 8.0, F32), v_threshold=np.full(10, 0.8, F32), v_leak=0.0)),
        n_in=(1, 12, 12),
    )  # fmt: skip


@pytest.mark.parametrize(
    ("pool", "io_type"),
    [(ir.AvgPool2d(kernel_size=2), "io_parallel"), (ir.AvgPool2d(kernel_size=2), "io_stream"),
     (ir.MaxPool2d(kernel_size=2), "io_stream"), (ir.SumPool2d(kernel_size=2), "io_parallel")],
    ids=["avg-parallel", "avg-stream", "max-stream", "sum-parallel"],
)  # fmt: skip
def test_a_small_conv_snn_agrees_on_every_spike(pool, io_type, tmp_path):
    x = np.random.default_rng(4).random((4, 12, 1, 12, 12)) < 0.3
    report = verify(small_conv_snn(pool), x, precision="ap_fixed<16,6>", io_type=io_type,
                    output_dir=tmp_path)  # fmt: skip
    assert report.passed, str(report)
    assert [a.spikes_cpu > 0 for a in report.against_fixed] == [True, True]


def nir_paper_cnn(seed=1):
    """The spiking CNN of the NIR paper (its topology, weights of our own): 2x34x34 event
    frames, three convolutions into integrate-and-fire layers, two sum poolings, two dense
    layers."""
    rng = np.random.default_rng(seed)

    def if_layer(shape):
        return ir.LIF(tau=np.inf, v_threshold=np.full(shape, 1.0, F32), v_leak=0.0,
                      reset="subtract")  # fmt: skip

    def conv(out, inp, k, **kw):
        weight = rng.normal(0, 0.3, (out, inp, k, k)).astype(F32)
        return ir.Conv2d(weight=weight, bias=np.zeros(out, F32), **kw)

    return chain(
        ("c1", conv(16, 2, 5, stride=2, padding=1)), ("n1", if_layer((16, 16, 16))),
        ("c2", conv(16, 16, 3, padding=1)), ("n2", if_layer((16, 16, 16))),
        ("p1", ir.SumPool2d(kernel_size=2)),
        ("c3", conv(8, 16, 3, padding=1)), ("n3", if_layer((8, 8, 8))),
        ("p2", ir.SumPool2d(kernel_size=2)), ("flat", ir.Flatten()),
        ("fc1", ir.Affine(weight=rng.normal(0, 0.2, (256, 128)).astype(F32),
                          bias=np.zeros(256, F32))), ("n4", if_layer(256)),
        ("fc2", ir.Affine(weight=rng.normal(0, 0.2, (10, 256)).astype(F32),
                          bias=np.zeros(10, F32))), ("n5", if_layer(10)),
        n_in=(2, 34, 34),
    )  # fmt: skip


def test_the_nir_paper_cnn_topology_agrees_on_every_spike(tmp_path):
    x = np.random.default_rng(1).random((2, 10, 2, 34, 34)) < 0.1
    start = time.perf_counter()
    report = verify(nir_paper_cnn(), x, precision="ap_fixed<16,6>", io_type="io_stream",
                    output_dir=tmp_path)  # fmt: skip
    seconds = time.perf_counter() - start
    assert report.passed, str(report)
    assert [a.layer for a in report.against_fixed] == ["n1", "n2", "n3", "n4", "n5"]
    assert all(a.spikes_cpu > 0 for a in report.against_fixed)
    print(
        f"\nNIR paper CNN, io_stream: hls4ml conversion, compilation and C simulation {seconds:.0f} s"
    )
