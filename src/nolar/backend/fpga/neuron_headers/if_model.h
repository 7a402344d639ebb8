// Integrate-and-fire neuron: no leak, reset by subtraction.
#ifndef NNET_IF_MODEL_H_
#define NNET_IF_MODEL_H_

#include "lif_subtractive_model.h"

namespace nnet {

template <class mem_T, class in_T>
bool if_neuron(mem_T& v, in_T input, mem_T threshold) {
#pragma HLS INLINE
    return lif_subtractive_neuron(v, input, mem_T(1), threshold);
}

} // namespace nnet

#endif
