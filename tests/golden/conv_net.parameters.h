/*
 * Compile-time settings for a small network, one struct per configured layer, each inheriting
 * defaults from an nnet base and hiding those it redefines. Sizes must agree from layer to layer:
 * the 256 activations are 4 channels of 64 positions, pooling cuts them to 64, and the dense layer
 * turns those into the 10 values the last struct takes.
 */
#ifndef PARAMETERS_H_
#define PARAMETERS_H_

#include "ap_fixed.h"
#include "ap_int.h"
#include "nnet_utils/nnet_common.h"
#include "nnet_utils/nnet_helpers.h"
#include "nnet_utils/nnet_activation.h"
#include "nnet_utils/nnet_dense.h"
#include "nnet_utils/nnet_conv2d.h"
#include "nnet_utils/nnet_pooling.h"
#include "nnet_utils/nnet_batchnorm.h"
#include "nnet_utils/complex_lif.h"

typedef ap_fixed<16,6> model_default_t;

// Padding of 1 around a 3x3 kernel at stride 1 keeps height and width: 8 + 2 - 3 + 1 = 8.
struct config1 : nnet::conv2d_config {
    static const unsigned n_filt = 4;
    static const unsigned n_chan = 1;
    static const unsigned filt_height = 3;
    static const unsigned filt_width = 3;
    static const unsigned stride_height = 1;
    static const unsigned stride_width = 1;
    static const unsigned pad_top = 1;
    static const unsigned pad_bottom = 1;
    static const unsigned pad_left = 1;
    static const unsigned pad_right = 1;
    // The kernel holds 4 * 1 * 3 * 3 = 36 weights, so a reuse of 2 shares 18 multipliers.
    static const unsigned reuse_factor = 2;
    typedef ap_fixed<16,6> accum_t;
    typedef model_default_t bias_t;
    typedef ap_fixed<16,6> weight_t;
};  // conv1

struct config2 : nnet::activ_config {
    static const unsigned n_in = 256;
    static const unsigned table_size = 1024;
    typedef ap_fixed<16,6> table_t;
};  // relu1

struct config3 : nnet::pooling2d_config {
    static const unsigned pool_height = 2;
    static const unsigned pool_width = 2;
    static const unsigned stride_height = 2;
    static const unsigned stride_width = 2;
    static const unsigned pad_top = 0;
    static const unsigned pad_bottom = 0;
    static const unsigned pad_left = 0;
    static const unsigned pad_right = 0;
    static const nnet::Pool_Op pool_op = nnet::Pool_Op::Max;
};  // pool1

// config4: flat (Flatten) -- skipped

struct config5 : nnet::dense_config {
    static const unsigned n_in = 64;
    static const unsigned n_out = 10;
    static const unsigned io_type = nnet::io_parallel;
    static const unsigned reuse_factor = 1;
    static const unsigned n_zeros = 0;
    // Equals n_in * n_out, 64 * 10, so it must change with either size.
    static const unsigned n_nonzeros = 640;
    static const bool store_weights_in_bram = false;
    typedef ap_fixed<16,6> accum_t;
    typedef model_default_t bias_t;
    // Three integer bits including the sign leave five fractional bits: -4 to 3.96875 in steps of
    // 0.03125.
    typedef ap_fixed<8,3> weight_t;
    typedef ap_uint<1> index_t;
};  // fc1

struct config6 : nnet::lif_config {
    static const unsigned n_in = 10;
    static const unsigned n_out = 10;
    // A float member needs constexpr to be initialised inside the class; const suffices for the
    // integer ones.
    static constexpr float threshold = 1.0f;
    static constexpr float leak = 0.750000f;
};  // lif1

#endif
