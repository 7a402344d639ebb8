// A layer of leaky integrate-and-fire neurons for hls4ml: one call is one time step.
//
// The membranes are kept between calls of the top function (static state). They start at 0 and
// return to 0 after every `steps_per_sample` calls, so that a sample of T steps is T calls and
// the next call starts the next sample; with steps_per_sample = 0 they are never reset.
//
// Per neuron and step:  v = decay * (v - v_leak) + v_leak;  v = v + x;  (each in membrane_t)
//                       spike = v >= threshold;  then by `reset`: 0, after a spike v = v_leak;
//                       1, after a spike v = v - threshold; 2, in the next step, after
//                       v = v + x, v = v - threshold (each in membrane_t).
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
    typedef ap_fixed<16, 6> membrane_t;
    typedef ap_fixed<16, 6> decay_t;
    typedef ap_fixed<16, 6> v_leak_t;
    typedef ap_fixed<16, 6> threshold_t;
};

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

    const bool restart = CONFIG_T::steps_per_sample > 0 && step == 0;
Neurons:
    for (unsigned i = 0; i < CONFIG_T::n_in; i++) {
        #pragma HLS UNROLL
        typename CONFIG_T::membrane_t v = restart ? typename CONFIG_T::membrane_t(0) : membrane[i];
        const bool fired_before = !restart && fired[i];
        v = decay[i] * (v - v_leak[i]) + v_leak[i];
        v = v + data[i];
        if (CONFIG_T::reset == 2 && fired_before)
            v = v - threshold[i];
        const bool fire = v >= threshold[i];
        res[i] = fire ? res_T(1) : res_T(0);
        fired[i] = fire;
        if (CONFIG_T::reset == 0)
            membrane[i] = fire ? typename CONFIG_T::membrane_t(v_leak[i]) : v;
        else if (CONFIG_T::reset == 1)
            membrane[i] = fire ? typename CONFIG_T::membrane_t(v - threshold[i]) : v;
        else
            membrane[i] = v;
    }
    if (CONFIG_T::steps_per_sample > 0) {
        step = step + 1 == CONFIG_T::steps_per_sample ? 0 : step + 1;
    }
}

// io_stream: the packs of a step gathered, the step computed as above, the spikes packed out.
template <class data_T, class res_T, typename CONFIG_T>
void lif(hls::stream<data_T> &data_stream, hls::stream<res_T> &res_stream,
         const typename CONFIG_T::decay_t decay[CONFIG_T::n_in],
         const typename CONFIG_T::v_leak_t v_leak[CONFIG_T::n_in],
         const typename CONFIG_T::threshold_t threshold[CONFIG_T::n_in]) {
    typename data_T::value_type data[CONFIG_T::n_in];
    #pragma HLS ARRAY_PARTITION variable=data complete
    typename res_T::value_type res[CONFIG_T::n_in];
    #pragma HLS ARRAY_PARTITION variable=res complete
DataRead:
    for (unsigned i = 0; i < CONFIG_T::n_in / data_T::size; i++) {
        const data_T pack = data_stream.read();
        for (unsigned j = 0; j < data_T::size; j++) {
            #pragma HLS UNROLL
            data[i * data_T::size + j] = pack[j];
        }
    }
    lif<typename data_T::value_type, typename res_T::value_type, CONFIG_T>(data, res, decay, v_leak,
                                                                           threshold);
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

} // namespace nnet

#endif
