// Leaky integrate-and-fire neuron with reset to zero, one neuron per call.
#ifndef NNET_LIF_MODEL_H_
#define NNET_LIF_MODEL_H_

#include "ap_fixed.h"

namespace nnet {

// v <- leak * v + input; fires (returns true) and resets to 0 when v reaches threshold.
template <class mem_T, class in_T>
bool lif_neuron(mem_T& v, in_T input, mem_T leak, mem_T threshold) {
#pragma HLS INLINE
    v = v * leak + mem_T(input);
    if (v >= threshold) {
        v = 0;
        return true;
    }
    return false;
}

} // namespace nnet

#endif
