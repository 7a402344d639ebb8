"""IR graphs for the hls4ml translation tests."""

import numpy as np
from conftest import chain

from nolar import ir

F32 = np.float32


def every_kind(fpga_only=False):
    """One node of every kind the translation knows, each with a different option set.

    `fpga_only` leaves out the kinds the FPGA backend refuses (SpikingAffine, BatchNorm1d)."""
    w_dense = np.arange(48, dtype=F32).reshape(3, 16)  # one zero weight
    nodes = [
        ("in", ir.Input(input_type={"input": np.array([1, 8, 8])})),
        ("conv", ir.Conv2d(weight=np.ones((4, 1, 3, 3), F32), stride=2, padding=(1, 0),
                           weight_t="ap_fixed<16,6>", reuse_factor=4)),
        ("bn", ir.BatchNorm2d(num_features=4, bias_t="ap_fixed<8,3>", weight_t="ap_fixed<8,2>")),
        ("relu", ir.ReLU(features=64)),
        ("maxpool", ir.MaxPool2d(kernel_size=(2, 2))),
        ("avgpool", ir.AvgPool2d(kernel_size=[2, 2], stride=(1, 1), reuse_factor=2)),
        ("conv1", ir.Conv1d(weight=np.ones((2, 4, 3), F32), accum_t="ap_fixed<24,8>",
                            output_type={"output": (4, 2, 2)})),
        ("flat", ir.Flatten(reuse_factor=3)),
        ("fc", ir.Affine(weight=w_dense, accum_t="ap_fixed<32,12>", reuse_factor=0)),
        ("sfc", ir.SpikingAffine(weight=np.ones((5, 3), F32), result_t="ap_fixed<16,8>")),
        ("lif", ir.LIF(tau=np.array([4.0, 8.0], F32), v_threshold=np.array([0.25, 9.0]),
                       v_leak=0.0, result_t="ap_ufixed<1,1>")),
        ("bn1", ir.BatchNorm1d(num_features=5)),
        ("leaky", ir.ReLU(features=5, negative_slope=0.01)),
        ("sig", ir.Sigmoid(features=5)),
        ("out", ir.Output()),
    ]  # fmt: skip
    if fpga_only:
        nodes = [(n, node) for n, node in nodes if n not in ("sfc", "bn1")]
    return chain(*nodes)


def conv_net():
    """A small spiking convolutional network: what a user sends to the FPGA backend."""
    rng = np.random.default_rng(3)
    nodes = [
        ("input", ir.Input(input_type={"input": np.array([1, 8, 8])})),
        ("conv1", ir.Conv2d(weight=rng.normal(size=(4, 1, 3, 3)).astype(F32),
                            bias=np.zeros(4, F32), padding=1, reuse_factor=2,
                            output_type={"output": (4, 8, 8)})),
        ("relu1", ir.ReLU(features=256, output_type={"output": (4, 8, 8)})),
        ("pool1", ir.MaxPool2d(kernel_size=(2, 2), output_type={"output": (4, 4, 4)})),
        ("flat", ir.Flatten()),
        ("fc1", ir.Affine(weight=rng.normal(size=(10, 64)).astype(F32), bias=np.zeros(10, F32),
                          weight_t="ap_fixed<8,3>")),
        ("lif1", ir.LIF(tau=np.full(10, 4.0, F32), v_threshold=np.ones(10, F32), v_leak=0.0)),
        ("output", ir.Output()),
    ]  # fmt: skip
    return chain(*nodes)
