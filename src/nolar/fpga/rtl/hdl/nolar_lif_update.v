// A LIF neuron's step (LIF, and IF at tau = inf): leak and integrate (nolar_leak_integrate),
// with RESET 2 ("subtract_next") the threshold taken off after a spike in the step before,
// fire on v >= threshold, then reset: 0 to the resting level `rest` (v_leak in the membrane's
// type), 1 by subtracting the threshold, 2 later (in the next step), 3 never. The outputs
// follow the inputs by one clock (LATENCY).
module nolar_lif_update #(
    parameter IW = 64,
    parameter WV = 16,
    parameter FV = 10,
    parameter SAT_V = 0,
    parameter WP = 16,
    parameter FP = 10,
    parameter WX = 16,
    parameter FX = 10,
    parameter RESET = 0
) (
    input wire clk,
    input wire signed [WV-1:0] v,
    input wire signed [WX-1:0] x,
    input wire signed [WP-1:0] decay,
    input wire signed [WP-1:0] v_leak,
    input wire signed [WP-1:0] threshold,
    input wire signed [WV-1:0] rest,
    input wire fired_before,
    output wire signed [WV-1:0] v_next,
    output wire spike
);
  localparam FT = FV > FP ? FV : FP;  // the membrane against its threshold
  localparam LATENCY = 1;
  reg signed [WP-1:0] threshold_r;
  reg signed [WV-1:0] rest_r;
  reg fired_r;
  always @(posedge clk) begin
    threshold_r <= threshold;
    rest_r <= rest;
    fired_r <= fired_before;
  end

  wire signed [WV-1:0] v_integrated;
  nolar_leak_integrate #(
      .IW(IW),
      .WV(WV),
      .FV(FV),
      .SAT_V(SAT_V),
      .WP(WP),
      .FP(FP),
      .WX(WX),
      .FX(FX)
  ) step (
      .clk(clk),
      .v(v),
      .x(x),
      .decay(decay),
      .v_leak(v_leak),
      .v_next(v_integrated)
  );

  wire signed [IW-1:0] threshold_wide = threshold_r;
  wire signed [IW-1:0] threshold_aligned = threshold_wide <<< (FT - FP);
  wire signed [IW-1:0] integrated_wide = v_integrated;
  wire signed [WV-1:0] v_lowered;  // the membrane less its threshold
  nolar_quantize #(
      .IW(IW),
      .SHIFT(FT - FV),
      .W(WV),
      .SAT(SAT_V)
  ) q_lower (
      .x((integrated_wide <<< (FT - FV)) - threshold_aligned),
      .y(v_lowered)
  );
  wire signed [WV-1:0] v_ready = RESET == 2 && fired_r ? v_lowered : v_integrated;
  wire signed [IW-1:0] ready_wide = v_ready;
  assign spike = (ready_wide <<< (FT - FV)) >= threshold_aligned;
  wire signed [WV-1:0] v_subtracted;
  nolar_quantize #(
      .IW(IW),
      .SHIFT(FT - FV),
      .W(WV),
      .SAT(SAT_V)
  ) q_subtract (
      .x((ready_wide <<< (FT - FV)) - threshold_aligned),
      .y(v_subtracted)
  );
  assign v_next = !spike || RESET >= 2 ? v_ready : (RESET == 0 ? rest_r : v_subtracted);
endmodule
