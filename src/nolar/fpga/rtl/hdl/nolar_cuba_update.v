// A current-based LIF neuron's step: its current decays and takes the input,
// i = decay_syn * i + x (held in the membrane's type), then its membrane steps as a LIF's
// (nolar_lif_update) with the new current as its input (CURRENT_FIRST) or the step before's.
// The outputs follow the inputs by two clocks (LATENCY): the current's product is registered,
// then the membrane's step takes its own clock.
module nolar_cuba_update #(
    parameter IW = 64,
    parameter WV = 16,
    parameter FV = 10,
    parameter SAT_V = 0,
    parameter WP = 16,
    parameter FP = 10,
    parameter WX = 16,
    parameter FX = 10,
    parameter RESET = 0,
    parameter CURRENT_FIRST = 1
) (
    input wire clk,
    input wire signed [WV-1:0] v,
    input wire signed [WV-1:0] i,
    input wire signed [WX-1:0] x,
    input wire signed [WP-1:0] decay_syn,
    input wire signed [WP-1:0] decay,
    input wire signed [WP-1:0] v_leak,
    input wire signed [WP-1:0] threshold,
    input wire signed [WV-1:0] rest,
    input wire fired_before,
    output wire signed [WV-1:0] v_next,
    output wire signed [WV-1:0] i_next,
    output wire spike
);
  localparam FC = FP + FV > FX ? FP + FV : FX;  // decay_syn * i against the input

  localparam LATENCY = 2;
  reg signed [WP+WV-1:0] product;  // decay_syn * i, fraction FP + FV
  reg signed [WX-1:0] x_r;
  reg signed [WV-1:0] v_r, i_r, rest_r;
  reg signed [WP-1:0] decay_r, leak_r, threshold_r;
  reg fired_r;
  wire signed [WV-1:0] i_now;
  always @(posedge clk) begin
    product <= decay_syn * i;
    {x_r, v_r, i_r, rest_r} <= {x, v, i, rest};
    {decay_r, leak_r, threshold_r, fired_r} <= {decay, v_leak, threshold, fired_before};
  end
  // The new current waits a clock for the membrane's step.
  reg signed [WV-1:0] i_later;
  always @(posedge clk) i_later <= i_now;
  assign i_next = i_later;
  wire signed [IW-1:0] product_wide = product;
  wire signed [IW-1:0] x_wide = x_r;
  wire signed [IW-1:0] current = (product_wide <<< (FC - FP - FV)) + (x_wide <<< (FC - FX));
  nolar_quantize #(
      .IW(IW),
      .SHIFT(FC - FV),
      .W(WV),
      .SAT(SAT_V)
  ) q_current (
      .x(current),
      .y(i_now)
  );
  nolar_lif_update #(
      .IW(IW),
      .WV(WV),
      .FV(FV),
      .SAT_V(SAT_V),
      .WP(WP),
      .FP(FP),
      .WX(WV),
      .FX(FV),
      .RESET(RESET)
  ) membrane (
      .clk(clk),
      .v(v_r),
      .x(CURRENT_FIRST ? i_now : i_r),
      .decay(decay_r),
      .v_leak(leak_r),
      .threshold(threshold_r),
      .rest(rest_r),
      .fired_before(fired_r),
      .v_next(v_next),
      .spike(spike)
  );
endmodule
