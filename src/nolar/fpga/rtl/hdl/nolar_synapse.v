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
    parameter WEIGHTS = "weights",  // the images <WEIGHTS>_b0000.memh, _b0001, ...: a bank each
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
  // A weight's address: at least 11 bits, its row in a bank and the bank's number.
  localparam W_AW = $clog2(N_IN * N_OUT) > 11 ? $clog2(N_IN * N_OUT) : 11;
  localparam FP = SPIKES ? FW : FW + FX;  // fraction bits of a product

  reg signed [WA-1:0] bias[0:N_OUT-1];
  reg signed [WA-1:0] acc[0:N_OUT-1];
  initial begin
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

  // The weights in banks of BANK, each read into a register of its own, so that choosing among
  // many banks is a clock of its own (a wide layer's weights span dozens of block memories).
  localparam BANK = 1024, BANKS = (N_IN * N_OUT + BANK - 1) / BANK;
  localparam BANK_AW = BANKS > 1 ? $clog2(BANKS) : 1;
  wire [W_AW-1:0] w_addr = base + j;
  wire [9:0] w_row = w_addr[9:0];
  reg [BANK_AW-1:0] bank1, bank2;  // the bank of the pair, as it moves on
  wire [BANKS*WW-1:0] banked;  // every bank's registered read
  genvar b;
  generate
    for (b = 0; b < BANKS; b = b + 1) begin : g_bank
      localparam [7:0] D3 = 48 + b / 1000 % 10, D2 = 48 + b / 100 % 10;
      localparam [7:0] D1 = 48 + b / 10 % 10, D0 = 48 + b % 10;
      reg signed [WW-1:0] mem[0:BANK-1];
      reg signed [WW-1:0] q, r;
      initial $readmemh({WEIGHTS, "_b", D3, D2, D1, D0, ".memh"}, mem);
      always @(posedge clk) begin
        q <= mem[w_row];
        r <= q;
      end
      assign banked[b*WW+:WW] = r;
    end
  endgenerate

  // A pair (event, output j) in five clocks, a register after each step: the weight read, its
  // bank's register, the weight chosen; its product; the accumulator read (issued so that it
  // arrives with the product) and registered; the sum written. An output's next pair comes at
  // least three clocks after its last (each event costs two clocks of fetching), and its read
  // is issued three clocks into the pair, after the last write to it.
  reg p1, p2, p3, p4, p5;
  reg [OUT_AW-1:0] j1, j2, j3, j4, j5;
  reg signed [WW-1:0] w_r;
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

  wire [OUT_AW-1:0] acc_raddr = p3 ? j3 : rd_addr;
  wire acc_we = p5 || reset_pending;
  wire [OUT_AW-1:0] acc_waddr = p5 ? j5 : reset_addr;
  wire signed [WA-1:0] acc_wdata = p5 ? sum_q : bias_q;

  always @(posedge clk) begin
    if (acc_we) acc[acc_waddr] <= acc_wdata;
    acc_q <= acc[acc_raddr];
    bank1 <= BANKS > 1 ? w_addr[W_AW-1:10] : 0;
    bank2 <= bank1;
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
    p5 <= p4;
    j5 <= j4;
    w_r <= banked[bank2*WW+:WW];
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
      p5 <= 1'b0;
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
        if (!p1 && !p2 && !p3 && !p4 && !p5) begin  // the last sum written
          done  <= 1'b1;
          state <= S_IDLE;
        end
        default: state <= S_IDLE;
      endcase
    end
  end
endmodule
