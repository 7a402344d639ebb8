/*
 * Compile-time settings covering convolution, batch normalisation, activation, both pooling modes,
 * dense and lif layers, each struct overriding the defaults of its nnet base. The structs hold no
 * run-time state and are meant to be passed as types, so a changed value takes effect only on
 * recompilation. The guard macro and several struct names also occur in the conv_net header, so a
 * translation unit gets only whichever of the two it includes first.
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

// Six integer bits including the sign and ten fractional bits, giving -32 to just under 32. Bias
// types that refer to this alias follow any change to it, while types spelled out as
// ap_fixed<16,6> do not.
typedef ap_fixed<16,6> model_default_t;

// Rows are padded and columns are not, so the axes shrink differently: at stride 2 an input of 8
// rows by 9 columns gives (8 + 2 - 3) / 2 + 1 = 4 rows and (9 - 3) / 2 + 1 = 4 columns, with
// integer division.
struct config1 : nnet::conv2d_config {
    static const unsigned n_filt = 4;
    static const unsigned n_chan = 1;
    static const unsigned filt_height = 3;
    static const unsigned filt_width = 3;
    static const unsigned stride_height = 2;
    static const unsigned stride_width = 2;
    static const unsigned pad_top = 1;
    static const unsigned pad_bottom = 1;
    static const unsigned pad_left = 0;
    static const unsigned pad_right = 0;
    static const unsigned reuse_factor = 4;
    typedef ap_fixed<16,6> accum_t;
    typedef model_default_t bias_t;
    typedef ap_fixed<16,6> weight_t;
};  // conv

struct config2 : nnet::batchnorm_config {
    static const unsigned n_in = 4;
    static const unsigned n_filt = 4;
    static const unsigned io_type = nnet::io_parallel;
    static const unsigned reuse_factor = 1;
    typedef ap_fixed<8,3> bias_t;
    // One integer bit fewer than the bias buys finer steps of 1/64, but limits scales to -2
    // through 1.984375.
    typedef ap_fixed<8,2> scale_t;
};  // bn

struct config3 : nnet::activ_config {
    // Counts every activation, not channels: with the 4 filters above, 64 means 16 positions per
    // channel.
    static const unsigned n_in = 64;
    static const unsigned table_size = 1024;
    typedef ap_fixed<16,6> table_t;
};  // relu

struct config4 : nnet::pooling2d_config {
    static const unsigned pool_height = 2;
    static const unsigned pool_width = 2;
    static const unsigned stride_height = 2;
    static const unsigned stride_width = 2;
    static const unsigned pad_top = 0;
    static const unsigned pad_bottom = 0;
    static const unsigned pad_left = 0;
    static const unsigned pad_right = 0;
    static const nnet::Pool_Op pool_op = nnet::Pool_Op::Max;
};  // maxpool

struct config5 : nnet::pooling2d_config {
    static const unsigned pool_height = 2;
    static const unsigned pool_width = 2;
    // A stride below the window size makes neighbouring windows overlap, so a side shrinks by one
    // instead of halving: 4 becomes 3.
    static const unsigned stride_height = 1;
    static const unsigned stride_width = 1;
    static const unsigned pad_top = 0;
    static const unsigned pad_bottom = 0;
    static const unsigned pad_left = 0;
    static const unsigned pad_right = 0;
    static const nnet::Pool_Op pool_op = nnet::Pool_Op::Average;
};  // avgpool

// config6: conv1 (Conv1d) -- skipped

// config7: flat (Flatten) -- skipped

struct config8 : nnet::dense_config {
    static const unsigned n_in = 16;
    static const unsigned n_out = 3;
    static const unsigned io_type = nnet::io_parallel;
    static const unsigned reuse_factor = 1;
    static const unsigned n_zeros = 0;
    static const unsigned n_nonzeros = 47;
    static const bool store_weights_in_bram = false;
    // Wide enough to hold one product of two ap_fixed<16,6> values exactly, since 6 + 6 integer
    // and 10 + 10 fractional bits make 32.
    typedef ap_fixed<32,12> accum_t;
    typedef model_default_t bias_t;
    typedef ap_fixed<16,6> weight_t;
    typedef ap_uint<1> index_t;
};  // fc

struct config9 : nnet::dense_config {
    // Must match the 3 outputs of config8 when fed from it.
    static const unsigned n_in = 3;
    static const unsigned n_out = 5;
    static const unsigned io_type = nnet::io_parallel;
    static const unsigned reuse_factor = 1;
    static const unsigned n_zeros = 0;
    static const unsigned n_nonzeros = 15;
    static const bool store_weights_in_bram = false;
    typedef ap_fixed<16,6> accum_t;
    typedef model_default_t bias_t;
    typedef ap_fixed<16,6> weight_t;
    typedef ap_uint<1> index_t;
};  // sfc

struct config10 : nnet::lif_config {
    static const unsigned n_in = 2;
    static const unsigned n_out = 2;
    static constexpr float threshold = 0.25f;
    static constexpr float leak = 0.750000f;
};  // lif

struct config11 : nnet::batchnorm_config {
    static const unsigned n_in = 5;
    static const unsigned n_filt = 5;
    static const unsigned io_type = nnet::io_parallel;
    static const unsigned reuse_factor = 1;
    typedef model_default_t bias_t;
    typedef ap_fixed<16,6> scale_t;
};  // bn1

struct config12 : nnet::activ_config {
    static const unsigned n_in = 5;
    static const unsigned table_size = 1024;
    typedef ap_fixed<16,6> table_t;
};  // leaky

// Same values as config12, yet a distinct type, so templates instantiated on each stay separate
// and either can be tuned alone.
struct config13 : nnet::activ_config {
    static const unsigned n_in = 5;
    static const unsigned table_size = 1024;
    typedef ap_fixed<16,6> table_t;
};  // sig

#endif
