"""A convolutional network compiled for the FPGA with per-layer precision and reuse factors,
written as an hls4ml project.

    python examples/conv_fpga.py [OUTPUT_DIR]      (default: ./conv_fpga_project)
"""

import importlib.util
import sys

from nolar.backend.fpga.hlsflow import BitstreamConfig

from nolar import examples, ir
from nolar.backend import registry

# hls4ml names the layers of a converted torch.nn.Sequential "_0", "_1", ... and applies the
# per-layer overrides of the configuration ("LayerName") only under those names: the IR nodes
# take the names of the torch layers that mirror them.
TORCH_NAMES = {"conv1": "_0", "relu1": "_1", "pool1": "_2", "flatten": "_3", "fc1": "_4"}


def renamed(graph: ir.Graph, names: dict[str, str]) -> ir.Graph:
    out = ir.Graph()
    for name, node in graph.nodes.items():
        out.add_node(names.get(name, name), node)
    for src, dst in graph.edges:
        out.add_edge(names.get(src, src), names.get(dst, dst))
    return out


def torch_model(graph: ir.Graph):
    """The torch.nn.Sequential hls4ml converts, with the graph's weights."""
    import torch

    conv, fc = graph.nodes["_0"], graph.nodes["_4"]
    model = torch.nn.Sequential(
        torch.nn.Conv2d(1, 4, 3, padding=1),
        torch.nn.ReLU(),
        torch.nn.MaxPool2d(2),
        torch.nn.Flatten(),
        torch.nn.Linear(64, 10),
    )
    with torch.no_grad():
        model[0].weight.copy_(torch.from_numpy(conv.weight))
        model[0].bias.copy_(torch.from_numpy(conv.bias))
        model[4].weight.copy_(torch.from_numpy(fc.weight))
        model[4].bias.copy_(torch.from_numpy(fc.bias))
    return model.eval()


out = sys.argv[1] if len(sys.argv) > 1 else "conv_fpga_project"
graph = renamed(examples.conv_classifier(seed=2), TORCH_NAMES)
# Per-layer fixed-point types and reuse factors: the convolution gets more integer bits and
# shares each multiplier four times; the dense layer keeps narrow weights.
graph.nodes["_0"].weight_t = "ap_fixed<12,4>"
graph.nodes["_0"].accum_t = "ap_fixed<24,10>"
graph.nodes["_0"].reuse_factor = 4
graph.nodes["_4"].weight_t = "ap_fixed<8,2>"
graph.nodes["_4"].reuse_factor = 16
# build.py converts model.pt: without torch here the project is written without it, and
# build.py says so when run.
model = torch_model(graph) if importlib.util.find_spec("torch") else None

fpga = registry.get_backend("fpga")
print("valid for the FPGA backend:", fpga.validate(graph).is_valid)
result = fpga.build_bitstream(
    graph,
    output_dir=out,
    project_name="convnet",
    part="xc7z020clg400-1",
    clock_period=10,
    io_type="io_parallel",
    default_precision="ap_fixed<16,6>",
    bitstream_config=BitstreamConfig(csim=True, bitfile=False),
    write_to_disk=True,
    pytorch_model=model,
)
config = result["hls4ml_config"]
print("per-layer overrides:", config["HLSConfig"]["LayerName"])
print("layers:", [(layer["name"], layer["class_name"]) for layer in config["Layers"]])
for path in result["written_files"]:
    print("wrote", path)
