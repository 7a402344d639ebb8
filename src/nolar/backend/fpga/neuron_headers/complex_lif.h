// Leaky integrate-and-fire layer for hls4ml projects written by the NOLAR FPGA backend.
// Each LIF block of parameters.h derives from nnet::lif_config and overrides its members.
#ifndef NNET_COMPLEX_LIF_H_
#define NNET_COMPLEX_LIF_H_

#include "ap_fixed.h"

namespace nnet {

struct lif_config {
    static const unsigned n_in = 1;
    static const unsigned n_out = 1;
    static constexpr float threshold = 1.0f; // membrane level that fires a spike
    static constexpr float leak = 0.0f;      // decay per step: 1 - 1/tau
};

// One timestep: leak, integrate, fire, reset to zero where a spike fired. The membrane
// potentials persist across calls.
template <class data_T, class res_T, typename CONFIG_T>
void lif_step(const data_T input[CONFIG_T::n_in], res_T spikes[CONFIG_T::n_out]) {
    typedef ap_fixed<24, 10> mem_t;
    static mem_t membrane[CONFIG_T::n_out];
#pragma HLS ARRAY_PARTITION variable = membrane complete
    const mem_t threshold = CONFIG_T::threshold;
    const mem_t leak = CONFIG_T::leak;
LIF_Neurons:
    for (unsigned i = 0; i < CONFIG_T::n_out; i++) {
#pragma HLS UNROLL
        mem_t v = membrane[i] * leak + (i < CONFIG_T::n_in ? mem_t(input[i]) : mem_t(0));
        bool fired = v >= threshold;
        spikes[i] = fired ? res_T(1) : res_T(0);
        membrane[i] = fired ? mem_t(0) : v;
    }
}

} // namespace nnet

#endif
