// A layer of leaky integrate-and-fire neurons for hls4ml: one call is one time step.
//
// The membranes are kept between calls of the top function (static state). They start at 0 and
// return to 0 after every `steps_per_sample` calls, so that a sample of T steps is T calls and
// the next call starts the next sample; with steps_per_sample = 0 they are never reset.
//
// Per neuron and step:  v = decay * (v - v_leak) + v_leak;  v = v + x;  (each in membrane_t)
//                       spike = v >= threshold;  after a spike v = v_leak.
#ifndef NNET_LIF_H_
#define NNET_LIF_H_

#include "nnet_common.h"

namespace nnet {

struct lif_config {
    static const unsigned n_in = 10;
    static const unsigned steps_per_sample = 0;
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
    static unsigned step = 0;
    #pragma HLS ARRAY_PARTITION variable=membrane complete
    #pragma HLS PIPELINE

    const bool restart = CONFIG_T::steps_per_sample > 0 && step == 0;
Neurons:
    for (unsigned i = 0; i < CONFIG_T::n_in; i++) {
        #pragma HLS UNROLL
        typename CONFIG_T::membrane_t v = restart ? typename CONFIG_T::membrane_t(0) : membrane[i];
        v = decay[i] * (v - v_leak[i]) + v_leak[i];
        v = v + data[i];
        const bool fire = v >= threshold[i];
        res[i] = fire ? res_T(1) : res_T(0);
        membrane[i] = fire ? typename CONFIG_T::membrane_t(v_leak[i]) : v;
    }
    if (CONFIG_T::steps_per_sample > 0) {
        step = step + 1 == CONFIG_T::steps_per_sample ? 0 : step + 1;
    }
}

} // namespace nnet

#endif
