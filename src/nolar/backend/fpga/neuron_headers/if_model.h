// Integrate-and-fire neuron without leak, reset by subtraction.
#ifndef NNET_IF_MODEL_H_
#define NNET_IF_MODEL_H_

#include "ap_fixed.h"

namespace nnet {

template <class mem_T, class in_T>
bool if_neuron(mem_T& v, in_T input, mem_T threshold) {
#pragma HLS INLINE
    v += mem_T(input);
    if (v >= threshold) {
        v -= threshold;
        return true;
    }
    return false;
}

} // namespace nnet

#endif
