// A dense layer's accumulators, driven by events: for each event (an input index and its value,
// in input order) every output's accumulator takes the product of its weight and the value,
// one output a clock, so a step costs clocks in proportion to its events, not to the fan-in.
// Each product and each sum is held in the accumulator type; the accumulators start at the
// bias. The neuron layer reads each accumulator as the layer's result (rd_*), which also sets
// it back to the bias for the next step.
//
// Values are signed fixed-point codes: the weights WW bits with FW fraction bits, the
// accumulators WA/FA, the result WR/FR, event values WX/FX (SPIKES: every value is 1).
module nolar_synapse #(
    parameter N_IN = 4,
    parameter N_OUT = 4,
    parameter WW = 16,
    parameter FW = 10,
    parameter WA = 16,
    parameter FA = 10,
    parameter SAT_A = 0,
    parameter WR = 16,
    parameter FR = 10,
    parameter SAT_R = 0,
    parameter SPIKES = 1,
    parameter WX = 16,
    parameter FX = 10,
    parameter WEIGHTS = "weights.memh",
    parameter BIAS = "bias.memh",
    parameter IW = 64,
    parameter IN_AW = 2,  // bits of an input index
    parameter EV_AW = 2  // bits of an event count
) (
    input wire clk,
    input wire rst,
    input wire start,
    output reg done,
    // The events of this step: ev_count of them, read at ev_addr (data a clock later).
    input wire [EV_AW:0] ev_count,
    output wire [EV_AW-1:0] ev_addr,
    input wire [IN_AW-1:0] ev_index,
    input wire signed [WX-1:0] ev_value,
    // The neuron layer's reads: the result a clock after rd_en.
    input wire rd_en,
    input wire [OUT_AW-1:0] rd_addr,
    output wire signed [WR-1:0] rd_data
);
  localparam OUT_AW = N_OUT > 1 ? $clog2(N_OUT) : 1;
  localparam W_AW = N_IN * N_OUT > 1 ? $clog2(N_IN * N_OUT) : 1;
  localparam FP = SPIKES ? FW : FW + FX;  // fraction bits of a product

  reg signed [WW-1:0] weights[0:N_IN*N_OUT-1];
  reg signed [WA-1:0] bias[0:N_OUT-1];
  reg signed [WA-1:0] acc[0:N_OUT-1];
  initial begin
    $readmemh(WEIGHTS, weights);
    $readmemh(BIAS, bias);
  end

  localparam S_IDLE = 3'd0, S_FETCH = 3'd1, S_BASE = 3'd2, S_RUN = 3'd3, S_DRAIN = 3'd4;
  reg [2:0] state;
  reg [EV_AW:0] e;
  reg [OUT_AW-1:0] j;
  reg [W_AW-1:0] base;
  reg signed [WX-1:0] x;
  assign ev_addr = e[EV_AW-1:0];
  wire running = state == S_RUN;

  // A pair (event, output j) in four clocks, a register after each step: the weight read, the
  // weight registered, its product; the accumulator read (issued so that it arrives with the
  // product) and registered; the sum written. An output's next pair comes at least three
  // clocks after its last (each event costs two clocks of fetching), and its read is issued
  // two clocks into the pair, after the last write to it.
  reg p1, p2, p3, p4;
  reg [OUT_AW-1:0] j1, j2, j3, j4;
  reg signed [WW-1:0] w_q, w_r;
  reg signed [WA-1:0] acc_q, acc_r, bias_q;
  reg signed [WA-1:0] product_r, product_r2;
  // (A concatenation is unsigned: each branch is its own signed assignment.)
  reg signed [WX-1:0] x_r;
  wire signed [IW-1:0] weight_wide = w_r;
  wire signed [WW+WX-1:0] weighted = w_r * x_r;
  wire signed [IW-1:0] weighted_wide = weighted;
  wire signed [IW-1:0] product = SPIKES ? weight_wide : weighted_wide;
  wire signed [WA-1:0] product_q;
  nolar_quantize #(
      .IW(IW),
      .SHIFT(FP - FA),
      .W(WA),
      .SAT(SAT_A)
  ) q_product (
      .x(product),
      .y(product_q)
  );
  wire signed [IW-1:0] sum = acc_r + product_r2;
  wire signed [WA-1:0] sum_q;
  nolar_quantize #(
      .IW(IW),
      .SHIFT(0),
      .W(WA),
      .SAT(SAT_A)
  ) q_sum (
      .x(sum),
      .y(sum_q)
  );

  // The neuron layer's read: its result, and the bias written back a clock later.
  reg reset_pending;
  reg [OUT_AW-1:0] reset_addr;
  wire signed [IW-1:0] acc_wide = acc_q;
  nolar_quantize #(
      .IW(IW),
      .SHIFT(FA - FR),
      .W(WR),
      .SAT(SAT_R)
  ) q_result (
      .x(acc_wide),
      .y(rd_data)
  );

  wire [OUT_AW-1:0] acc_raddr = p2 ? j2 : rd_addr;
  wire acc_we = p4 || reset_pending;
  wire [OUT_AW-1:0] acc_waddr = p4 ? j4 : reset_addr;
  wire signed [WA-1:0] acc_wdata = p4 ? sum_q : bias_q;

  always @(posedge clk) begin
    if (acc_we) acc[acc_waddr] <= acc_wdata;
    acc_q <= acc[acc_raddr];
    w_q <= weights[base+j];
    bias_q <= bias[rd_addr];
  end

  always @(posedge clk) begin
    done <= 1'b0;
    p1 <= running;
    j1 <= j;
    p2 <= p1;
    j2 <= j1;
    p3 <= p2;
    j3 <= j2;
    p4 <= p3;
    j4 <= j3;
    w_r <= w_q;
    x_r <= x;
    product_r <= product_q;
    product_r2 <= product_r;
    acc_r <= acc_q;
    reset_pending <= rd_en;
    reset_addr <= rd_addr;
    if (rst) begin
      state <= S_IDLE;
      p1 <= 1'b0;
      p2 <= 1'b0;
      p3 <= 1'b0;
      p4 <= 1'b0;
      reset_pending <= 1'b0;
    end else begin
      case (state)
        S_IDLE:
        if (start) begin
          e <= 0;
          if (ev_count == 0) done <= 1'b1;
          else state <= S_FETCH;
        end
        S_FETCH: state <= S_BASE;  // the event is read at this clock's edge
        S_BASE: begin
          base <= ev_index * N_OUT;
          x <= ev_value;
          j <= 0;
          state <= S_RUN;
        end
        S_RUN: begin
          if (j == N_OUT - 1) begin
            e <= e + 1'b1;
            state <= e + 1'b1 == ev_count ? S_DRAIN : S_FETCH;
          end else j <= j + 1'b1;
        end
        S_DRAIN:
        if (!p1 && !p2 && !p3 && !p4) begin  // the last sum written
          done  <= 1'b1;
          state <= S_IDLE;
        end
        default: state <= S_IDLE;
      endcase
    end
  end
endmodule
