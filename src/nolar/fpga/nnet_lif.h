// Layers of leaky integrate-and-fire neurons for hls4ml: one call is one time step.
//
// The states are kept between calls of the top function (static state). They start at 0 and
// return to 0 after every `steps_per_sample` calls, so that a sample of T steps is T calls and
// the next call starts the next sample; with steps_per_sample = 0 they are never reset.
//
// lif, per neuron and step:
//     v = decay * (v - v_leak) + v_leak;  v = v + x;  (each in membrane_t)
//     spike = v >= threshold;  then by `reset`: 0, after a spike v = v_leak; 1, after a spike
//     v = v - threshold; 2, in the next step, after v = v + x, v = v - threshold (in membrane_t);
//     3, never.
// cuba_lif, a current-based LIF: per neuron and step, first the current
//     i = decay_syn * i + x  (in membrane_t)
// then the LIF step above with x the new current (current_first) or the one of the step before.
// li, a leaky integrator whose output is its membrane: per value and step
//     v = decay * (v - v_leak) + v_leak;  v = v + x;  out = v  (each in membrane_t)
//
// hls4ml's own spiking layers (nnet_snn.h: if_neuron, lif_neuron and their configs, after 1.3)
// use other names: both headers can be included in one project.
#ifndef NNET_LIF_H_
#define NNET_LIF_H_

#include "hls_stream.h"
#include "nnet_common.h"
#include "nnet_types.h"

namespace nnet {

struct lif_config {
    static const unsigned n_in = 10;
    static const unsigned steps_per_sample = 0;
    static const unsigned reset = 0;
    static const bool multi = false;
    static const unsigned max_spikes = 0; // a multi-spike neuron's cap a step (0: none)
    typedef ap_fixed<16, 6> membrane_t;
    typedef ap_fixed<16, 6> decay_t;
    typedef ap_fixed<16, 6> v_leak_t;
    typedef ap_fixed<16, 6> threshold_t;
};

struct cuba_lif_config : lif_config {
    static const bool current_first = true;
    typedef ap_fixed<16, 6> decay_syn_t;
};

struct li_config {
    static const unsigned n_in = 10;
    static const unsigned steps_per_sample = 0;
    typedef ap_fixed<16, 6> membrane_t;
    typedef ap_fixed<16, 6> decay_t;
    typedef ap_fixed<16, 6> v_leak_t;
};

// Whether this call starts a sample (the states return to 0), and the counter moved on.
template <typename CONFIG_T> bool lif_starts_sample(const unsigned step) {
    #pragma HLS INLINE
    return CONFIG_T::steps_per_sample > 0 && step == 0;
}

template <typename CONFIG_T> void lif_next_step(unsigned &step) {
    #pragma HLS INLINE
    if (CONFIG_T::steps_per_sample > 0)
        step = step + 1 == CONFIG_T::steps_per_sample ? 0 : step + 1;
}

// One neuron's membrane step: `v` and `fired` (this step's spike, read by reset 2 in the next)
// updated in place; returns the spike.
template <typename CONFIG_T, class data_T>
bool lif_membrane_step(typename CONFIG_T::membrane_t &v, bool &fired, const data_T x,
                const typename CONFIG_T::decay_t decay, const typename CONFIG_T::v_leak_t v_leak,
                const typename CONFIG_T::threshold_t threshold) {
    #pragma HLS INLINE
    v = decay * (v - v_leak) + v_leak;
    v = v + x;
    if (CONFIG_T::reset == 2 && fired)
        v = v - threshold;
    const bool fire = v >= threshold;
    fired = fire;
    if (CONFIG_T::reset == 0 && fire)
        v = v_leak;
    else if (CONFIG_T::reset == 1 && fire)
        v = v - threshold;
    return fire;
}

// A multi-spike neuron's step (multi): floor(v / threshold) spikes where v > 0, at most 255
// (the CPU's fixed point refuses more) and at most max_spikes, then by `reset`: 0, v = v_leak after a spike; 1, v =
// v - spikes * threshold (in membrane_t). The quotient of two ap_fixed values is their integer
// division, truncated, so its integer part is the exact count.
template <typename CONFIG_T, class data_T>
unsigned lif_multi_step(typename CONFIG_T::membrane_t &v, const data_T x,
                        const typename CONFIG_T::decay_t decay,
                        const typename CONFIG_T::v_leak_t v_leak,
                        const typename CONFIG_T::threshold_t threshold) {
    #pragma HLS INLINE
    v = decay * (v - v_leak) + v_leak;
    v = v + x;
    unsigned spikes = 0;
    if (v > 0) {
        const auto quotient = v / threshold;
        spikes = quotient >= 255 ? 255u : unsigned(quotient.to_uint());
        if (CONFIG_T::max_spikes > 0 && spikes > CONFIG_T::max_spikes)
            spikes = CONFIG_T::max_spikes;
    }
    if (CONFIG_T::reset == 0 && spikes > 0)
        v = v_leak;
    else if (CONFIG_T::reset == 1)
        v = v - ap_uint<8>(spikes) * threshold;
    return spikes;
}

template <class data_T, class res_T, typename CONFIG_T>
void lif(data_T data[CONFIG_T::n_in], res_T res[CONFIG_T::n_in],
         const typename CONFIG_T::decay_t decay[CONFIG_T::n_in],
         const typename CONFIG_T::v_leak_t v_leak[CONFIG_T::n_in],
         const typename CONFIG_T::threshold_t threshold[CONFIG_T::n_in]) {
    // Each layer has a config type of its own, so each instantiation has its own state.
    static typename CONFIG_T::membrane_t membrane[CONFIG_T::n_in];
    static bool fired[CONFIG_T::n_in];
    static unsigned step = 0;
    #pragma HLS ARRAY_PARTITION variable=membrane complete
    #pragma HLS ARRAY_PARTITION variable=fired complete
    #pragma HLS PIPELINE

    const bool restart = lif_starts_sample<CONFIG_T>(step);
Neurons:
    for (unsigned i = 0; i < CONFIG_T::n_in; i++) {
        #pragma HLS UNROLL
        typename CONFIG_T::membrane_t v = restart ? typename CONFIG_T::membrane_t(0) : membrane[i];
        bool fire_state = !restart && fired[i];
        if (CONFIG_T::multi) {
            res[i] = res_T(lif_multi_step<CONFIG_T>(v, data[i], decay[i], v_leak[i], threshold[i]));
        } else {
            const bool fire = lif_membrane_step<CONFIG_T>(v, fire_state, data[i], decay[i],
                                                          v_leak[i], threshold[i]);
            res[i] = fire ? res_T(1) : res_T(0);
        }
        membrane[i] = v;
        fired[i] = fire_state;
    }
    lif_next_step<CONFIG_T>(step);
}

template <class data_T, class res_T, typename CONFIG_T>
void cuba_lif(data_T data[CONFIG_T::n_in], res_T res[CONFIG_T::n_in],
              const typename CONFIG_T::decay_syn_t decay_syn[CONFIG_T::n_in],
              const typename CONFIG_T::decay_t decay[CONFIG_T::n_in],
              const typename CONFIG_T::v_leak_t v_leak[CONFIG_T::n_in],
              const typename CONFIG_T::threshold_t threshold[CONFIG_T::n_in]) {
    typedef typename CONFIG_T::membrane_t membrane_t;
    static membrane_t current[CONFIG_T::n_in];
    static membrane_t membrane[CONFIG_T::n_in];
    static bool fired[CONFIG_T::n_in];
    static unsigned step = 0;
    #pragma HLS ARRAY_PARTITION variable=current complete
    #pragma HLS ARRAY_PARTITION variable=membrane complete
    #pragma HLS ARRAY_PARTITION variable=fired complete
    #pragma HLS PIPELINE

    const bool restart = lif_starts_sample<CONFIG_T>(step);
Neurons:
    for (unsigned i = 0; i < CONFIG_T::n_in; i++) {
        #pragma HLS UNROLL
        const membrane_t before = restart ? membrane_t(0) : current[i];
        const membrane_t now = decay_syn[i] * before + data[i];
        membrane_t v = restart ? membrane_t(0) : membrane[i];
        bool fire_state = !restart && fired[i];
        const bool fire = lif_membrane_step<CONFIG_T>(v, fire_state, CONFIG_T::current_first ? now : before,
                                               decay[i], v_leak[i], threshold[i]);
        res[i] = fire ? res_T(1) : res_T(0);
        current[i] = now;
        membrane[i] = v;
        fired[i] = fire_state;
    }
    lif_next_step<CONFIG_T>(step);
}

template <class data_T, class res_T, typename CONFIG_T>
void li(data_T data[CONFIG_T::n_in], res_T res[CONFIG_T::n_in],
        const typename CONFIG_T::decay_t decay[CONFIG_T::n_in],
        const typename CONFIG_T::v_leak_t v_leak[CONFIG_T::n_in]) {
    typedef typename CONFIG_T::membrane_t membrane_t;
    static membrane_t membrane[CONFIG_T::n_in];
    static unsigned step = 0;
    #pragma HLS ARRAY_PARTITION variable=membrane complete
    #pragma HLS PIPELINE

    const bool restart = lif_starts_sample<CONFIG_T>(step);
Values:
    for (unsigned i = 0; i < CONFIG_T::n_in; i++) {
        #pragma HLS UNROLL
        membrane_t v = restart ? membrane_t(0) : membrane[i];
        v = decay[i] * (v - v_leak[i]) + v_leak[i];
        v = v + data[i];
        membrane[i] = v;
        res[i] = v;
    }
    lif_next_step<CONFIG_T>(step);
}

// io_stream: the packs of a step gathered, the step computed as above, the spikes packed out.
template <class data_T, typename CONFIG_T>
void lif_read_step(hls::stream<data_T> &data_stream, typename data_T::value_type data[CONFIG_T::n_in]) {
    #pragma HLS INLINE
DataRead:
    for (unsigned i = 0; i < CONFIG_T::n_in / data_T::size; i++) {
        const data_T pack = data_stream.read();
        for (unsigned j = 0; j < data_T::size; j++) {
            #pragma HLS UNROLL
            data[i * data_T::size + j] = pack[j];
        }
    }
}

template <class res_T, typename CONFIG_T>
void lif_write_step(const typename res_T::value_type res[CONFIG_T::n_in], hls::stream<res_T> &res_stream) {
    #pragma HLS INLINE
ResWrite:
    for (unsigned i = 0; i < CONFIG_T::n_in / res_T::size; i++) {
        res_T pack;
        PRAGMA_DATA_PACK(pack)
        for (unsigned j = 0; j < res_T::size; j++) {
            #pragma HLS UNROLL
            pack[j] = res[i * res_T::size + j];
        }
        res_stream.write(pack);
    }
}

template <class data_T, class res_T, typename CONFIG_T>
void lif(hls::stream<data_T> &data_stream, hls::stream<res_T> &res_stream,
         const typename CONFIG_T::decay_t decay[CONFIG_T::n_in],
         const typename CONFIG_T::v_leak_t v_leak[CONFIG_T::n_in],
         const typename CONFIG_T::threshold_t threshold[CONFIG_T::n_in]) {
    typename data_T::value_type data[CONFIG_T::n_in];
    #pragma HLS ARRAY_PARTITION variable=data complete
    typename res_T::value_type res[CONFIG_T::n_in];
    #pragma HLS ARRAY_PARTITION variable=res complete
    lif_read_step<data_T, CONFIG_T>(data_stream, data);
    lif<typename data_T::value_type, typename res_T::value_type, CONFIG_T>(data, res, decay, v_leak,
                                                                           threshold);
    lif_write_step<res_T, CONFIG_T>(res, res_stream);
}

template <class data_T, class res_T, typename CONFIG_T>
void cuba_lif(hls::stream<data_T> &data_stream, hls::stream<res_T> &res_stream,
              const typename CONFIG_T::decay_syn_t decay_syn[CONFIG_T::n_in],
              const typename CONFIG_T::decay_t decay[CONFIG_T::n_in],
              const typename CONFIG_T::v_leak_t v_leak[CONFIG_T::n_in],
              const typename CONFIG_T::threshold_t threshold[CONFIG_T::n_in]) {
    typename data_T::value_type data[CONFIG_T::n_in];
    #pragma HLS ARRAY_PARTITION variable=data complete
    typename res_T::value_type res[CONFIG_T::n_in];
    #pragma HLS ARRAY_PARTITION variable=res complete
    lif_read_step<data_T, CONFIG_T>(data_stream, data);
    cuba_lif<typename data_T::value_type, typename res_T::value_type, CONFIG_T>(
        data, res, decay_syn, decay, v_leak, threshold);
    lif_write_step<res_T, CONFIG_T>(res, res_stream);
}

template <class data_T, class res_T, typename CONFIG_T>
void li(hls::stream<data_T> &data_stream, hls::stream<res_T> &res_stream,
        const typename CONFIG_T::decay_t decay[CONFIG_T::n_in],
        const typename CONFIG_T::v_leak_t v_leak[CONFIG_T::n_in]) {
    typename data_T::value_type data[CONFIG_T::n_in];
    #pragma HLS ARRAY_PARTITION variable=data complete
    typename res_T::value_type res[CONFIG_T::n_in];
    #pragma HLS ARRAY_PARTITION variable=res complete
    lif_read_step<data_T, CONFIG_T>(data_stream, data);
    li<typename data_T::value_type, typename res_T::value_type, CONFIG_T>(data, res, decay, v_leak);
    lif_write_step<res_T, CONFIG_T>(res, res_stream);
}

} // namespace nnet

#endif
