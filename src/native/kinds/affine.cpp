// Affine (weight x input + bias) and SpikingAffine, which hls4ml translates as the same dense
// layer but the engines pass through.
#include "batch/chunk.hpp"
#include "batch/kernels.hpp"
#include "batch/op_fields.hpp"
#include "hls/layer_parts.hpp"
#include "host/errors.hpp"
#include "host/values.hpp"
#include "kinds/rows.hpp"
#include "kinds/shape_rule.hpp"

namespace nolar::kinds {
namespace {

// One output per weight row; the input's values must be its columns.
std::optional<Shape> affine_shape(ShapeCall& c) {
    nb::object weight = c.field("weight");
    const Shape w = shape_of(c, weight);
    if (!is_array(c, weight) || w.size() != 2) {
        c.error("affine-weight", "weight must be a 2-D array (outputs x inputs)");
        return std::nullopt;
    }
    array_findings(c, "weight", weight);
    bias_findings(c, c.field("bias"), w[0], "affine-bias", "output");
    const int64_t size = size_of(c.in);
    if (size != w[1]) {
        c.error("affine-shape", "weight has " + std::to_string(w[1]) +
                                    " columns but its input has " + std::to_string(size) +
                                    " values: the input is passed through unweighted");
        return Shape{size};
    }
    return Shape{w[0]};
}

// The weights transposed (n_in x padded rows) and the bias (padded rows) or None.
void read_affine(batch::OpFields& f) {
    batch::Op& op = f.op;
    op.n_in = f.size("n_in");
    size_t rows = batch::padded_rows(op.size);
    op.wt =
        batch::array<batch::ReadOnlyFloats>(f["wt"], {op.n_in, rows}, f.at + " weights", f.program)
            .data();
    nb::object bias = f["bias"];
    if (!bias.is_none())
        op.bias =
            batch::array<batch::ReadOnlyFloats>(bias, {rows}, f.at + " bias", f.program).data();
    op.reach = f.int64s("reach", {op.n_in}, op.size);
    op.read_next_step_only = f.flag("read_next_step_only");
}

// Each sample's nonzero inputs found, then their weights' rows summed; its synaptic
// operations are the nonzero weights its nonzero inputs reach.
void affine_step(batch::Chunk& chunk, size_t k, const batch::StepInput& in) {
    auto [p, op, s] = chunk.parts(k);
    chunk.scan_active(k, in);
    const batch::ActiveInputs& active = chunk.active();
    batch::affine(op.wt, op.bias, op.size, active, p.clamp, p.hi, s.own.data());
    if (!s.events.empty())
        for (size_t i = 0; i < chunk.samples(); ++i)
            batch::count_events(s.events, i, batch::dense_reach(op.reach, active, i),
                                active.unit(i));
    s.value = batch::View{s.own.data(), op.size};
}

nb::dict dense_layer(nb::handle node, nb::handle name, nb::handle) {
    using namespace hls;
    auto [n_out, n_in] = unpack_pair(attr(attr(node, "weight"), "shape")); // output-major
    nb::dict d = layer("Dense", name);
    d["n_in"] = to_int(n_in);
    d["n_out"] = to_int(n_out);
    add_precision_keys(d, node);
    add_reuse_factor(d, node);
    return d;
}

void dense_block(hls::Block& b, nb::handle node) {
    nb::object weight = attr(node, "weight");
    auto [n_out, n_in] = unpack_pair(attr(weight, "shape")); // output-major
    nb::object nz = checked(PyNumber_Long(import_attr("numpy", "count_nonzero")(weight).ptr()));
    b.unsigned_member("n_in", n_in);
    b.unsigned_member("n_out", n_out);
    b.unsigned_member("io_type", b.io_enum);
    b.unsigned_member("reuse_factor", b.rf);
    b.lines.add("    static const unsigned n_zeros = 0;");
    b.unsigned_member("n_nonzeros", nz);
    b.lines.add("    static const bool store_weights_in_bram = false;");
    b.typedef_line(b.accum_t, "accum_t");
    b.typedef_line(b.bias_t, "bias_t");
    b.typedef_line(b.weight_t, "weight_t");
    b.lines.add("    typedef ap_uint<1> index_t;");
}

NodeKind dense_kind(const char* name, EngineRule engine) {
    NodeKind k(name, engine, "affine");
    k.carries_weights = true;
    k.hls_layer = dense_layer;
    k.hls_block_base = "dense_config";
    k.hls_block = dense_block;
    return k;
}

} // namespace

NodeKind affine_row() {
    NodeKind k = dense_kind("Affine", EngineRule::Affine);
    k.cost = CostRule::Dense;
    k.exact = true;
    k.fpga = true;
    k.cpu_limits = {{"max_params", 100000000}};
    k.fpga_limits = {{"max_params", 16000000}};
    k.read_batch_op = read_affine;
    k.shape_rule = affine_shape;
    k.batch_fields = {"size", "n_in", "wt", "bias", "reach", "read_next_step_only"};
    k.batch_buffers = batch::weighted_buffers;
    k.batch_step = affine_step;
    return k;
}

// Translated as a dense layer, passed through by the engines, counted by its fields.
NodeKind spiking_affine_row() {
    return dense_kind("SpikingAffine", EngineRule::PassThrough);
}

} // namespace nolar::kinds
