// A dense layer's accumulators, driven by events: for each event (an input index and its value,
// in input order) every output's accumulator takes the product of its weight and the value.
// LANES outputs are computed side by side, so an event costs G = ceil(N_OUT / LANES) clocks
// (one a clock for a group of LANES outputs) and events follow each other without a gap: a
// step costs clocks in proportion to its events, not to the fan-in. Each product and each
// sum is held in the accumulator type; the accumulators start at the bias. The neuron layer
// reads NL accumulators a clock (rd_group: outputs rd_group * NL ... + NL - 1), each as the
// layer's result, which also sets it back to the bias for the next step.
//
// Output j is lane j % LANES of group j / LANES; LANES is a multiple of NL. Weights are words
// of LANES codes (lane 0 in the lowest bits) at input * G + group, in banks of 1,024 words.
//
// Values are signed fixed-point codes: the weights WW bits with FW fraction bits, the
// accumulators WA/FA, the result WR/FR, event values WX/FX (SPIKES: every value is 1).
module nolar_synapse #(
    parameter N_IN = 4,
    parameter N_OUT = 4,
    parameter LANES = 1,
    parameter NL = 1,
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
    parameter BIAS = "bias.memh",  // G words of LANES biases
    parameter IW = 64,
    parameter IN_AW = 2,  // bits of an input index
    parameter EV_AW = 2,  // bits of an event count
    parameter RD_AW = 1  // bits of a read group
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
    // The neuron layer's reads: NL results a clock after rd_en, lane 0 in the lowest bits.
    input wire rd_en,
    input wire [RD_AW-1:0] rd_group,
    output wire [NL*WR-1:0] rd_data
);
  localparam G = (N_OUT + LANES - 1) / LANES;
  localparam G_AW = G > 1 ? $clog2(G) : 1;
  localparam BLOCKS = LANES / NL;  // reads in a group
  localparam FP = SPIKES ? FW : FW + FX;  // fraction bits of a product
  // A weight word's address: at least 11 bits, its row in a bank and the bank's number.
  localparam W_AW = $clog2(N_IN * G) > 11 ? $clog2(N_IN * G) : 11;
  localparam BANK = 1024, BANKS = (N_IN * G + BANK - 1) / BANK;
  localparam BANK_AW = BANKS > 1 ? $clog2(BANKS) : 1;

  localparam S_IDLE = 2'd0, S_RUN = 2'd1, S_DRAIN = 2'd2;
  reg [1:0] state;
  reg [EV_AW:0] e;
  reg [G_AW-1:0] g;
  assign ev_addr = e[EV_AW-1:0];

  // A pair (event, group) in flight, a register after each step: the event read (1) and
  // registered (2), its weight word's address (3), the word read (4) and registered in its
  // bank (5), the bank chosen and the value copied to each lane (6), each lane's product (7)
  // and its cast to the accumulator (8), then the sum written. With one group, each lane's
  // accumulator is a register, read, added to and written in that one clock, so the events
  // may follow at once; with more, its memory is read AHEAD clocks ahead, and registered
  // once more with three groups or more (a group comes back G clocks later, after its last
  // sum is written).
  localparam DEPTH = 8;
  localparam AHEAD = G >= 3 ? 2 : G - 1;
  reg [DEPTH-1:0] pv;
  reg [G_AW-1:0] pg[1:DEPTH];
  reg signed [WX-1:0] px[2:5];
  reg [IN_AW-1:0] index_r;
  reg [W_AW-1:0] w_addr;
  reg [BANK_AW-1:0] bank_q, bank_r;  // the bank of the word, with q and r
  wire [9:0] w_row = w_addr[9:0];
  wire [BANKS*LANES*WW-1:0] banked;  // every bank's registered read
  reg [LANES*WW-1:0] w_r;
  genvar b, l;
  generate
    for (b = 0; b < BANKS; b = b + 1) begin : g_bank
      localparam [7:0] D3 = 48 + b / 1000 % 10, D2 = 48 + b / 100 % 10;
      localparam [7:0] D1 = 48 + b / 10 % 10, D0 = 48 + b % 10;
      reg [LANES*WW-1:0] mem[0:BANK-1];
      reg [LANES*WW-1:0] q, r;
      initial $readmemh({WEIGHTS, "_b", D3, D2, D1, D0, ".memh"}, mem);
      always @(posedge clk) begin
        q <= mem[w_row];
        r <= q;
      end
      assign banked[b*LANES*WW+:LANES*WW] = r;
    end
  endgenerate

  integer t;
  always @(posedge clk) begin
    pv <= {pv[DEPTH-2:0], state == S_RUN};
    pg[1] <= g;
    for (t = 2; t <= DEPTH; t = t + 1) pg[t] <= pg[t-1];
    px[2] <= ev_value;
    for (t = 3; t <= 5; t = t + 1) px[t] <= px[t-1];
    index_r <= ev_index;
    w_addr <= index_r * G + pg[2];
    bank_q <= BANKS > 1 ? w_addr[W_AW-1:10] : 0;
    bank_r <= bank_q;
    w_r <= banked[bank_r*LANES*WW+:LANES*WW];
    if (rst) pv <= 0;
  end

  // The neuron layer's read: NL accumulators of one group, and their biases written back a
  // clock later.
  wire [G_AW-1:0] rd_g = G > 1 ? rd_group / BLOCKS : 0;
  wire [RD_AW-1:0] rd_block = rd_group % BLOCKS;
  reg reset_pending;
  reg [G_AW-1:0] reset_g;
  reg [RD_AW-1:0] reset_block;
  reg [LANES*WA-1:0] bias[0:G-1];
  initial $readmemh(BIAS, bias);
  wire [LANES*WA-1:0] all_acc;  // every lane's accumulator of the group read
  reg [NL*WA-1:0] rd_q;
  always @(posedge clk) begin
    rd_q <= all_acc[rd_block*NL*WA+:NL*WA];
    reset_pending <= rd_en && !rst;
    reset_g <= rd_g;
    reset_block <= rd_block;
  end

  wire last = pv[DEPTH-1];
  generate
    for (l = 0; l < LANES; l = l + 1) begin : g_lane
      reg signed [WA-1:0] acc[0:G-1];
      wire signed [WW-1:0] w = w_r[l*WW+:WW];
      // Each lane's own copy of the event's value, beside its multiplier: one register
      // fanning out to every lane would set the clock rate of a wide layer. (Synthesis
      // keeps every register named *_copy: equal registers are otherwise merged.)
      reg signed [WX-1:0] x_copy;
      always @(posedge clk) x_copy <= SPIKES ? 1 : px[5];
      wire signed [WW+WX-1:0] weighted = w * x_copy;
      reg signed [WW+WX-1:0] product;  // exact (SPIKES: the weight)
      wire signed [IW-1:0] product_wide = product;
      wire signed [WA-1:0] product_q;
      reg signed [WA-1:0] product_r;
      nolar_quantize #(
          .IW(IW),
          .SHIFT(FP - FA),
          .W(WA),
          .SAT(SAT_A)
      ) q_product (
          .x(product_wide),
          .y(product_q)
      );
      reg signed [WA-1:0] acc_q, acc_r;
      always @(posedge clk) begin
        acc_q <= acc[pg[DEPTH-AHEAD]];
        acc_r <= acc_q;
      end
      wire signed [WA-1:0] acc_now = AHEAD == 2 ? acc_r : AHEAD == 1 ? acc_q : acc[pg[DEPTH]];
      wire signed [IW-1:0] sum = acc_now + product_r;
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
      wire resetting = reset_pending && reset_block == l / NL;
      wire signed [WA-1:0] bias_l = bias[reset_g][l*WA+:WA];
      always @(posedge clk) begin
        product <= SPIKES ? w : weighted;
        product_r <= product_q;
        if (last || resetting) acc[last ? pg[DEPTH] : reset_g] <= last ? sum_q : bias_l;
      end
      assign all_acc[l*WA+:WA] = acc[rd_g];
    end
    for (l = 0; l < NL; l = l + 1) begin : g_read
      wire signed [IW-1:0] acc_wide = $signed(rd_q[l*WA+:WA]);
      nolar_quantize #(
          .IW(IW),
          .SHIFT(FA - FR),
          .W(WR),
          .SAT(SAT_R)
      ) q_result (
          .x(acc_wide),
          .y(rd_data[l*WR+:WR])
      );
    end
  endgenerate

  always @(posedge clk) begin
    done <= 1'b0;
    if (rst) state <= S_IDLE;
    else begin
      case (state)
        S_IDLE:
        if (start) begin
          e <= 0;
          g <= 0;
          if (ev_count == 0) done <= 1'b1;
          else state <= S_RUN;
        end
        S_RUN:
        if (g == G - 1) begin
          g <= 0;
          e <= e + 1'b1;
          if (e + 1'b1 == ev_count) state <= S_DRAIN;
        end else g <= g + 1'b1;
        S_DRAIN:
        if (pv == 0) begin  // the last sum written
          done  <= 1'b1;
          state <= S_IDLE;
        end
        default: state <= S_IDLE;
      endcase
    end
  end
endmodule
