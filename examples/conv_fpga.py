"""A convolutional network compiled for the FPGA with per-layer precision and reuse factors,
written as an hls4ml project.

    python examples/conv_fpga.py [OUTPUT_DIR]      (default: ./conv_fpga_project)
"""

import sys

from nolar.backend.fpga.hlsflow import BitstreamConfig

from nolar import examples
from nolar.backend import registry

out = sys.argv[1] if len(sys.argv) > 1 else "conv_fpga_project"
graph = examples.conv_classifier(seed=2)
# Per-layer fixed-point types and reuse factors: the convolution gets more integer bits and
# shares each multiplier four times; the dense layer keeps narrow weights.
graph.nodes["conv1"].weight_t = "ap_fixed<12,4>"
graph.nodes["conv1"].accum_t = "ap_fixed<24,10>"
graph.nodes["conv1"].reuse_factor = 4
graph.nodes["fc1"].weight_t = "ap_fixed<8,2>"
graph.nodes["fc1"].reuse_factor = 16

fpga = registry.get_backend("fpga")
print("valid for the FPGA backend:", fpga.validate(graph).is_valid)
result = fpga.build_bitstream(
    graph, output_dir=out, project_name="convnet", part="xc7z020clg400-1", clock_period=10,
    io_type="io_parallel", default_precision="ap_fixed<16,6>",
    bitstream_config=BitstreamConfig(csim=True, bitfile=False), write_to_disk=True,
)  # fmt: skip
config = result["hls4ml_config"]
print("per-layer overrides:", config["HLSConfig"]["LayerName"])
print("layers:", [(layer["name"], layer["class_name"]) for layer in config["Layers"]])
for path in result["written_files"]:
    print("wrote", path)
