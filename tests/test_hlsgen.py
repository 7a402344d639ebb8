"""The hls4ml configuration mapping and the parameters.h text."""

import json
from pathlib import Path

import numpy as np
import pytest
from conftest import chain
from golden import check_golden
from hls_graphs import every_kind

from nolar import examples, ir
from nolar.backend import registry
from nolar.backend.fpga import hlsgen

F32 = np.float32


def test_every_kind_matches_the_golden_texts():
    g = every_kind()
    config = hlsgen.ir_to_hls4ml_config(g)
    check_golden("every_kind.config.json", json.dumps(config, indent=2))
    check_golden("every_kind.parameters.h", hlsgen.generate_parameters_h(g))


def test_config_arguments_and_model_defaults():
    c = hlsgen.ir_to_hls4ml_config(
        every_kind(),
        "out/dir",
        "proj",
        "xc7z020clg400-1",
        7.9,
        "io_parallel",
        "ap_fixed<8,3>",
        2.5,
        "Resource",
    )
    assert list(c) == [
        "OutputDir",
        "ProjectName",
        "Part",
        "ClockPeriod",
        "IOType",
        "Backend",
        "PytorchModel",
        "InputShape",
        "HLSConfig",
        "Layers",
    ]
    assert [c[k] for k in list(c)[:7]] == [
        "out/dir",
        "proj",
        "xc7z020clg400-1",
        7,
        "io_parallel",
        "Vivado",
        "__pytorch_model__",
    ]
    assert c["HLSConfig"]["Model"] == {
        "Precision": "ap_fixed<8,3>",
        "ReuseFactor": 2,
        "Strategy": "Resource",
        "ChannelsLastConversion": "full",
        "TransposeOutputs": False,
    }
    assert list(c["HLSConfig"]["Model"]) == [
        "Precision",
        "ReuseFactor",
        "Strategy",
        "ChannelsLastConversion",
        "TransposeOutputs",
    ]


def io_only(input_type):
    return chain(("in", ir.Input(input_type=input_type)), ("out", ir.Output()))


@pytest.mark.parametrize(
    ("input_type", "shape"),
    [
        ({"input": np.array([1, 28, 28])}, [1, 28, 28]),
        ({"input": (3, 4.5)}, [3, 4.5]),  # a non-array shape is taken as it is
        ({"x": (3,)}, []),
        ({"input": ()}, []),
    ],
)
def test_input_shape(input_type, shape):
    c = hlsgen.ir_to_hls4ml_config(io_only(input_type))
    assert c["InputShape"] == shape and c["Layers"] == []
    assert list(c["HLSConfig"]) == ["Model"]
    assert all(type(x) is type(y) for x, y in zip(c["InputShape"], shape, strict=True))


def test_input_without_input_type_attribute():
    class Bare(ir.Input):
        def __getattribute__(self, name):
            if name == "input_type":
                raise AttributeError(name)
            return super().__getattribute__(name)

    g = chain(("in", Bare(input_type=None)), ("out", ir.Output()))
    assert hlsgen.ir_to_hls4ml_config(g)["InputShape"] == []


def one_layer(node, *, pred=None):
    g = ir.Graph()
    if pred is not None:
        g.add_node("p", pred)
    g.add_node("n", node)
    if pred is not None:
        g.add_edge("p", "n")
    return hlsgen.ir_to_hls4ml_config(g)["Layers"][-1]


def conv2d(**kw):
    return ir.Conv2d(weight=np.ones((4, 2, 3, 5), F32), **kw)


@pytest.mark.parametrize(
    ("node", "expected"),
    [
        (conv2d(stride=2), {"stride_height": 2, "stride_width": 2}),
        (conv2d(stride=(1, 2), padding=[3, 4]), {"stride_height": 1, "stride_width": 2,
                                                  "padding_height": 3, "padding_width": 4}),
        (conv2d(stride=2.0), {"stride_height": 2}),
        (ir.MaxPool2d(kernel_size=(3, 2), stride=None), {"stride_height": 3, "stride_width": 2}),
        (ir.AvgPool2d(kernel_size=(3, 2), stride=0), {"stride_height": 3, "pool_layer": "Avg"}),
        (ir.ReLU(features=4, negative_slope=0.0), {"activation": "relu"}),
        (ir.LIF(tau=np.array(2.0), v_threshold=np.array(1.5), v_leak=0.0),
         {"n_in": 1, "n_out": 1, "threshold": 1.5, "leak": 0.5}),
        (ir.LIF(tau=4, v_threshold=np.array([2.0, 1.0, 1.0]), v_leak=0.0),  # a plain number
         {"n_in": 3, "n_out": 3, "threshold": 2.0, "leak": 0.75}),
        (ir.LIF(tau=np.array([]), v_threshold=np.array([]), v_leak=0.0),
         {"n_in": 0, "threshold": 1.0, "leak": 0.0}),
        (ir.LIF(tau=np.array([1.0, 5.0]), v_threshold=np.array([3, 1]), v_leak=0.0),
         {"n_in": 2, "threshold": 3.0, "leak": 0.0}),
        (ir.Flatten(), {"target_shape": [1]}),
        (ir.BatchNorm1d(num_features=6.7), {"n_in": 6, "n_out": 6}),
    ],
)  # fmt: skip
def test_layer_descriptions(node, expected):
    layer = one_layer(node)
    assert {k: layer[k] for k in expected} == expected
    assert all(type(layer[k]) is type(v) for k, v in expected.items())
    assert "leaky_slope" not in layer


def test_leaky_relu_keeps_the_activation_key_in_place():
    layer = one_layer(ir.ReLU(features=4, negative_slope=0.1))
    assert list(layer) == ["class_name", "name", "n_in", "n_out", "activation", "leaky_slope"]
    assert layer["activation"] == "leaky_relu" and layer["leaky_slope"] == 0.1


@pytest.mark.parametrize(
    ("pred", "target"),
    [
        (ir.ReLU(features=1, output_type={"output": (16, 4, 4)}), [256]),
        (ir.ReLU(features=1, output_type={"output": np.array([2, 3])}), [6]),
        (ir.ReLU(features=1, output_type={"output": ()}), [1]),
        (ir.ReLU(features=1, output_type={"x": (3,)}), [1]),
        (ir.Input(input_type={"input": (9,)}), [1]),  # an Input's own shape is not its output
        (ir.Input(input_type={}, output_type={"output": (2, 5)}), [10]),
    ],
)
def test_flatten_size_from_its_first_predecessor(pred, target):
    assert one_layer(ir.Flatten(), pred=pred)["target_shape"] == target


def test_overrides_for_layers_without_keys_of_their_own():
    g = chain(
        ("lif", ir.LIF(tau=np.ones(2), v_threshold=np.ones(2), v_leak=0.0, reuse_factor=2)),
        ("relu", ir.ReLU(features=2, reuse_factor=0)),
        ("sig", ir.Sigmoid(features=2)),
    )
    c = hlsgen.ir_to_hls4ml_config(g)
    assert c["HLSConfig"]["LayerName"] == {"lif": {"ReuseFactor": 2}, "relu": {"ReuseFactor": 0}}
    assert all("reuse_factor" not in layer for layer in c["Layers"])


def test_cyclic_graph_in_insertion_order():
    g = ir.Graph()
    for name in ["b", "a", "c"]:
        g.add_node(name, ir.ReLU(features=1))
    for e in [("a", "b"), ("b", "c"), ("c", "a")]:
        g.add_edge(*e)
    assert [layer["name"] for layer in hlsgen.ir_to_hls4ml_config(g)["Layers"]] == ["b", "a", "c"]
    assert hlsgen._topological_order(g) == ["b", "a", "c"]
    text = hlsgen.generate_parameters_h(g)
    assert text.index("};  // b") < text.index("};  // a") < text.index("};  // c")


class Unknown(ir.Node):
    pass


@pytest.mark.parametrize(
    ("node", "error", "message"),
    [
        (Unknown(), ValueError, "^Unsupported node type for hls4ml: Unknown$"),
        (ir.Affine(weight=np.ones(3)), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (ir.Conv2d(weight=np.ones((1, 1, 1, 1, 1))), ValueError,
         r"too many values to unpack \(expected 4\)"),
        (ir.Conv1d(weight=np.ones((1, 1, 1)), stride=(1,)), TypeError, "int"),
        (ir.MaxPool2d(kernel_size=2), TypeError, "cannot unpack non-iterable int object"),
        (ir.AvgPool2d(kernel_size=(2, 2), padding=1), TypeError, "cannot unpack non-iterable"),
        (ir.LIF(tau=np.zeros(2), v_threshold=np.ones(2), v_leak=0.0), ZeroDivisionError,
         "^float division$"),
        (ir.ReLU(features="many"), ValueError, "invalid literal for int"),
    ],
)  # fmt: skip
def test_translation_errors(node, error, message):
    g = ir.Graph(nodes={"ok": ir.ReLU(features=1), "n": node})
    with pytest.raises(error, match=message):
        hlsgen.ir_to_hls4ml_config(g)
    if not isinstance(node, Unknown | ir.Conv1d):
        with pytest.raises(error, match=message):
            hlsgen.generate_parameters_h(g)


def test_missing_required_attributes():
    relu = ir.ReLU(features=1)
    del relu.features
    with pytest.raises(AttributeError, match="features"):
        one_layer(relu)
    dense = ir.Affine(weight=np.ones((2, 2)))
    del dense.weight
    with pytest.raises(AttributeError, match="weight"):
        hlsgen.generate_parameters_h(ir.Graph(nodes={"d": dense}))


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"output_dir": Path("x")}, "output_dir must be a str"),
        ({"part": None}, "part must be a str"),
        ({"strategy": 1}, "strategy must be a str"),
        ({"clock_period": "5"}, "clock_period must be an integer"),
        ({"default_reuse_factor": None}, "default_reuse_factor must be an integer"),
    ],
)
def test_config_argument_types(kwargs, message):
    class Untouchable:
        def __getattr__(self, name):
            raise AssertionError("the graph was read")

    with pytest.raises(TypeError, match=message):
        hlsgen.ir_to_hls4ml_config(Untouchable(), **kwargs)


def test_config_of_a_str_subclass_is_refused():
    class Name(str):
        pass

    with pytest.raises(TypeError, match="project_name must be a str"):
        hlsgen.ir_to_hls4ml_config(io_only({}), project_name=Name("p"))


# ---- parameters.h ----

PREAMBLE = [
    "#ifndef PARAMETERS_H_", "#define PARAMETERS_H_", "",
    '#include "ap_fixed.h"', '#include "ap_int.h"', '#include "nnet_utils/nnet_common.h"',
    '#include "nnet_utils/nnet_helpers.h"', '#include "nnet_utils/nnet_activation.h"',
    '#include "nnet_utils/nnet_dense.h"', '#include "nnet_utils/nnet_conv2d.h"',
    '#include "nnet_utils/nnet_pooling.h"', '#include "nnet_utils/nnet_batchnorm.h"',
    '#include "nnet_utils/complex_lif.h"', "", "typedef ap_fixed<16,6> model_default_t;", "",
]  # fmt: skip


@pytest.mark.parametrize("graph", [ir.Graph(), io_only({})], ids=["empty", "io-only"])
def test_header_without_layers(graph):
    assert hlsgen.generate_parameters_h(graph) == "\n".join([*PREAMBLE, "#endif"])


def block(node, **kwargs):
    text = hlsgen.generate_parameters_h(ir.Graph(nodes={"n": node}), **kwargs)
    return text.split("\n")[16:-2]


def test_dense_block():
    lines = block(ir.Affine(weight=np.full((10, 16), 0.5, F32)))
    assert lines == [
        "struct config1 : nnet::dense_config {",
        "    static const unsigned n_in = 16;",
        "    static const unsigned n_out = 10;",
        "    static const unsigned io_type = nnet::io_parallel;",
        "    static const unsigned reuse_factor = 1;",
        "    static const unsigned n_zeros = 0;",
        "    static const unsigned n_nonzeros = 160;",
        "    static const bool store_weights_in_bram = false;",
        "    typedef ap_fixed<16,6> accum_t;",
        "    typedef model_default_t bias_t;",
        "    typedef ap_fixed<16,6> weight_t;",
        "    typedef ap_uint<1> index_t;",
        "};  // n",
    ]


@pytest.mark.parametrize(
    ("node", "kwargs", "expected"),
    [
        (ir.Affine(weight=np.ones((1, 1))), {"io_type": "io_stream"}, "io_type = nnet::io_stream;"),
        (ir.Affine(weight=np.ones((1, 1))), {"io_type": "IO_PARALLEL"}, "io_type = nnet::io_stream;"),
        (ir.Affine(weight=np.ones((1, 1)), reuse_factor=0), {"default_reuse_factor": 8.9},
         "reuse_factor = 8;"),
        (ir.Affine(weight=np.ones((1, 1)), reuse_factor=3), {}, "reuse_factor = 3;"),
        (ir.Affine(weight=np.ones((1, 1)), bias_t="ap_fixed<16,6>"), {},
         "typedef ap_fixed<16,6> bias_t;"),
        (ir.Affine(weight=np.ones((1, 1)), weight_t=""), {"default_precision": "ap_fixed<8,1>"},
         "typedef ap_fixed<8,1> weight_t;"),
        (conv2d(padding=1), {}, "pad_right = 1;"),
        (conv2d(padding=(1, 2)), {}, "pad_bottom = 1;"),
        (conv2d(padding=(1, 2)), {}, "pad_left = 2;"),
        (conv2d(stride=2.0), {}, "stride_width = 2.0;"),  # inserted as given
        (ir.MaxPool2d(kernel_size=(3, 3)), {}, "stride_height = 3;"),
        (ir.MaxPool2d(kernel_size=(3, 3)), {}, "pool_op = nnet::Pool_Op::Max;"),
        (ir.AvgPool2d(kernel_size=(3, 3)), {}, "pool_op = nnet::Pool_Op::Average;"),
        (ir.ReLU(features=3, negative_slope=0.2), {"default_precision": "ap_fixed<18,8>"},
         "typedef ap_fixed<18,8> table_t;"),
    ],
)  # fmt: skip
def test_block_lines(node, kwargs, expected):
    assert any(line.endswith(expected) for line in block(node, **kwargs))


@pytest.mark.parametrize(
    ("tau", "threshold", "lines"),
    [
        (np.array([2.0]), np.array([1.0]), ("1.0f;", "0.500000f;")),
        (np.array(0.5), np.array(0.25), ("0.25f;", "-1.000000f;")),
        (np.array([1.0]), np.array([0.00001]), ("1e-05f;", "0.000000f;")),
        (np.array([3.0]), np.array([1e16]), ("1e+16f;", "0.666667f;")),
        (np.array([3.0]), np.array([]), ("1.0f;", "0.666667f;")),
        (np.array([3.0]), np.array([0.1 + 0.2], np.float32), ("0.30000001192092896f;", "0.666667f;")),
    ],
)  # fmt: skip
def test_lif_block_floats(tau, threshold, lines):
    got = block(ir.LIF(tau=tau, v_threshold=threshold, v_leak=0.0))
    assert got[0] == "struct config1 : nnet::lif_config {"
    assert got[3] == "    static constexpr float threshold = " + lines[0]
    assert got[4] == "    static constexpr float leak = " + lines[1]


def test_skip_comments_take_a_number():
    g = chain(
        ("in", ir.Input(input_type=None)),
        ("c1", ir.Conv1d(weight=np.ones((1, 1, 1)))),
        ("flat", ir.Flatten()),
        ("conv", conv2d()),
        ("out", ir.Output()),
    )
    lines = hlsgen.generate_parameters_h(g).split("\n")[16:]
    assert lines[:5] == [
        "// config1: c1 (Conv1d) -- skipped",
        "",
        "// config2: flat (Flatten) -- skipped",
        "",
        "struct config3 : nnet::conv2d_config {",
    ]
    assert lines[-3:] == ["};  // conv", "", "#endif"]
    assert not any(line.endswith(" ") for line in lines)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"default_precision": b"x"}, "default_precision must be a str"),
        ({"io_type": None}, "io_type must be a str"),
        ({"default_reuse_factor": "1"}, "default_reuse_factor must be an integer"),
    ],
)
def test_header_argument_types(kwargs, message):
    with pytest.raises(TypeError, match=message):
        hlsgen.generate_parameters_h(ir.Graph(), **kwargs)


@pytest.mark.parametrize(
    ("name", "node", "kwargs", "message"),
    [
        ("fc\nint evil() { return 1; }", ir.Affine(weight=np.ones((1, 1))), {},
         "node name 'fc\\\\nint evil.*control character"),
        ("skip\\", ir.Flatten(), {}, "a line separator or a backslash"),
        ("fc\u2028x", ir.Affine(weight=np.ones((1, 1))), {}, "line separator"),
        ("fc", ir.Affine(weight=np.ones((1, 1)), weight_t="int; void f() {}"), {},
         "node 'fc': the type of weight_t 'int; void f.*is not an ap_fixed"),
        ("fc", ir.Affine(weight=np.ones((1, 1)), bias_t="ap_fixed<8,3> x;\n#include"), {},
         "the type of bias_t"),
        ("fc", ir.Conv2d(weight=np.ones((1, 1, 1, 1)), accum_t="float"), {}, "accum_t 'float'"),
        ("fc", ir.Affine(weight=np.ones((1, 1))), {"default_precision": "ap_fixed<8,3>;"},
         "default_precision 'ap_fixed<8,3>;' is not"),
        ("fc", ir.Affine(weight=np.ones((1, 1))), {"default_precision": "model_default_t"},
         "default_precision 'model_default_t' is not"),
    ],
    ids=["name-newline", "name-backslash", "name-separator", "weight_t", "bias_t", "accum_t",
         "default", "default-alias"],
)  # fmt: skip
def test_values_written_as_cpp_are_refused_unless_they_are_types_and_names(
    name, node, kwargs, message
):
    g = ir.Graph(nodes={name: node})
    with pytest.raises(ValueError, match=message):
        hlsgen.generate_parameters_h(g, **kwargs)


@pytest.mark.parametrize(
    "types",
    [{"weight_t": "ap_ufixed<8,0,AP_RND_CONV,AP_SAT_SYM>", "bias_t": "ap_int<12>",
      "accum_t": " ap_fixed< 32 , 16 , AP_TRN , AP_WRAP , 0 > "},
     {"weight_t": "ap_uint<1>", "bias_t": "model_default_t", "accum_t": "ap_fixed<8,-2>"}],
)  # fmt: skip
def test_every_hls_type_form_is_written(types):
    header = hlsgen.generate_parameters_h(
        ir.Graph(nodes={"fc": ir.Affine(weight=np.ones((1, 1)), **types)})
    )
    for alias, text in types.items():
        assert f"    typedef {text} {alias};" in header


class TextThatChanges(str):
    """Reads as safe text once, as other text after: what is checked must be what is written."""

    def __new__(cls, first, later):
        self = super().__new__(cls, first)
        self.later, self.calls = later, 0
        return self

    def __str__(self):
        self.calls += 1
        return str.__str__(self) if self.calls == 1 else self.later


@pytest.mark.parametrize(
    ("name", "fields"),
    [(TextThatChanges("fc", "fc\nint evil() { return 0; }"), {}),
     ("fc", {"weight_t": TextThatChanges("ap_fixed<8,3>", "int; } int evil() { return 0; }")}),
     ("fc", {"reuse_factor": "1; }; int evil() { return 0; } struct x {"}),
     ("fc", {"weight_t": "ap_fixed<8,3>" + " " * 100_000})],
    ids=["name-changes", "type-changes", "reuse-factor-text", "long-type"],
)  # fmt: skip
def test_no_unchecked_text_reaches_parameters_h(name, fields):
    g = ir.Graph(nodes={name: ir.Affine(weight=np.ones((1, 1)), **fields)})
    try:
        header = hlsgen.generate_parameters_h(g)
    except ValueError:
        return
    assert "evil" not in header


def test_a_project_with_a_bad_name_is_never_written(tmp_path):
    g = examples.spiking_mlp(4, 3, 2)
    g.nodes["fc1\n#define x"] = g.nodes.pop("fc1")
    g.edges = [tuple("fc1\n#define x" if e == "fc1" else e for e in edge) for edge in g.edges]
    with pytest.raises(ValueError, match="node name"):
        registry.get_backend("fpga").build_bitstream(
            g, output_dir=str(tmp_path / "prj"), write_to_disk=True
        )
    assert not (tmp_path / "prj").exists()


@pytest.mark.parametrize("part", ['x"; exec rm -rf /; "', "a b", "", "xc7[z]", 7])
def test_an_hls4ml_part_must_be_a_part_name(part):
    from nolar.fpga.model import write_hls_model

    with pytest.raises(ValueError, match="is not an FPGA part name"):
        write_hls_model(examples.spiking_mlp(4, 3, 2), "unused", part=part)


# ---- the module-level helpers ----


def test_helpers():
    node = ir.Conv2d(weight=np.ones((1, 1, 1, 1)), weight_t="w", result_t="r", reuse_factor=2.5)
    assert hlsgen._extract_precision_dict(node) == {"weight": "w", "result": "r"}
    base = {"keep": 1}
    assert hlsgen._layer_config(node, "x", base) == {
        "keep": 1,
        "Precision": {"weight": "w", "result": "r"},
        "ReuseFactor": 2,
    }
    assert base == {"keep": 1}
    sized = ir.ReLU(features=1, output_type={"output": np.array([2, 3])})
    assert hlsgen._node_output_size(sized, "n", None) == 6
    assert hlsgen._node_output_size(ir.ReLU(features=1), "n", (4, 5)) == 20
    assert hlsgen._node_output_size(ir.ReLU(features=1), "n", ()) == 0
    assert hlsgen._node_output_size(ir.ReLU(features=1, output_type={"output": []}), "n", None) == 0
    g = ir.Graph(nodes={"p": sized})
    assert hlsgen._node_input_shape(None, "n", "p", g) == (2, 3)
    assert hlsgen._node_input_shape(None, "n", "missing", g) is None
    assert hlsgen._layer_from_flatten(ir.Flatten(), "f", (2, 3.9)) == {
        "class_name": "Reshape",
        "name": "f",
        "target_shape": [6],
    }
    assert hlsgen._layer_from_affine(ir.Affine(weight=np.ones((2, 3))), "a")["n_in"] == 3


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: hlsgen._layer_from_relu(ir.ReLU(features=1), 1), "name must be a str"),
        (lambda: hlsgen._layer_from_flatten(ir.Flatten(), "f", [1]), "in_shape must be a tuple"),
        (lambda: hlsgen._node_output_size(None, "n", [1]), "prev_shape must be a tuple"),
        (lambda: hlsgen._node_input_shape(None, "n", 3, ir.Graph()), "pred_name must be a str"),
        (lambda: hlsgen._layer_config(None, "n", ()), "layer_dict must be a dict"),
    ],
)
def test_helper_argument_types(call, message):
    with pytest.raises(TypeError, match=message):
        call()
