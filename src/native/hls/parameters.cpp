// generate_parameters_h: the text of parameters.h, one configuration struct per layer deriving
// from hls4ml's nnet:: templates, in execution order.
#include "hls/layer_parts.hpp"

#include "graph/kinds.hpp"
#include "host/errors.hpp"
#include "host/text.hpp"
#include "host/values.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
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
    // The test is truth, not None: an empty text or a reuse factor of 0 also takes the fallback.
    return truthy(value) ? value : nb::borrow(fallback);
}

// A cursor over a type's text: each step consumes what it recognises.
class TypeText {
  public:
    // Keeps a reference to the text, not a copy, so the string must outlive the cursor.
    explicit TypeText(const std::string& text) : t_(text) {}
    void spaces() {
        while (i_ < t_.size() && t_[i_] == ' ')
            ++i_;
    }
    // Matches a prefix without asking where the word ends: "ap_int" is also found at the start of
    // "ap_intx", and it is the symbol('<') that follows which refuses the "x". On a mismatch the
    // cursor stays put, so alternatives can be tried in turn.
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
    // Succeeds only if the whole run of digits fits in `most`. With a limit of 4, "1234" passes,
    // but "12345" stops before the 5 and fails because a digit still follows. Spaces are not
    // skipped here; symbol() does that around punctuation.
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
    // Only the exact alias passes, without surrounding spaces. It is allowed for a node's
    // typedefs, which come after the header has defined it, and not for the default precision that
    // defines it.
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
    // The result is ignored because the sign is optional: the second parameter may be negative, as
    // in "ap_fixed<8,-2>". No space may stand between the sign and its digits.
    t.word("-");
    if (!t.digits(4))
        return false;
    // Up to three further parameters may follow. In "ap_fixed<16,6,AP_RND,AP_SAT,2>" the first two
    // rounds take the modes and the third, where k is 2, must take digits. "ap_fixed<16,6>" leaves
    // at the first missing comma and goes straight to the closing bracket.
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

// Callers must write the returned text rather than convert the value again, since a second
// conversion of an arbitrary object could give something other than what was checked.
nb::str checked_type(nb::handle value, const std::string& what, bool alias_allowed) {
    nb::str text = text_of(value);
    if (!is_type_text(utf8(text), alias_allowed))
        raise(PyExc_ValueError,
              what + " " + utf8(nb::repr(text)) +
                  " is not an ap_fixed, ap_ufixed, ap_int or ap_uint type; it is written into "
                  "parameters.h as C++");
    return text;
}

// The order decides which attribute the error names when several of a node's types are refused.
const char* const kTypeAttrs[] = {"weight_t", "bias_t", "accum_t", "result_t"};

// A member's value: a number (or the header's own io enum), nothing that could end the
// statement it stands in.
nb::str checked_member(nb::handle value, const char* field, nb::handle name) {
    nb::str text = text_of(value);
    std::string t = utf8(text);
    bool plain = !t.empty() && t.size() <= 64;
    // The colon lets "nnet::io_stream" through, while "3; x" is refused for its semicolon and its
    // space. The cast is needed because isalnum is undefined for negative char values.
    for (char c : t)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
                          c == '+' || c == '-' || c == ':');
    if (!plain)
        raise(PyExc_ValueError, "node '" + utf8(name) + "': " + field + " " + utf8(nb::repr(text)) +
                                    " is not a number; it is written into parameters.h as C++");
    return text;
}

// A text that ends a // comment line (a node's name, a class's name): nothing in it may end or
// continue the line.
nb::str checked_line_text(nb::handle value, const char* what) {
    nb::str text = text_of(value);
    std::string t = utf8(text);
    // These three separators take several bytes in UTF-8, so they are searched for as strings; the
    // byte loop below finds only ASCII characters.
    bool ends = t.find("\u2028") != std::string::npos || t.find("\u2029") != std::string::npos ||
                t.find("\u0085") != std::string::npos;
    // The bytes are read as unsigned so that those of non-ASCII letters, 0x80 and up, do not turn
    // negative and count as below 0x20. Names with accents therefore pass.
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

// The check throws before anything is added, so a refused value never leaves a partial line
// behind.
void Block::unsigned_member(const char* field, nb::handle value) {
    nb::str text = checked_member(value, field, name);
    lines.add(Text() << "    static const unsigned " << field << " = " << text << ";");
}

void Block::typedef_line(nb::handle type, const char* alias) {
    // The alias is allowed because a node without a bias_t arrives here with "model_default_t" as
    // its type.
    nb::str text = checked_type(type, "node '" + utf8(name) + "': the type of " + alias, true);
    lines.add(Text() << "    typedef " << text << " " << alias << ";");
}

namespace {

// The neuron headers the kinds' HLS layers need, each once, in table order.
std::vector<const char*> neuron_headers() {
    std::vector<const char*> headers;
    // Names are compared by content, since equal literals in different kinds' files need not share
    // an address. Kinds without a neuron header are passed over.
    for (const NodeKind& kind : node_kinds())
        if (kind.neuron_header && std::find_if(headers.begin(), headers.end(), [&](const char* h) {
                                      return std::strcmp(h, kind.neuron_header) == 0;
                                  }) == headers.end())
            headers.push_back(kind.neuron_header);
    return headers;
}

} // namespace

// Stricter than the check behind typedef_line: "model_default_t" is refused, as that name is
// defined only in parameters.h. It also covers result_t, for which Block has no field. None
// passes, meaning the type is not set.
void check_written_types(nb::handle graph) {
    KindClasses kinds(kHlsgenModule);
    nb::object nodes = attr(graph, "nodes");
    for (nb::handle name : topological_order(graph)) {
        nb::object node = item(nodes, name);
        if (kinds.is_io(node))
            continue;
        for (const char* type_attr : kTypeAttrs) {
            nb::object value = attr_or_none(node, type_attr);
            // The files hold the value itself (build.py its repr): only a plain str is written.
            if (!value.is_none() &&
                (!PyUnicode_CheckExact(value.ptr()) || !is_type_text(utf8(value), false)))
                raise(PyExc_ValueError, "node '" + str_of(name) + "': " + type_attr + " " +
                                            utf8(nb::repr(value)) +
                                            " is not an ap_fixed, ap_ufixed, ap_int or ap_uint "
                                            "type; it is written into hls4ml_config.json and "
                                            "build.py");
        }
    }
}

// With pad_h = 1 and pad_w = 2, top and bottom both become 1, left and right both become 2. The
// values go through unsigned_member, so each is checked as it is written.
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

    // Any io_type other than "io_parallel" selects the stream enum; no error is raised for an
    // unknown name.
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
        // Counted before the kind is looked at, so a skipped layer still uses up a number: if the
        // second of three layers is skipped, the structs are config1 and config3. Input and Output
        // nodes take none.
        nb::int_ number(++idx);
        nb::str name_text = checked_line_text(name, "node name");
        // The values follow the field order of Block. Its name, io_enum and default_precision are
        // plain handles that own nothing, so name_text, io_enum and precision must stay alive as
        // locals while the block is in use.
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
            // The kind's builder adds only the members; the opening and closing lines of the
            // struct are written here.
            kind->hls_block(b, node);
            lines.add(Text() << "};  // " << name_text);
        } else {
            // The class name ends up in a comment line just as the node name does, so it needs the
            // same check.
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
