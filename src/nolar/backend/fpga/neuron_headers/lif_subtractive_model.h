// Leaky integrate-and-fire neuron with reset by subtraction: the surplus above the
// threshold is kept for the next step.
#ifndef NNET_LIF_SUBTRACTIVE_MODEL_H_
#define NNET_LIF_SUBTRACTIVE_MODEL_H_

#include "ap_fixed.h"

namespace nnet {

template <class mem_T, class in_T>
bool lif_subtractive_neuron(mem_T& v, in_T input, mem_T leak, mem_T threshold) {
#pragma HLS INLINE
    v = v * leak + mem_T(input);
    if (v >= threshold) {
        v -= threshold;
        return true;
    }
    return false;
}

} // namespace nnet

#endif
