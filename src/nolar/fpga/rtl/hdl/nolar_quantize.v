// A value held exactly in IW bits as a value of a W-bit signed fixed-point type: moved to the
// type's last bit by SHIFT (right: the bits below dropped, that is floored; negative: left,
// in IW - SHIFT bits so that nothing is lost before saturating), then wrapped to W bits or,
// with SAT, saturated to the type's range (AP_TRN with AP_WRAP or AP_SAT).
module nolar_quantize #(
    parameter IW = 64,
    parameter SHIFT = 0,
    parameter W = 16,
    parameter SAT = 0
) (
    input  wire signed [IW-1:0] x,
    output wire signed [ W-1:0] y
);
  localparam MW = SHIFT < 0 ? IW - SHIFT : IW;
  wire signed [MW-1:0] wide = x;
  wire signed [MW-1:0] moved;
  generate
    if (SHIFT >= 0) begin : g_right
      assign moved = wide >>> SHIFT;
    end else begin : g_left
      assign moved = wide <<< (-SHIFT);
    end
  endgenerate
  wire signed [MW-1:0] hi = {{(MW - W + 1) {1'b0}}, {(W - 1) {1'b1}}};
  wire signed [MW-1:0] lo = {{(MW - W + 1) {1'b1}}, {(W - 1) {1'b0}}};
  generate
    if (SAT != 0) begin : g_sat
      assign y = moved > hi ? hi[W-1:0] : (moved < lo ? lo[W-1:0] : moved[W-1:0]);
    end else begin : g_wrap
      assign y = moved[W-1:0];
    end
  endgenerate
endmodule
