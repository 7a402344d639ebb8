// A leaky state's step, exactly as the fixed-point simulation takes it: the leak
// decay * (v - v_leak) + v_leak, held in the state's type, then the input added, held again.
// The state is WV bits with FV fraction bits; decay and v_leak WP/FP; the input WX/FX.
// v_next follows its inputs by one clock: the product is registered.
module nolar_leak_integrate #(
    parameter IW = 64,
    parameter WV = 16,
    parameter FV = 10,
    parameter SAT_V = 0,
    parameter WP = 16,
    parameter FP = 10,
    parameter WX = 16,
    parameter FX = 10
) (
    input  wire                 clk,
    input  wire signed [WV-1:0] v,
    input  wire signed [WX-1:0] x,
    input  wire signed [WP-1:0] decay,
    input  wire signed [WP-1:0] v_leak,
    output wire signed [WV-1:0] v_next
);
  localparam FM = FV > FP ? FV : FP;  // v - v_leak with the finer of the two fractions
  localparam DW = (WV + FM - FV > WP + FM - FP ? WV + FM - FV : WP + FM - FP) + 1;
  localparam FI = FV > FX ? FV : FX;  // the leaked state plus the input

  wire signed [IW-1:0] v_wide = v;
  wire signed [IW-1:0] leak_wide = v_leak;
  wire signed [DW-1:0] diff = (v_wide <<< (FM - FV)) - (leak_wide <<< (FM - FP));
  reg signed [WP+DW-1:0] product;
  reg signed [WP-1:0] leak_r;
  reg signed [WX-1:0] x_r;
  always @(posedge clk) begin
    product <= decay * diff;
    leak_r <= v_leak;
    x_r <= x;
  end
  wire signed [IW-1:0] leak_r_wide = leak_r;
  wire signed [IW-1:0] x_r_wide = x_r;
  wire signed [IW-1:0] leaked = product + (leak_r_wide <<< FM);  // fraction FP + FM
  wire signed [WV-1:0] v_leaked;
  nolar_quantize #(
      .IW(IW),
      .SHIFT(FP + FM - FV),
      .W(WV),
      .SAT(SAT_V)
  ) q_leak (
      .x(leaked),
      .y(v_leaked)
  );
  wire signed [IW-1:0] leaked_wide = v_leaked;
  wire signed [IW-1:0] integrated = (leaked_wide <<< (FI - FV)) + (x_r_wide <<< (FI - FX));
  nolar_quantize #(
      .IW(IW),
      .SHIFT(FI - FV),
      .W(WV),
      .SAT(SAT_V)
  ) q_integrate (
      .x(integrated),
      .y(v_next)
  );
endmodule
