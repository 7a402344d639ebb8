// generate_parameters_h: the text of parameters.h, one configuration struct per layer deriving
// from hls4ml's nnet:: templates, in execution order.
#include "hls/hlsgen.hpp"

#include "graph/kinds.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

#include <algorithm>
#include <cstring>
#include <cctype>
#include <string>
#include <vector>

namespace nolar::hls {
namespace {

const char* const kIncludes[] = {
    "ap_fixed.h",
    "ap_int.h",
    "nnet_utils/nnet_common.h",
    "nnet_utils/nnet_helpers.h",
    "nnet_utils/nnet_activation.h",
    "nnet_utils/nnet_dense.h",
    "nnet_utils/nnet_conv2d.h",
    "nnet_utils/nnet_pooling.h",
    "nnet_utils/nnet_batchnorm.h",
};

// `getattr(node, name, None) or fallback`.
nb::object or_default(nb::handle node, const char* name, nb::handle fallback) {
    nb::object value = attr_or_none(node, name);
    return truthy(value) ? value : nb::borrow(fallback);
}

// A cursor over a type's text: each step consumes what it recognises.
class TypeText {
  public:
    explicit TypeText(const std::string& text) : t_(text) {}
    void spaces() {
        while (i_ < t_.size() && t_[i_] == ' ')
            ++i_;
    }
    bool word(const char* w) {
        size_t n = std::strlen(w);
        if (t_.compare(i_, n, w) != 0)
            return false;
        i_ += n;
        return true;
    }
    bool symbol(char c) {
        spaces();
        if (i_ >= t_.size() || t_[i_] != c)
            return false;
        ++i_;
        spaces();
        return true;
    }
    bool digits(size_t most) {
        size_t start = i_;
        while (i_ < t_.size() && i_ - start < most && t_[i_] >= '0' && t_[i_] <= '9')
            ++i_;
        return i_ > start && (i_ >= t_.size() || t_[i_] < '0' || t_[i_] > '9');
    }
    bool mode() { // AP_ and capitals or underscores: a rounding or overflow mode
        if (!word("AP_"))
            return false;
        size_t start = i_;
        while (i_ < t_.size() && ((t_[i_] >= 'A' && t_[i_] <= 'Z') || t_[i_] == '_'))
            ++i_;
        return i_ > start;
    }
    bool at_end() {
        spaces();
        return i_ == t_.size();
    }

  private:
    const std::string& t_;
    size_t i_ = 0;
};

// A type text written into the header as C++: it must read as an HLS fixed-point or integer
// type (or the header's own model_default_t), so nothing else can reach the compiler.
bool is_type_text(const std::string& text, bool alias_allowed) {
    if (alias_allowed && text == "model_default_t")
        return true;
    if (text.size() > 120)
        return false;
    TypeText t(text);
    t.spaces();
    if (t.word("ap_int") || t.word("ap_uint"))
        return t.symbol('<') && t.digits(4) && t.symbol('>') && t.at_end();
    if (!(t.word("ap_fixed") || t.word("ap_ufixed")) || !t.symbol('<') || !t.digits(4) ||
        !t.symbol(','))
        return false;
    t.word("-");
    if (!t.digits(4))
        return false;
    bool modes = true;
    for (int k = 0; k < 3; ++k) {
        if (!t.symbol(','))
            break;
        if (modes && k < 2 && t.mode())
            continue;
        modes = false;
        if (!t.digits(4)) // the saturation bits, last
            return false;
        break;
    }
    return t.symbol('>') && t.at_end();
}

// The text of a value written as C++, taken once (what is checked is what is written).
nb::str text_of(nb::handle value) {
    return nb::str(value);
}

nb::str checked_type(nb::handle value, const std::string& what, bool alias_allowed) {
    nb::str text = text_of(value);
    if (!is_type_text(utf8(text), alias_allowed))
        raise(PyExc_ValueError,
              what + " " + utf8(nb::repr(text)) +
                  " is not an ap_fixed, ap_ufixed, ap_int or ap_uint type; it is written into "
                  "parameters.h as C++");
    return text;
}

// A member's value: a number (or the header's own io enum), nothing that could end the
// statement it stands in.
nb::str checked_member(nb::handle value, const char* field, nb::handle name) {
    nb::str text = text_of(value);
    std::string t = utf8(text);
    bool plain = !t.empty() && t.size() <= 64;
    for (char c : t)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
                          c == '+' || c == '-' || c == ':');
    if (!plain)
        raise(PyExc_ValueError, "node '" + utf8(name) + "': " + field + " " +
                                    utf8(nb::repr(text)) +
                                    " is not a number; it is written into parameters.h as C++");
    return text;
}

// A text that ends a // comment line (a node's name, a class's name): nothing in it may end or
// continue the line.
nb::str checked_line_text(nb::handle value, const char* what) {
    nb::str text = text_of(value);
    std::string t = utf8(text);
    bool ends = t.find("\u2028") != std::string::npos || t.find("\u2029") != std::string::npos ||
                t.find("\u0085") != std::string::npos;
    for (unsigned char c : t)
        ends = ends || c < 0x20 || c == 0x7f || c == '\\';
    if (ends)
        raise(PyExc_ValueError, std::string(what) + " " + utf8(nb::repr(text)) +
                                    " contains a control character, a line separator or a "
                                    "backslash, which would end or continue its comment line "
                                    "in parameters.h");
    return text;
}

} // namespace

void Block::unsigned_member(const char* field, nb::handle value) {
    nb::str text = checked_member(value, field, name);
    lines.add(Text() << "    static const unsigned " << field << " = " << text << ";");
}

void Block::typedef_line(nb::handle type, const char* alias) {
    nb::str text = checked_type(type, "node '" + utf8(name) + "': the type of " + alias, true);
    lines.add(Text() << "    typedef " << text << " " << alias << ";");
}

void dense_block(Block& b, nb::handle node) {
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

namespace {

// Height and width members of a window, with symmetric padding.
void window_members(Block& b, const char* kernel_h, const char* kernel_w, const Window& w) {
    b.unsigned_member(kernel_h, w.kernel_h);
    b.unsigned_member(kernel_w, w.kernel_w);
    b.unsigned_member("stride_height", w.stride_h);
    b.unsigned_member("stride_width", w.stride_w);
    b.unsigned_member("pad_top", w.pad_h);
    b.unsigned_member("pad_bottom", w.pad_h);
    b.unsigned_member("pad_left", w.pad_w);
    b.unsigned_member("pad_right", w.pad_w);
}

} // namespace

void conv2d_block(Block& b, nb::handle node) {
    ConvGeometry g = conv2d_geometry(node);
    b.unsigned_member("n_filt", g.out_channels);
    b.unsigned_member("n_chan", g.in_channels);
    window_members(b, "filt_height", "filt_width", g.window);
    b.unsigned_member("reuse_factor", b.rf);
    b.typedef_line(b.accum_t, "accum_t");
    b.typedef_line(b.bias_t, "bias_t");
    b.typedef_line(b.weight_t, "weight_t");
}

void lif_block(Block& b, nb::handle node) {
    LifFigures lif = lif_figures(node);
    b.unsigned_member("n_in", lif.n);
    b.unsigned_member("n_out", lif.n);
    b.lines.add(Text() << "    static constexpr float threshold = " << lif.threshold << "f;");
    b.lines.add(Text() << "    static constexpr float leak = "
                       << format_text(nb::float_(lif.decay), ".6f") << "f;");
}

namespace {

void pooling_block(Block& b, nb::handle node, const char* pool_op) {
    window_members(b, "pool_height", "pool_width", pool_window(node));
    b.lines.add(Text() << "    static const nnet::Pool_Op pool_op = nnet::Pool_Op::" << pool_op
                       << ";");
}

// The neuron headers the kinds' HLS layers need, each once, in table order.
std::vector<const char*> neuron_headers() {
    std::vector<const char*> headers;
    for (const NodeKind& kind : node_kinds())
        if (kind.neuron_header && std::find_if(headers.begin(), headers.end(), [&](const char* h) {
                                      return std::strcmp(h, kind.neuron_header) == 0;
                                  }) == headers.end())
            headers.push_back(kind.neuron_header);
    return headers;
}

} // namespace

void max_pooling_block(Block& b, nb::handle node) {
    pooling_block(b, node, "Max");
}

void avg_pooling_block(Block& b, nb::handle node) {
    pooling_block(b, node, "Average");
}

void batchnorm_block(Block& b, nb::handle node) {
    nb::object n = checked(PyNumber_Long(attr(node, "num_features").ptr()));
    b.unsigned_member("n_in", n);
    b.unsigned_member("n_filt", n);
    b.unsigned_member("io_type", b.io_enum);
    b.unsigned_member("reuse_factor", b.rf);
    b.typedef_line(b.bias_t, "bias_t");
    b.typedef_line(b.weight_t, "scale_t"); // the scale type is the node's weight type
}

void activation_block(Block& b, nb::handle node) {
    nb::object n = checked(PyNumber_Long(attr(node, "features").ptr()));
    b.unsigned_member("n_in", n);
    b.lines.add("    static const unsigned table_size = 1024;");
    b.typedef_line(b.default_precision, "table_t");
}

nb::str generate_parameters_h(nb::handle graph, nb::handle default_precision,
                              nb::handle default_reuse_factor, nb::handle io_type) {
    KindClasses kinds(kHlsgenModule);
    nb::list order = topological_order(graph);
    // Every value written as C++ is checked before the text is formed.
    nb::str precision = checked_type(default_precision, "default_precision", false);
    Lines lines;
    lines.add("#ifndef PARAMETERS_H_");
    lines.add("#define PARAMETERS_H_");
    lines.add("");
    for (const char* file : kIncludes)
        lines.add(Text() << "#include \"" << file << "\"");
    for (const char* header : neuron_headers())
        lines.add(Text() << "#include \"nnet_utils/" << header << "\"");
    lines.add("");
    lines.add(Text() << "typedef " << precision << " model_default_t;");
    lines.add("");

    bool parallel = checked_status(PyObject_RichCompareBool(
                        io_type.ptr(), nb::str("io_parallel").ptr(), Py_EQ)) == 1;
    nb::str io_enum(parallel ? "nnet::io_parallel" : "nnet::io_stream");
    nb::object nodes = attr(graph, "nodes");
    long idx = 0;
    for (nb::handle name : order) {
        nb::object node = item(nodes, name);
        if (kinds.is_io(node))
            continue;
        const NodeKind* kind =
            kinds.of(node, [](const NodeKind& k) { return k.hls_block != nullptr; });
        nb::int_ number(++idx);
        nb::str name_text = checked_line_text(name, "node name");
        Block b{lines,
                name_text,
                or_default(node, "weight_t", default_precision),
                or_default(node, "bias_t", nb::str("model_default_t")),
                or_default(node, "accum_t", default_precision),
                or_default(node, "reuse_factor", default_reuse_factor),
                io_enum,
                precision};
        if (kind && kind->hls_block) {
            lines.add(Text() << "struct config" << number << " : nnet::" << kind->hls_block_base
                             << " {");
            kind->hls_block(b, node);
            lines.add(Text() << "};  // " << name_text);
        } else {
            lines.add(Text() << "// config" << number << ": " << name_text << " ("
                             << checked_line_text(class_name_text(node), "class name")
                             << ") -- skipped");
        }
        lines.add("");
    }
    lines.add("#endif");
    return lines.joined();
}

} // namespace nolar::hls
