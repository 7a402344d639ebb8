// A layer of N neurons, time-multiplexed: one neuron a clock, its state and parameters in
// memories, its input read from the dense layer before it (which that read sets back to its
// bias). The kind's step is its own module (KIND 0: nolar_lif_update, 1: nolar_cuba_update,
// 2: an LI readout, nolar_leak_integrate). The neurons that fire are listed in order for the
// next layer (ev_*) and streamed out with their index (out_*); an LI streams every value.
// `clear` runs the same pass to start a sample: every state 0, every accumulator its bias.
// With REC, a recurrent dense layer (reading this layer's spikes of the step before) is read
// at the same address (rec_data, its result: WR2/FR2 bits) and added, exactly, to the input;
// not while rec_off (the first step of a sample, when nothing has come back yet).
module nolar_neuron_layer #(
    parameter KIND = 0,
    parameter N = 4,
    parameter IW = 64,
    parameter WV = 16,
    parameter FV = 10,
    parameter SAT_V = 0,
    parameter WP = 16,
    parameter FP = 10,
    parameter WX = 16,
    parameter FX = 10,
    parameter RESET = 0,
    parameter CURRENT_FIRST = 1,
    parameter DECAY = "decay.memh",
    parameter V_LEAK = "v_leak.memh",
    parameter THRESHOLD = "threshold.memh",
    parameter REST = "rest.memh",
    parameter DECAY_SYN = "decay_syn.memh",
    parameter REC = 0,
    parameter WR2 = 16,
    parameter FR2 = 10,
    parameter AW = 2  // bits of a neuron index
) (
    input wire clk,
    input wire rst,
    input wire start,
    input wire clear,
    output reg done,
    output wire rd_en,
    output wire [AW-1:0] rd_addr,
    input wire signed [WX-1:0] rd_data,
    input wire signed [WR2-1:0] rec_data,
    input wire rec_off,
    output reg [AW:0] ev_count,
    input wire [AW-1:0] ev_addr,
    output reg [AW-1:0] ev_index,
    output reg out_valid,
    output reg [AW-1:0] out_index,
    output reg signed [WV-1:0] out_value
);
  reg signed [WP-1:0] decay_rom[0:N-1];
  reg signed [WP-1:0] leak_rom[0:N-1];
  reg signed [WP-1:0] threshold_rom[0:N-1];
  reg signed [WV-1:0] rest_rom[0:N-1];
  reg signed [WP-1:0] decay_syn_rom[0:N-1];
  reg signed [WV-1:0] v_mem[0:N-1];
  reg signed [WV-1:0] i_mem[0:N-1];
  reg fired_mem[0:N-1];
  reg [AW-1:0] list[0:N-1];
  initial begin
    $readmemh(DECAY, decay_rom);
    $readmemh(V_LEAK, leak_rom);
    if (KIND != 2) begin
      $readmemh(THRESHOLD, threshold_rom);
      $readmemh(REST, rest_rom);
    end
    if (KIND == 1) $readmemh(DECAY_SYN, decay_syn_rom);
  end

  localparam S_IDLE = 2'd0, S_RUN = 2'd1, S_DRAIN = 2'd2;
  reg [1:0] state;
  reg [AW:0] j;
  reg clearing;
  assign rd_en = state == S_RUN;
  assign rd_addr = j[AW-1:0];

  // The input: the dense layer's result, and the recurrent one's added exactly (FJ fraction
  // bits, WJ bits in all).
  localparam FJ = REC != 0 && FR2 > FX ? FR2 : FX;
  localparam IX = WX - FX, IR = WR2 - FR2;
  localparam WJ = REC != 0 ? (IX > IR ? IX : IR) + 1 + FJ : WX;
  wire signed [IW-1:0] x_wide = rd_data;
  wire signed [IW-1:0] x_joined;
  generate
    if (REC != 0) begin : g_joined
      wire signed [IW-1:0] rec_wide = rec_data;
      wire signed [IW-1:0] rec_part = rec_off ? {IW{1'b0}} : rec_wide <<< (FJ - FR2);
      assign x_joined = (x_wide <<< (FJ - FX)) + rec_part;
    end else begin : g_single
      assign x_joined = x_wide;
    end
  endgenerate
  wire signed [WJ-1:0] x = x_joined[WJ-1:0];

  // A neuron in flight: its memories read (stage 1), registered with its input (stage A),
  // its kind's step (LATENCY clocks), its results registered (stage 2) and written.
  localparam LATENCY = KIND == 1 ? 2 : 1;
  reg s1, c1;
  reg [AW-1:0] j1;
  reg signed [WV-1:0] v_q, i_q, rest_q;
  reg signed [WP-1:0] decay_q, leak_q, threshold_q, decay_syn_q;
  reg fired_q;
  reg sa, ca;
  reg [AW-1:0] ja;
  reg signed [WV-1:0] v_a, i_a, rest_a;
  reg signed [WP-1:0] decay_a, leak_a, threshold_a, decay_syn_a;
  reg fired_a;
  reg signed [WJ-1:0] x_a;
  always @(posedge clk) begin
    {v_a, i_a, rest_a, fired_a} <= {v_q, i_q, rest_q, fired_q};
    {decay_a, leak_a, threshold_a, decay_syn_a} <= {decay_q, leak_q, threshold_q, decay_syn_q};
    x_a <= x;
  end
  // Valid, clearing and index through the kind's step.
  reg [LATENCY-1:0] sk, ck;
  reg [AW-1:0] jk[0:LATENCY-1];
  integer t;
  always @(posedge clk) begin
    sk[0] <= sa;
    ck[0] <= ca;
    jk[0] <= ja;
    for (t = 1; t < LATENCY; t = t + 1) begin
      sk[t] <= sk[t-1];
      ck[t] <= ck[t-1];
      jk[t] <= jk[t-1];
    end
  end
  wire signed [WV-1:0] v_next, i_next;
  wire spike;
  generate
    if (KIND == 0) begin : g_lif
      nolar_lif_update #(
          .IW(IW),
          .WV(WV),
          .FV(FV),
          .SAT_V(SAT_V),
          .WP(WP),
          .FP(FP),
          .WX(WJ),
          .FX(FJ),
          .RESET(RESET)
      ) neuron (
          .clk(clk),
          .v(v_a),
          .x(x_a),
          .decay(decay_a),
          .v_leak(leak_a),
          .threshold(threshold_a),
          .rest(rest_a),
          .fired_before(fired_a),
          .v_next(v_next),
          .spike(spike)
      );
      assign i_next = 0;
    end else if (KIND == 1) begin : g_cuba
      nolar_cuba_update #(
          .IW(IW),
          .WV(WV),
          .FV(FV),
          .SAT_V(SAT_V),
          .WP(WP),
          .FP(FP),
          .WX(WJ),
          .FX(FJ),
          .RESET(RESET),
          .CURRENT_FIRST(CURRENT_FIRST)
      ) neuron (
          .clk(clk),
          .v(v_a),
          .i(i_a),
          .x(x_a),
          .decay_syn(decay_syn_a),
          .decay(decay_a),
          .v_leak(leak_a),
          .threshold(threshold_a),
          .rest(rest_a),
          .fired_before(fired_a),
          .v_next(v_next),
          .i_next(i_next),
          .spike(spike)
      );
    end else begin : g_li
      nolar_leak_integrate #(
          .IW(IW),
          .WV(WV),
          .FV(FV),
          .SAT_V(SAT_V),
          .WP(WP),
          .FP(FP),
          .WX(WJ),
          .FX(FJ)
      ) neuron (
          .clk(clk),
          .v(v_a),
          .x(x_a),
          .decay(decay_a),
          .v_leak(leak_a),
          .v_next(v_next)
      );
      assign i_next = 0;
      assign spike  = 1'b0;
    end
  endgenerate

  // Stage 2: the step's results, written back (and listed, and streamed) a clock later.
  reg s2, c2, spike2;
  reg [AW-1:0] j2;
  reg signed [WV-1:0] v2, i2;

  always @(posedge clk) begin
    v_q <= v_mem[rd_addr];
    i_q <= i_mem[rd_addr];
    fired_q <= fired_mem[rd_addr];
    decay_q <= decay_rom[rd_addr];
    leak_q <= leak_rom[rd_addr];
    threshold_q <= threshold_rom[rd_addr];
    rest_q <= rest_rom[rd_addr];
    decay_syn_q <= decay_syn_rom[rd_addr];
    ev_index <= list[ev_addr];
    if (s2) begin
      v_mem[j2] <= c2 ? {WV{1'b0}} : v2;
      i_mem[j2] <= c2 ? {WV{1'b0}} : i2;
      fired_mem[j2] <= !c2 && spike2;
      if (!c2 && spike2) list[ev_count[AW-1:0]] <= j2;
    end
  end

  always @(posedge clk) begin
    done <= 1'b0;
    out_valid <= 1'b0;
    s1 <= state == S_RUN;
    c1 <= clearing;
    j1 <= j[AW-1:0];
    sa <= s1;
    ca <= c1;
    ja <= j1;
    s2 <= sk[LATENCY-1];
    c2 <= ck[LATENCY-1];
    j2 <= jk[LATENCY-1];
    v2 <= v_next;
    i2 <= i_next;
    spike2 <= spike;
    if (rst) begin
      state <= S_IDLE;
      s1 <= 1'b0;
      sa <= 1'b0;
      s2 <= 1'b0;
      ev_count <= 0;
    end else begin
      if (s2 && !c2 && (spike2 || KIND == 2)) begin
        out_valid <= 1'b1;
        out_index <= j2;
        out_value <= v2;
      end
      if (s2 && !c2 && spike2) ev_count <= ev_count + 1'b1;
      case (state)
        S_IDLE:
        if (start || clear) begin
          j <= 0;
          clearing <= clear;
          ev_count <= 0;
          state <= S_RUN;
        end
        S_RUN: begin
          if (j == N - 1) state <= S_DRAIN;
          j <= j + 1'b1;
        end
        S_DRAIN:
        if (!s1 && !sa && sk == 0 && !s2) begin  // the last neuron written
          done  <= 1'b1;
          state <= S_IDLE;
        end
        default: state <= S_IDLE;
      endcase
    end
  end
endmodule
