/*
 * Turns a description of a spiking network into a Verilog project, returned as a dict of file name
 * to text: a top module, two test benches, a board wrapper and the memory images they load.
 * Control runs in two passes. The first reads and checks the whole design into Stage records,
 * raising ValueError on a bad value. The second prints the modules and packs the codes into hex
 * words without checking again, so it relies on the limits set by the first. Port widths, lane
 * counts and image names come from small shared helpers, because the printed modules and the
 * images must agree on them.
 */
#include "rtl/project.hpp"

#include "host/errors.hpp"
#include "host/values.hpp"

#include <nanobind/ndarray.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace nolar::rtl {
namespace {

// The widest value a design holds: intermediate values are computed exactly in 64 bits.
constexpr long long kMaxWidth = 53;
// It bounds a dense layer's weight count too (read_dense), so a full 1024 x 1024 matrix is the
// largest square one.
constexpr long long kMaxSize = 1 << 20; // neurons or inputs of one layer
// A dense layer may therefore go up to 512 outputs a clock.
constexpr long long kMaxLanes = 64;     // neurons a clock (a dense layer's outputs: 8 times)

// A signed fixed-point type. The width includes the sign bit, so with width 8 and fraction 4 the
// codes run from -128 to 127 and code 24 stands for 1.5.
struct Type {
    long long width = 0, fraction = 0;
    // Read only for types given with a third part; weight, parameter and input types keep false.
    bool saturates = false;
};

// A dense layer's types and memories.
struct Dense {
    // The bias is held in `accum`, not in `weight`, so its codes are checked and printed at the
    // accumulator's width.
    Type weight, accum, result;
    // `weights` is input-major: the weight from input i to output j is at i * n_out + j.
    // banked_images takes the number of outputs from the size of `bias`, so the two must stay in
    // step.
    std::vector<int64_t> weights, bias;
};

// One dense layer with the neuron layer it feeds. Kind 0 is LIF, 1 is CubaLIF and 2 is LI, as
// top_module labels them; the kind decides which of the per-neuron memories are filled.
struct Stage {
    long long kind = 0, n_in = 0, n_out = 0, reset = 0;
    long long lanes = 1;        // a dense layer's outputs computed a clock, for each event
    long long neuron_lanes = 1; // neurons stepped a clock (a power of two dividing `lanes`)
    bool current_first = true;
    Dense dense;
    bool recurrent = false;
    Dense loop; // the recurrent dense layer, n_out x n_out, when `recurrent`
    // `param` types decay, v_leak, threshold and decay_syn; `membrane` types rest and the values
    // on the output stream.
    Type param, membrane;
    // One code a neuron. threshold and rest stay empty for kind 2, and decay_syn stays empty
    // unless the kind is 1; an empty vector is how project_files knows to write zeros.
    std::vector<int64_t> decay, v_leak, threshold, rest, decay_syn;
};

// It never returns, so the checks below need no else branch: the code after a refused condition
// can take the value as good.
[[noreturn]] void refuse(const std::string& message) {
    raise(PyExc_ValueError, "RTL design: " + message);
}

// Reads a Python int within [low, high], both ends included. bool is a subclass of int in Python
// and is turned away by name, or True would pass as 1.
long long whole(nb::handle obj, const std::string& what, long long low, long long high) {
    if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr()))
        refuse(what + " must be a whole number");
    // An int too big for 64 bits makes the call return -1 and set `overflow` without raising, so
    // the flag has to be tested: the -1 alone does not tell such a value from a real -1.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow || v < low || v > high)
        refuse(what + " must be from " + std::to_string(low) + " to " + std::to_string(high));
    return v;
}

// Looks up a required key. `at` names the place in the design for the message, such as "stage 2"
// or "stage 2 recurrent".
nb::object field(nb::handle dict, const char* key, const std::string& at) {
    if (!PyDict_Check(dict.ptr()))
        refuse(at + " must be a dict");
    PyObject* v = PyDict_GetItemString(dict.ptr(), key); // borrowed
    if (!v)
        refuse(at + " has no " + key);
    // Takes a reference of its own, so the caller's object does not depend on the dict keeping its
    // entry.
    return nb::borrow(v);
}

// Reads (width, fraction) or, with `with_mode`, (width, fraction, saturates).
Type read_type(nb::handle dict, const char* key, const std::string& at, bool with_mode) {
    nb::object t = field(dict, key, at);
    const std::string what = at + " " + key;
    std::vector<nb::object> parts = unpack(t, with_mode ? 3 : 2);
    Type out;
    // The width must be read first, since it sets the upper limit of the fraction: a 16-bit type
    // may have 0 to 15 fraction bits.
    out.width = whole(parts[0], what + " width", 2, kMaxWidth);
    out.fraction = whole(parts[1], what + " fraction", 0, out.width - 1); // a sign bit left
    if (with_mode)
        out.saturates = truthy(parts[2]);
    return out;
}

// An int64 array of `size` codes, each held by a signed `width`-bit type.
std::vector<int64_t> codes(nb::handle dict, const char* key, const std::string& at, size_t size,
                           long long width) {
    using Codes = nb::ndarray<const int64_t, nb::c_contig, nb::device::cpu>;
    // A typed view of the caller's array, not a copy; the codes are copied out below before the
    // function returns.
    Codes a;
    nb::object obj = field(dict, key, at);
    // With convert off, an array of another dtype or memory layout is refused instead of being
    // silently converted, which could round float codes. The length test also guards the copy of
    // `size` elements that follows.
    if (!nb::try_cast(obj, a, /*convert=*/false) || a.ndim() != 1 || a.shape(0) != size)
        refuse(at + " " + key + " must be a C-contiguous int64 array of " + std::to_string(size) +
               " codes");
    // For width 8 this gives 127 and -128. Widths end at kMaxWidth, so the shift stays well inside
    // 64 bits.
    const int64_t high = (int64_t{1} << (width - 1)) - 1, low = -high - 1;
    // The range is checked on the copy, so the codes that were checked are the ones printed later.
    std::vector<int64_t> out(a.data(), a.data() + size);
    for (int64_t v : out)
        if (v < low || v > high)
            refuse(at + " " + key + ": a code beyond its " + std::to_string(width) + "-bit type");
    return out;
}

// Used for a stage's feed-forward layer and for its recurrent one, which have the same keys; the
// sizes come from the stage, not from `s`.
Dense read_dense(nb::handle s, const std::string& at, size_t n_in, size_t n_out) {
    Dense d;
    d.weight = read_type(s, "weight", at, false);
    d.accum = read_type(s, "accum", at, true);
    d.result = read_type(s, "result", at, true);
    // Both sizes are at most 2^20, so the product is at most 2^40 and cannot overflow. The test
    // comes before `codes`, so an oversized layer is named as such and its arrays are not copied.
    if (static_cast<unsigned long long>(n_in) * n_out > static_cast<unsigned long long>(kMaxSize))
        refuse(at + ": more than " + std::to_string(kMaxSize) + " weights");
    d.weights = codes(s, "weights", at, n_in * n_out, d.weight.width);
    // Checked against the accumulator's width, so a bias may be wider than the weights.
    d.bias = codes(s, "bias", at, n_out, d.accum.width);
    return d;
}

// Reads stage `k`. The sizes and lane counts come first, because the array lengths and the checks
// on the lanes depend on them. That its inputs match the stage before is checked by project_files,
// which sees both.
Stage read_stage(nb::handle s, size_t k) {
    const std::string at = "stage " + std::to_string(k);
    Stage st;
    st.kind = whole(field(s, "kind", at), at + " kind", 0, 2);
    st.n_in = whole(field(s, "n_in", at), at + " n_in", 1, kMaxSize);
    st.n_out = whole(field(s, "n_out", at), at + " n_out", 1, kMaxSize);
    st.reset = whole(field(s, "reset", at), at + " reset", 0, 3);
    // Limited to 1 or more here, which the bit test and the remainder below need.
    st.neuron_lanes = whole(field(s, "neuron_lanes", at), at + " neuron_lanes", 1, kMaxLanes);
    // A power of two has no bit in common with the number below it: 8 & 7 is 0, while 12 & 11 is 8
    // and is refused.
    if (st.neuron_lanes & (st.neuron_lanes - 1))
        refuse(at + " neuron_lanes must be a power of two");
    st.lanes = whole(field(s, "lanes", at), at + " lanes", 1, kMaxLanes * 8);
    // The result memory is read a group of `neuron_lanes` at a time, so a clock's worth of dense
    // outputs must be a whole number of such groups.
    if (st.lanes % st.neuron_lanes)
        refuse(at + " lanes must be a multiple of neuron_lanes");
    // No more lanes than outputs (neurons: to the next power of two), which would pad every
    // memory image with empty lanes.
    long long pow2 = 1;
    // Ends at the smallest power of two that is at least n_out: 5 outputs give 8.
    while (pow2 < st.n_out)
        pow2 *= 2;
    // With 5 outputs and 2 neuron lanes there are 3 groups, so at most 6 dense lanes pass. With 8
    // neuron lanes there is one group and 8 is the most; 16 neuron lanes are refused because 16 is
    // above 8.
    const long long whole_groups = (st.n_out + st.neuron_lanes - 1) / st.neuron_lanes;
    if (st.neuron_lanes > pow2 || st.lanes > whole_groups * st.neuron_lanes)
        refuse(at + " has more lanes than outputs");
    st.current_first = truthy(field(s, "current_first", at));
    const size_t n = static_cast<size_t>(st.n_out);
    st.dense = read_dense(s, at, static_cast<size_t>(st.n_in), n);
    // The key must be present even without recurrence: None says there is no loop, while a missing
    // key is an error.
    nb::object loop = field(s, "recurrent", at);
    st.recurrent = !loop.is_none();
    // The matrix is n x n, so the limit on weights allows recurrence only up to 1024 neurons.
    if (st.recurrent)
        st.loop = read_dense(loop, at + " recurrent", n, n);
    st.param = read_type(s, "param", at, false);
    st.membrane = read_type(s, "membrane", at, true);
    st.decay = codes(s, "decay", at, n, st.param.width);
    st.v_leak = codes(s, "v_leak", at, n, st.param.width);
    // An LI layer has neither threshold nor rest. Their keys are not looked up, so the design may
    // leave them out, and the vectors stay empty.
    if (st.kind != 2) {
        st.threshold = codes(s, "threshold", at, n, st.param.width);
        st.rest = codes(s, "rest", at, n, st.membrane.width);
    }
    // Only the CubaLIF kind has a second decay, and only there is the key required.
    if (st.kind == 1)
        st.decay_syn = codes(s, "decay_syn", at, n, st.param.width);
    return st;
}

// 5 values need 3 bits, 8 need 3 and 9 need 4. The result is at least 1 even for a count of 1, so
// a port printed as [bits - 1:0] never gets a negative bound.
long long bits_for(long long count) { // bits of an index below `count` (at least 1)
    long long b = 1;
    while ((1LL << b) < count)
        ++b;
    return b;
}

// For `a` not negative and `b` positive: 5 neurons in groups of 2 make 3 groups.
long long ceil_div(long long a, long long b) {
    return (a + b - 1) / b;
}

// One word a line of `per_word` codes each (the first in the lowest bits), in hex digits
// enough for the word (two's complement); `values` holds the words' codes in order.
std::string word_image(const std::vector<int64_t>& values, long long width, size_t per_word) {
    // Digits are rounded up to cover the word: 3 codes of 5 bits are 15 bits and take 4 digits.
    const size_t bits = static_cast<size_t>(width) * per_word, digits = (bits + 3) / 4;
    static const char* hex = "0123456789abcdef";
    std::string out;
    // One byte a bit, lowest bit first. Its size is a whole number of hex digits, so the bits
    // above the word, if there are any, stay zero.
    std::vector<uint8_t> word(digits * 4);
    // The inner loop reads `per_word` codes unchecked, so the size of `values` must be a multiple
    // of it; in_words and banked_images pad with zeros to make it so.
    for (size_t first = 0; first < values.size(); first += per_word) {
        std::fill(word.begin(), word.end(), 0);
        for (size_t l = 0; l < per_word; ++l) {
            // The conversion to unsigned keeps the two's complement bits, and only the low `width`
            // of them are taken: -3 in 4 bits becomes 1101.
            const uint64_t u = static_cast<uint64_t>(values[first + l]);
            for (long long b = 0; b < width; ++b)
                word[l * static_cast<size_t>(width) + static_cast<size_t>(b)] = (u >> b) & 1;
        }
        // Highest digit first, as $readmemh expects a number. The 4-bit codes 1 and -3 in one word
        // come out as "d1", the first code in the last digit.
        for (size_t d = digits; d-- > 0;)
            out += hex[word[4 * d] | word[4 * d + 1] << 1 | word[4 * d + 2] << 2 |
                       word[4 * d + 3] << 3];
        out += '\n';
    }
    return out;
}

// `values` (one a lane, `size` of them) laid out in words of `lanes` codes, zeros after.
std::vector<int64_t> in_words(const std::vector<int64_t>& values, long long lanes, size_t size) {
    // The size is rounded up to a whole number of words: 5 codes in words of 4 give 8, the last
    // three zero.
    std::vector<int64_t> out(
        static_cast<size_t>(ceil_div(static_cast<long long>(size), lanes) * lanes), 0);
    // Copies exactly `size` codes, so `values` must hold at least that many.
    std::copy(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(size), out.begin());
    return out;
}

// Gives names such as "s0_decay.memh". The name is printed into the Verilog and is also the key of
// the image in the returned dict, so both sides should go through this function.
std::string stage_file(size_t k, const char* what) {
    return "s" + std::to_string(k) + "_" + what + ".memh";
}

// Neurons stepped a clock in the layer that steps the most: the lanes of the output stream.
long long out_lanes(const std::vector<Stage>& stages) {
    // The stream is as wide as the widest layer needs; a layer with fewer lanes leaves the upper
    // valid bits at zero.
    long long lanes = 1;
    for (const Stage& s : stages)
        lanes = std::max(lanes, s.neuron_lanes);
    return lanes;
}

// Bits of a group index of a neuron layer.
long long group_bits(const Stage& s) {
    // 5 neurons stepped 2 a clock make 3 groups, so 2 bits.
    return bits_for(ceil_div(s.n_out, s.neuron_lanes));
}

// Bits of a neuron index of the widest layer.
long long index_bits(const std::vector<Stage>& stages) {
    // out_index is shared by the layers, so it must hold the highest neuron index of the largest
    // one.
    long long bits = 1;
    for (const Stage& s : stages)
        bits = std::max(bits, bits_for(s.n_out));
    return bits;
}

// The last connection gets no comma, since Verilog's port list does not take a trailing one.
void connect(std::ostringstream& o, const char* port, const std::string& signal, bool last) {
    o << "      ." << port << "(" << signal << ")" << (last ? "\n" : ",\n");
}

// One nolar_synapse: `dense` over events read through `events` (count, address, index, value
// signals), `prefix` naming its memory images.
struct SynapseWiring {
    // These are Verilog expressions pasted in as they are: a signal name, a bit of a vector or a
    // constant. `files` is the start of the image names, for example "s0_" or "s0_rec_".
    std::string name, files, start, done, count, addr, index, value, rd_en, rd_addr, rd_data;
    // `event_bits` is the width of the event index and of the list address alike, since a list has
    // at most one event for each input.
    long long n_in = 0, n_out = 0, event_bits = 1, lanes = 1, neuron_lanes = 1, group_bits = 1;
    // With spikes each event has the constant value +1, so `values` is not read.
    bool spikes = true;
    Type values; // the type of event values when not spikes
};

// Prints one instance from the layer's types and its wiring. The booleans go through the stream as
// 0 or 1, which the Verilog parameters need. A spike's value is typed as 2 bits with no fraction,
// to match the constant 2'sd1 that the callers wire in. WEIGHTS gets a name without an ending,
// because the weights are split into numbered bank files, while BIAS names one whole file.
void synapse_instance(std::ostringstream& o, const Dense& d, const SynapseWiring& w) {
    o << "  nolar_synapse #(\n"
      << "      .N_IN(" << w.n_in << "),\n      .N_OUT(" << w.n_out << "),\n"
      << "      .LANES(" << w.lanes << "),\n      .NL(" << w.neuron_lanes << "),\n"
      << "      .WW(" << d.weight.width << "),\n      .FW(" << d.weight.fraction << "),\n"
      << "      .WA(" << d.accum.width << "),\n      .FA(" << d.accum.fraction << "),\n"
      << "      .SAT_A(" << d.accum.saturates << "),\n"
      << "      .WR(" << d.result.width << "),\n      .FR(" << d.result.fraction << "),\n"
      << "      .SAT_R(" << d.result.saturates << "),\n"
      << "      .SPIKES(" << w.spikes << "),\n"
      << "      .WX(" << (w.spikes ? 2 : w.values.width) << "),\n"
      << "      .FX(" << (w.spikes ? 0 : w.values.fraction) << "),\n"
      << "      .WEIGHTS(\"" << w.files << "weights\"),\n"
      << "      .BIAS(\"" << w.files << "bias.memh\"),\n"
      << "      .IN_AW(" << w.event_bits << "),\n      .EV_AW(" << w.event_bits << "),\n"
      << "      .RD_AW(" << w.group_bits << ")\n"
      << "  ) " << w.name << " (\n";
    connect(o, "clk", "clk", false);
    connect(o, "rst", "rst", false);
    connect(o, "start", w.start, false);
    connect(o, "done", w.done, false);
    connect(o, "ev_count", w.count, false);
    connect(o, "ev_addr", w.addr, false);
    connect(o, "ev_index", w.index, false);
    connect(o, "ev_value", w.value, false);
    connect(o, "rd_en", w.rd_en, false);
    connect(o, "rd_group", w.rd_addr, false);
    connect(o, "rd_data", w.rd_data, true);
    o << "  );\n";
}

// The units the controller starts in turn each step: (what, stage) with what 0 the dense
// layer, 1 the recurrent dense layer, 2 the neurons.
std::vector<std::pair<int, size_t>> step_units(const std::vector<Stage>& stages) {
    // The place in this list is the unit's phase number in the controller. For two stages of which
    // the first is recurrent it is (0,0), (1,0), (2,0), (0,1), (2,1).
    std::vector<std::pair<int, size_t>> units;
    for (size_t k = 0; k < stages.size(); ++k) {
        units.emplace_back(0, k);
        // It must come before the stage's own neurons: they write the spike list anew, and the
        // recurrent layer has to read the spikes of the step before.
        if (stages[k].recurrent)
            units.emplace_back(1, k);
        units.emplace_back(2, k);
    }
    return units;
}

// The unit (1, 0) with "start" gives "rec_start[0]".
std::string unit_signal(const std::pair<int, size_t>& u, const char* what) {
    static const char* const names[] = {"syn_", "rec_", "neu_"};
    return std::string(names[u.first]) + what + "[" + std::to_string(u.second) + "]";
}

// Prints the network's top module: first the ports and the input list, then the layers of each
// stage and the wires between them, then the output stream and the controller. test_bench derives
// the same port widths from the same helpers, so a change to a port here must be made there as
// well.
std::string top_module(long long in_size, const Type& in, const std::vector<Stage>& stages,
                       long long out_width) {
    std::ostringstream o;
    const size_t count = stages.size();
    // The input counter is printed one bit wider than this, because it must also hold `in_size`
    // itself: 8 inputs need 3 index bits, but a step with all 8 nonzero counts to 8, which takes
    // 4.
    const long long in_aw = bits_for(in_size);
    const long long out_aw = index_bits(stages);
    const long long layer_w = bits_for(static_cast<long long>(count));
    const std::vector<std::pair<int, size_t>> units = step_units(stages);
    // Counted with one value to spare above the last phase: 2 units give 2 bits.
    const long long phase_w = bits_for(static_cast<long long>(units.size()) + 1);
    const long long lanes_out = out_lanes(stages);
    o << "// Generated: the network's chain of layers, its controller and its streaming ports.\n"
         "// Write the step's nonzero inputs (in_we, in_index, in_value: codes of the input\n"
         "// type), pulse start, wait for done; every spike (and every LI value) comes out on\n"
         "// out_* as it is computed: out_valid has a bit a lane, lane m being neuron\n"
         "// out_index + m, its value out_value[m * "
      << out_width << " +: " << out_width
      << "].\n"
         "// Pulse clear (and wait for done) before a new sample.\n"
         "module nolar_top (\n"
         "    input wire clk,\n    input wire rst,\n    input wire in_we,\n"
      << "    input wire [" << in_aw - 1 << ":0] in_index,\n"
      << "    input wire signed [" << in.width - 1 << ":0] in_value,\n"
      << "    input wire start,\n    input wire clear,\n    output reg done,\n"
      << "    output reg [" << lanes_out - 1 << ":0] out_valid,\n"
      << "    output reg [" << layer_w - 1 << ":0] out_layer,\n"
      << "    output reg [" << out_aw - 1 << ":0] out_index,\n"
      << "    output reg [" << lanes_out * out_width - 1 << ":0] out_value\n);\n";
    // The input events of the step.
    o << "  reg [" << in_aw - 1 << ":0] in_list_index[0:" << in_size - 1 << "];\n"
      << "  reg signed [" << in.width - 1 << ":0] in_list_value[0:" << in_size - 1 << "];\n"
      << "  reg [" << in_aw << ":0] in_count;\n"
      << "  wire [" << in_aw - 1 << ":0] in_addr;\n"
      << "  reg [" << in_aw - 1 << ":0] in_q_index;\n"
      << "  reg signed [" << in.width - 1 << ":0] in_q_value;\n"
      << "  always @(posedge clk) begin\n"
      << "    if (in_we) begin\n"
      << "      in_list_index[in_count[" << in_aw - 1 << ":0]] <= in_index;\n"
      << "      in_list_value[in_count[" << in_aw - 1 << ":0]] <= in_value;\n"
      << "    end\n"
      << "    in_q_index <= in_list_index[in_addr];\n"
      << "    in_q_value <= in_list_value[in_addr];\n"
      << "  end\n\n";
    // One bit a stage in each of these vectors, addressed as unit_signal prints them.
    o << "  reg [" << count - 1 << ":0] syn_start, rec_start, neu_start;\n"
      << "  reg neu_clear, first_step;\n"
      << "  wire [" << count - 1 << ":0] syn_done, rec_done, neu_done;\n"
      << "  reg [" << phase_w - 1 << ":0] phase;\n";
    // Each stage's signals start with "s<k>_", so the stages can refer to each other's wires by
    // number alone.
    for (size_t k = 0; k < count; ++k) {
        const Stage& s = stages[k];
        const std::string p = "s" + std::to_string(k) + "_";
        const std::string ks = std::to_string(k);
        const long long aw = bits_for(s.n_out), gw = group_bits(s), nl = s.neuron_lanes;
        // The events of a stage are indices into the values before it: the network's inputs for
        // stage 0, the neurons of the previous stage after that.
        const long long src_aw = k == 0 ? in_aw : bits_for(stages[k - 1].n_out);
        o << "\n  // Stage " << k << ": a dense layer of " << s.n_in << " x " << s.n_out
          << (s.recurrent ? " and a recurrent one" : "") << ", then its "
          << (s.kind == 0   ? "LIF"
              : s.kind == 1 ? "CubaLIF"
                            : "LI")
          << " layer.\n";
        // The wires of the stage. ev_count has a bit more than the index, so that it can count
        // every neuron of the layer firing in one step. rec_data is declared for a stage without
        // recurrence as well, 2 bits a lane, since the neuron layer's port is connected either
        // way.
        o << "  wire " << p << "rd_en;\n"
          << "  wire [" << gw - 1 << ":0] " << p << "rd_group;\n"
          << "  wire [" << nl * s.dense.result.width - 1 << ":0] " << p << "rd_data;\n"
          << "  wire [" << aw << ":0] " << p << "ev_count;\n"
          << "  wire [" << aw - 1 << ":0] " << p << "ev_index;\n"
          << "  wire [" << aw - 1 << ":0] " << p << "ev_addr;\n"
          << "  wire [" << aw - 1 << ":0] " << p << "rec_addr;\n"
          << "  wire [" << aw - 1 << ":0] " << p << "next_addr;\n"
          << "  wire [" << nl - 1 << ":0] " << p << "out_valid;\n"
          << "  wire [" << aw - 1 << ":0] " << p << "out_index;\n"
          << "  wire [" << nl * s.membrane.width - 1 << ":0] " << p << "out_value;\n"
          << "  wire [" << nl * (s.recurrent ? s.loop.result.width : 2) - 1 << ":0] " << p
          << "rec_data;\n";
        // Stage 0 has no such wire: it drives in_addr, the read address of the input list.
        if (k > 0)
            o << "  wire [" << src_aw - 1 << ":0] " << p << "src_addr;\n";
        SynapseWiring w;
        w.name = p + "synapse";
        w.files = p;
        w.start = "syn_start[" + ks + "]";
        w.done = "syn_done[" + ks + "]";
        w.n_in = s.n_in;
        w.n_out = s.n_out;
        w.event_bits = src_aw;
        w.lanes = s.lanes;
        w.neuron_lanes = nl;
        w.group_bits = gw;
        w.rd_en = p + "rd_en";
        w.rd_addr = p + "rd_group";
        w.rd_data = p + "rd_data";
        // Stage 0 reads the input list, whose events carry codes of the input type.
        if (k == 0) {
            w.spikes = false;
            w.values = in;
            w.count = "in_count";
            w.addr = "in_addr";
            w.index = "in_q_index";
            w.value = "in_q_value";
        } else {
            // A later stage reads the event list kept by the neuron layer before it. It drives its
            // own src_addr, which that layer's stage passes on as its next_addr.
            const std::string q = "s" + std::to_string(k - 1) + "_";
            w.count = q + "ev_count";
            w.addr = p + "src_addr";
            w.index = q + "ev_index";
            w.value = "2'sd1";
        }
        synapse_instance(o, s.dense, w);
        if (s.recurrent) { // reads this layer's own list: the spikes of the step before
            // The copy keeps the lanes, the group width and the read enable and address of the
            // feed-forward layer. The neurons thus fetch the same group from both result memories
            // at once; only the data wire differs.
            SynapseWiring r = w;
            r.name = p + "recurrent";
            r.files = p + "rec_";
            r.start = "rec_start[" + ks + "]";
            r.done = "rec_done[" + ks + "]";
            r.n_in = s.n_out;
            r.event_bits = aw;
            r.spikes = true;
            r.count = p + "ev_count";
            r.addr = p + "rec_addr";
            r.index = p + "ev_index";
            r.value = "2'sd1";
            r.rd_data = p + "rec_data";
            synapse_instance(o, s.loop, r);
        } else {
            // Without a recurrent layer its signals are tied to zero, so the neuron layer's inputs
            // are not left floating. The controller does not wait for this rec_done, because
            // step_units lists no such unit.
            o << "  assign rec_done[" << k << "] = 1'b0;\n"
              << "  assign " << p << "rec_data = 0;\n"
              << "  assign " << p << "rec_addr = 0;\n";
        }
        // The list is read by the recurrent layer in its phase, by the next stage otherwise.
        o << "  assign " << p << "next_addr = "
          << (k + 1 < count ? "s" + std::to_string(k + 1) + "_src_addr" : std::string("0"))
          << ";\n";
        // Finds the phase in which this stage's recurrent layer runs; without one the value stays
        // 0 and is not used.
        size_t rec_phase = 0;
        for (size_t u = 0; u < units.size(); ++u)
            if (units[u] == std::make_pair(1, k))
                rec_phase = u;
        // The event list has one read address for two readers that run in different phases. For a
        // recurrent stage 0 this prints "phase == 1 ? s0_rec_addr : s0_next_addr"; otherwise the
        // next stage has the address to itself.
        o << "  assign " << p << "ev_addr = "
          << (s.recurrent ? "phase == " + std::to_string(rec_phase) + " ? " + p + "rec_addr : "
                          : std::string(""))
          << p << "next_addr;\n";
        // The file names are given for every kind, also for memories the kind does not use;
        // project_files writes zeros into those. Without recurrence WR2 is 2, the width that
        // rec_data was declared with.
        o << "  nolar_neuron_layer #(\n"
          << "      .KIND(" << s.kind << "),\n      .N(" << s.n_out << "),\n"
          << "      .NL(" << nl << "),\n"
          << "      .WV(" << s.membrane.width << "),\n      .FV(" << s.membrane.fraction << "),\n"
          << "      .SAT_V(" << s.membrane.saturates << "),\n"
          << "      .WP(" << s.param.width << "),\n      .FP(" << s.param.fraction << "),\n"
          << "      .WX(" << s.dense.result.width << "),\n      .FX(" << s.dense.result.fraction
          << "),\n"
          << "      .RESET(" << s.reset << "),\n      .CURRENT_FIRST(" << s.current_first << "),\n"
          << "      .DECAY(\"" << stage_file(k, "decay") << "\"),\n"
          << "      .V_LEAK(\"" << stage_file(k, "v_leak") << "\"),\n"
          << "      .THRESHOLD(\"" << stage_file(k, "threshold") << "\"),\n"
          << "      .REST(\"" << stage_file(k, "rest") << "\"),\n"
          << "      .DECAY_SYN(\"" << stage_file(k, "decay_syn") << "\"),\n"
          << "      .REC(" << s.recurrent << "),\n"
          << "      .WR2(" << (s.recurrent ? s.loop.result.width : 2) << "),\n"
          << "      .FR2(" << (s.recurrent ? s.loop.result.fraction : 0) << "),\n"
          << "      .AW(" << aw << "),\n      .GW(" << gw << ")\n"
          << "  ) " << p << "neurons (\n";
        connect(o, "clk", "clk", false);
        connect(o, "rst", "rst", false);
        connect(o, "start", "neu_start[" + ks + "]", false);
        connect(o, "clear", "neu_clear", false);
        connect(o, "done", "neu_done[" + ks + "]", false);
        connect(o, "rd_en", p + "rd_en", false);
        connect(o, "rd_group", p + "rd_group", false);
        connect(o, "rd_data", p + "rd_data", false);
        connect(o, "rec_data", p + "rec_data", false);
        // first_step is high from a reset or clear until the first step ends, and so marks the
        // step that has no spikes before it.
        connect(o, "rec_off", "first_step", false);
        connect(o, "ev_count", p + "ev_count", false);
        connect(o, "ev_addr", p + "ev_addr", false);
        connect(o, "ev_index", p + "ev_index", false);
        connect(o, "out_valid", p + "out_valid", false);
        connect(o, "out_index", p + "out_index", false);
        connect(o, "out_value", p + "out_value", true);
        o << "  );\n";
    }
    // The stream: one layer computes at a time.
    o << "\n  always @(posedge clk) begin\n    out_valid <= 0;\n";
    // Each layer gets its own `if`. Only one computes at a time, so the blocks do not compete for
    // the output registers; with two active, the later stage's assignment would win.
    for (size_t k = 0; k < count; ++k) {
        const std::string p = "s" + std::to_string(k) + "_";
        const long long wv = stages[k].membrane.width;
        o << "    if (" << p << "out_valid != 0) begin\n      out_valid <= " << p << "out_valid;\n"
          << "      out_layer <= " << k << ";\n      out_index <= " << p << "out_index;\n";
        // Each lane is widened from the stage's membrane width to the common one, and $signed
        // makes that a sign extension. With 16 bits in and 24 out, lane 1 goes from bit 16 of the
        // layer's bus to bit 24 of the stream.
        for (long long m = 0; m < stages[k].neuron_lanes; ++m)
            o << "      out_value[" << m * out_width << " +: " << out_width << "] <= $signed(" << p
              << "out_value[" << m * wv << " +: " << wv << "]);\n";
        o << "    end\n";
    }
    // The start bits fall back to zero each clock, so a start lasts one clock. Inputs are counted
    // only while the controller is idle, and clear wins when it comes together with start. During
    // a clear, neu_done is gathered in `cleared`, because layers of different sizes may finish on
    // different clocks; done comes once every bit is set.
    o << "  end\n";
    // The controller: each unit of the step in turn; clear runs every neuron layer's clearing
    // pass at once.
    o << "\n  reg busy, clearing;\n"
      << "  reg [" << count - 1 << ":0] cleared;\n"
      << "  always @(posedge clk) begin\n"
      << "    syn_start <= 0;\n    rec_start <= 0;\n    neu_start <= 0;\n"
      << "    neu_clear <= 1'b0;\n    done <= 1'b0;\n"
      << "    if (rst) begin\n      busy <= 1'b0;\n      in_count <= 0;\n"
      << "      first_step <= 1'b1;\n      phase <= 0;\n"
      << "    end else if (!busy) begin\n"
      << "      if (in_we) in_count <= in_count + 1'b1;\n"
      << "      if (clear) begin\n        busy <= 1'b1;\n        clearing <= 1'b1;\n"
      << "        cleared <= 0;\n        neu_clear <= 1'b1;\n        first_step <= 1'b1;\n"
      << "      end else if (start) begin\n        busy <= 1'b1;\n        clearing <= 1'b0;\n"
      << "        phase <= 0;\n        " << unit_signal(units[0], "start") << " <= 1'b1;\n"
      << "      end\n"
      << "    end else if (clearing) begin\n"
      << "      cleared <= cleared | neu_done;\n"
      << "      if ((cleared | neu_done) == {" << count << "{1'b1}}) begin\n"
      << "        busy <= 1'b0;\n        done <= 1'b1;\n      end\n"
      << "    end else begin\n      case (phase)\n";
    // Each phase waits for its unit's done and then starts the next one, so the units run strictly
    // one after another.
    for (size_t u = 0; u < units.size(); ++u) {
        o << "        " << u << ": if (" << unit_signal(units[u], "done") << ") begin\n";
        // The last unit ends the step: it raises done, empties the input list for the next step
        // and ends the first-step state. The list has to last until then, since stage 0 reads it
        // by count.
        if (u + 1 < units.size())
            o << "          " << unit_signal(units[u + 1], "start") << " <= 1'b1;\n"
              << "          phase <= " << u + 1 << ";\n";
        else
            o << "          busy <= 1'b0;\n          done <= 1'b1;\n          in_count <= 0;\n"
              << "          first_step <= 1'b0;\n          phase <= 0;\n";
        o << "        end\n";
    }
    o << "        default: busy <= 1'b0;\n      endcase\n    end\n  end\nendmodule\n";
    return o.str();
}

// Prints the bench that drives nolar_top directly. One sample of one step with the single input 3
// at code 5 is the words 1, 1, 1, 3, 5, and WORDS must be set to their number, here 5. Signals are
// driven and read at the falling edge, half a clock away from the design's registers. The count of
// clocks starts at 1 in wait_done, and one more is added for the start pulse.
std::string test_bench(long long in_size, const Type& in, const std::vector<Stage>& stages,
                       long long out_width) {
    const size_t layers = stages.size();
    std::ostringstream o;
    const long long in_aw = bits_for(in_size);
    o << "// Generated: runs the samples of STIMULUS (64-bit words: samples, steps, then per\n"
         "// sample and step the count of nonzero inputs and each one's index and code) and\n"
         "// writes TRACE: \"E sample step layer index value\" for each spike or LI value,\n"
         "// \"C sample step clocks\" for each step.\n"
         "`timescale 1ns / 1ps\n"
         "module nolar_tb;\n"
         "  parameter STIMULUS = \"stimulus.memh\";\n  parameter TRACE = \"trace.txt\";\n"
         "  parameter WORDS = 2;\n"
         "  reg clk = 1'b0;\n  always #5 clk = ~clk;\n"
         "  reg rst = 1'b1, in_we = 1'b0, start = 1'b0, clear = 1'b0;\n"
      << "  reg [" << in_aw - 1 << ":0] in_index = 0;\n"
      << "  reg signed [" << in.width - 1 << ":0] in_value = 0;\n"
      << "  wire done;\n"
      << "  wire [" << out_lanes(stages) - 1 << ":0] out_valid;\n"
      << "  wire [" << bits_for(static_cast<long long>(layers)) - 1 << ":0] out_layer;\n"
      << "  wire [" << index_bits(stages) - 1 << ":0] out_index;\n"
      << "  wire [" << out_lanes(stages) * out_width - 1 << ":0] out_value;\n"
      << "  nolar_top dut (\n"
         "      .clk(clk),\n      .rst(rst),\n      .in_we(in_we),\n      .in_index(in_index),\n"
         "      .in_value(in_value),\n      .start(start),\n      .clear(clear),\n"
         "      .done(done),\n      .out_valid(out_valid),\n      .out_layer(out_layer),\n"
         "      .out_index(out_index),\n      .out_value(out_value)\n  );\n"
         "  reg [63:0] words[0:WORDS-1];\n"
         "  integer f, p, s, t, k, n, m, samples, steps, clocks;\n"
         "  always @(negedge clk)\n"
      << "    for (m = 0; m < " << out_lanes(stages) << "; m = m + 1)\n"
      << "      if (out_valid[m])\n"
         "        $fwrite(f, \"E %0d %0d %0d %0d %0d\\n\", s, t, out_layer, out_index + m,\n"
      << "                $signed(out_value[m*" << out_width << "+:" << out_width
      << "]));\n"
         "  task wait_done;\n    begin\n      clocks = 1;\n"
         "      @(negedge clk);\n      while (!done) begin\n"
         "        @(negedge clk);\n        clocks = clocks + 1;\n      end\n    end\n  endtask\n"
         "  initial begin\n"
         "    $readmemh(STIMULUS, words);\n    f = $fopen(TRACE, \"w\");\n"
         "    samples = words[0];\n    steps = words[1];\n    p = 2;\n    s = 0;\n    t = 0;\n"
         "    repeat (3) @(negedge clk);\n    rst = 1'b0;\n"
         "    for (s = 0; s < samples; s = s + 1) begin\n"
         "      @(negedge clk) clear = 1'b1;\n      @(negedge clk) clear = 1'b0;\n"
         "      wait_done;\n"
         "      for (t = 0; t < steps; t = t + 1) begin\n"
         "        n = words[p];\n        p = p + 1;\n"
         "        for (k = 0; k < n; k = k + 1) begin\n"
         "          @(negedge clk);\n          in_we = 1'b1;\n"
         "          in_index = words[p];\n          in_value = words[p+1];\n"
         "          p = p + 2;\n        end\n"
         "        @(negedge clk);\n        in_we = 1'b0;\n        start = 1'b1;\n"
         "        @(negedge clk) start = 1'b0;\n"
         "        wait_done;\n        clocks = clocks + 1;\n"
         "        $fwrite(f, \"C %0d %0d %0d\\n\", s, t, clocks);\n"
         "      end\n    end\n"
         "    $fclose(f);\n    $finish;\n  end\nendmodule\n";
    return o.str();
}

// nolar_uart_shell for this network, its bit time the parameter CLKS_PER_BIT of the module it
// stands in, its receive line `rx` and its send line `tx`.
std::string shell_instance(long long in_size, const Type& in, const std::vector<Stage>& stages,
                           long long out_width, const char* rx, const char* tx) {
    // LAST is the index of the final stage, whose size goes into N_OUT, and FIRES is 0 when that
    // stage is LI and gives values, not spikes. CLKS_PER_BIT is passed on by name, so the module
    // around the instance must declare a parameter of that name.
    const Stage& last = stages.back();
    std::ostringstream o;
    o << "  nolar_uart_shell #(\n"
      << "      .IN_AW(" << bits_for(in_size) << "),\n      .IN_W(" << in.width << "),\n"
      << "      .N_OUT(" << last.n_out << "),\n      .OUT_AW(" << index_bits(stages) << "),\n"
      << "      .OUT_W(" << out_width << "),\n      .LANES(" << out_lanes(stages) << "),\n"
      << "      .LAYER_W(" << bits_for(static_cast<long long>(stages.size())) << "),\n"
      << "      .LAST(" << stages.size() - 1 << "),\n      .FIRES(" << (last.kind != 2) << "),\n"
      << "      .CLKS_PER_BIT(CLKS_PER_BIT)\n"
      << "  ) shell (\n      .clk(clk),\n      .rst(rst),\n      .uart_rx(" << rx << "),\n"
      << "      .uart_tx(" << tx << ")\n  );\n";
    return o.str();
}

// The network on a board: its clock, a reset held for the first clocks, the UART pins.
std::string board_module(long long in_size, const Type& in, const std::vector<Stage>& stages,
                         long long out_width) {
    // The reset needs no pin: power_on starts at 0 and counts up to 15, where it stops, so rst is
    // high for the first 15 clock edges. This rests on the register having its initial value after
    // configuration.
    std::ostringstream o;
    o << "// Generated: the network behind its UART shell on a board (nolar_uart_shell's\n"
         "// protocol), CLKS_PER_BIT clocks a bit: the board's clock over the baud rate.\n"
         "module nolar_board #(\n    parameter CLKS_PER_BIT = 217\n) (\n"
         "    input  wire clk,\n    input  wire uart_rx,\n    output wire uart_tx\n);\n"
         "  reg [3:0] power_on = 4'd0;  // reset for the first clocks after configuration\n"
         "  wire rst = power_on != 4'hf;\n"
         "  always @(posedge clk) if (rst) power_on <= power_on + 1'b1;\n"
      << shell_instance(in_size, in, stages, out_width, "uart_rx", "uart_tx") << "endmodule\n";
    return o.str();
}

// A test bench of the shell, paced as a host is: HOST holds 32-bit words, a byte to send
// (below 256) or, with the top bit set, the count of reply bytes to wait for (so far, in all)
// before sending on; the bytes coming back are written to REPLY (one a line, decimal).
std::string uart_bench(long long in_size, const Type& in, const std::vector<Stage>& stages,
                       long long out_width) {
    // A host word of 41 (hex) sends that byte as a start bit, eight bits lowest first and a stop
    // bit; 80000003 waits until three reply bytes have come in all. The receiver waits one and a
    // half bits after the falling edge, 12 clocks at 8 a bit, to land in the middle of bit 0, then
    // a whole bit each time. After bit 7 that leaves it inside the stop bit, ready for the next
    // start.
    std::ostringstream o;
    o << "// Generated: the UART shell co-simulated with a host's bytes.\n"
         "`timescale 1ns / 1ps\n"
         "module nolar_uart_tb;\n"
         "  parameter HOST = \"uart_host.memh\";\n  parameter REPLY = \"uart_reply.txt\";\n"
         "  parameter WORDS = 1;\n  parameter CLKS_PER_BIT = 8;\n"
         "  reg clk = 1'b0;\n  always #5 clk = ~clk;\n"
         "  reg rst = 1'b1, rx = 1'b1;\n  wire tx;\n"
      << shell_instance(in_size, in, stages, out_width, "rx", "tx")
      << "  reg [31:0] host[0:WORDS-1];\n"
         "  integer f, k, b, c, received;\n"
         "  reg [7:0] byte_in;\n"
         "  // The bytes coming back, read in the middle of each bit.\n"
         "  initial begin\n    received = 0;\n"
         "    forever begin\n      @(negedge tx);\n"
         "      repeat (CLKS_PER_BIT + CLKS_PER_BIT / 2) @(posedge clk);\n"
         "      for (c = 0; c < 8; c = c + 1) begin\n"
         "        byte_in[c] = tx;\n        repeat (CLKS_PER_BIT) @(posedge clk);\n"
         "      end\n      $fwrite(f, \"%0d\\n\", byte_in);\n      received = received + 1;\n"
         "    end\n  end\n"
         "  initial begin\n    $readmemh(HOST, host);\n    f = $fopen(REPLY, \"w\");\n"
         "    repeat (20) @(posedge clk);\n    rst = 1'b0;\n    repeat (4) @(posedge clk);\n"
         "    for (k = 0; k < WORDS; k = k + 1) begin\n"
         "      if (host[k][31]) begin\n"
         "        while (received < host[k][30:0]) @(posedge clk);\n"
         "      end else begin\n"
         "        rx = 1'b0;\n        repeat (CLKS_PER_BIT) @(posedge clk);\n"
         "        for (b = 0; b < 8; b = b + 1) begin\n"
         "          rx = host[k][b];\n          repeat (CLKS_PER_BIT) @(posedge clk);\n"
         "        end\n"
         "        rx = 1'b1;\n        repeat (CLKS_PER_BIT) @(posedge clk);\n"
         "      end\n    end\n"
         "    repeat (2 * CLKS_PER_BIT) @(posedge clk);\n"
         "    $fclose(f);\n    $finish;\n  end\nendmodule\n";
    return o.str();
}

// A dense layer's weights as nolar_synapse reads them: words of `lanes` codes (output
// group * lanes + lane of each input, zeros past the outputs), input-major, in banks of its
// BANK words, a memory image each (s<k>_<what>_b0000.memh, ...), the last filled with zeros.
void banked_images(nb::dict& files, size_t k, const char* what, const Dense& d, long long n_in,
                   long long lanes) {
    // Words in one bank file. The files are cut to this size, so it has to match the bank size of
    // nolar_synapse.
    constexpr size_t kBank = 1024;
    // Each input's row is padded to whole words, so that no word mixes two inputs: 5 outputs in 4
    // lanes take 8 places, which is 2 words an input.
    const size_t n_out = d.bias.size(),
                 per_input =
                     static_cast<size_t>(ceil_div(static_cast<long long>(n_out), lanes) * lanes);
    const size_t words = static_cast<size_t>(n_in) * per_input / static_cast<size_t>(lanes);
    const size_t lanes_n = static_cast<size_t>(lanes);
    for (size_t first = 0, bank = 0; first < words; first += kBank, ++bank) {
        // Always a whole bank, whatever is left of the words, so the places not written below stay
        // zero.
        std::vector<int64_t> part(kBank * lanes_n, 0);
        for (size_t word = first; word < std::min(first + kBank, words); ++word) {
            // Splits the word number into its input and first output. With 5 outputs and 4 lanes,
            // word 3 starts at place 12, which is input 1, output 4.
            const size_t i = word * lanes_n / per_input, j0 = word * lanes_n % per_input;
            // Stops at the last real output: in that example only lane 0 is filled, from weights[1
            // * 5 + 4], and lanes 1 to 3 stay zero.
            for (size_t l = 0; l < lanes_n && j0 + l < n_out; ++l)
                part[(word - first) * lanes_n + l] = d.weights[i * n_out + j0 + l];
        }
        // Large enough: the limit on weights keeps a layer within 2^20 words, so the bank number
        // goes no higher than 1023.
        char number[8];
        std::snprintf(number, sizeof number, "%04zu", bank);
        std::string name = "s" + std::to_string(k) + "_" + what + "_b" + number + ".memh";
        files[nb::str(name.c_str())] = text(word_image(part, d.weight.width, lanes_n));
    }
}

} // namespace

// The entry point: checks the design dict, then returns the files as name to text and leaves
// writing them to the caller. Everything is read before the first file is made, so a bad design
// raises without a partial result.
nb::dict project_files(nb::handle design) {
    const std::string at = "design";
    const long long in_size = whole(field(design, "input_size", at), "input_size", 1, kMaxSize);
    // Two parts as for a weight, read here directly because the messages name the input rather
    // than a stage.
    std::vector<nb::object> in_parts = unpack(field(design, "input_type", at), 2);
    Type in;
    in.width = whole(in_parts[0], "input width", 2, kMaxWidth);
    in.fraction = whole(in_parts[1], "input fraction", 0, in.width - 1);
    nb::object stage_list = field(design, "stages", at);
    if (!PyList_Check(stage_list.ptr()) || PyList_GET_SIZE(stage_list.ptr()) == 0)
        refuse("stages must be a list of one stage or more");
    std::vector<Stage> stages;
    // The width of a value on the output stream, which grows to the widest membrane of the
    // network; 2 is the smallest width a type may have.
    long long out_width = 2;
    for (nb::handle s : nb::iter(stage_list)) {
        stages.push_back(read_stage(s, stages.size()));
        const Stage& st = stages.back();
        // The stage is already in the list, so the one before it is at size - 2. A first stage
        // must take the network's inputs, a later one exactly the outputs of its predecessor.
        if (stages.size() == 1 ? st.n_in != in_size : st.n_in != stages[stages.size() - 2].n_out)
            refuse("stage " + std::to_string(stages.size() - 1) +
                   ": its inputs are not the values before it");
        out_width = std::max(out_width, st.membrane.width);
    }
    if (stages.size() > 64)
        refuse("more than 64 stages");

    nb::dict files;
    files["nolar_top.v"] = text(top_module(in_size, in, stages, out_width));
    files["nolar_tb.v"] = text(test_bench(in_size, in, stages, out_width));
    files["nolar_board.v"] = text(board_module(in_size, in, stages, out_width));
    files["nolar_uart_tb.v"] = text(uart_bench(in_size, in, stages, out_width));
    // The images of each stage, under the names that top_module printed for it.
    for (size_t k = 0; k < stages.size(); ++k) {
        const Stage& s = stages[k];
        const size_t n = static_cast<size_t>(s.n_out);
        // Words of `lanes` codes; a kind without the memory gets zeros: the library reads
        // every image it declares.
        auto image = [&](const char* what, const std::vector<int64_t>& values, long long width,
                         long long lanes = 0) {
            // Zero means one group of neurons a word, as the neuron layer reads its memories; the
            // biases pass the dense layer's lanes instead.
            lanes = lanes ? lanes : s.neuron_lanes;
            // A stage has at least one neuron, so an empty vector can only mean that the kind
            // lacks this memory.
            std::vector<int64_t> filled = values.empty() ? std::vector<int64_t>(n) : values;
            files[nb::str(stage_file(k, what).c_str())] =
                text(word_image(in_words(filled, lanes, n), width, static_cast<size_t>(lanes)));
        };
        banked_images(files, k, "weights", s.dense, s.n_in, s.lanes);
        // The width must be the one the code was checked against, and a bias is an accumulator
        // code.
        image("bias", s.dense.bias, s.dense.accum.width, s.lanes);
        // The recurrent layer has as many outputs as the stage and runs with the same lanes, so
        // its images are laid out in the same way.
        if (s.recurrent) {
            banked_images(files, k, "rec_weights", s.loop, s.n_out, s.lanes);
            image("rec_bias", s.loop.bias, s.loop.accum.width, s.lanes);
        }
        image("decay", s.decay, s.param.width);
        image("v_leak", s.v_leak, s.param.width);
        image("threshold", s.threshold, s.param.width);
        // The one per-neuron memory in the membrane's type; the others use the parameter type.
        image("rest", s.rest, s.membrane.width);
        image("decay_syn", s.decay_syn, s.param.width);
    }
    return files;
}

} // namespace nolar::rtl
