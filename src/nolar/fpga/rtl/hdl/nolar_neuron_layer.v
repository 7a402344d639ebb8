// A layer of N neurons, time-multiplexed: NL neurons a clock (a group: neurons h * NL ... +
// NL - 1 in lanes 0 ... NL - 1), each lane's state and parameters in memories of its own, its
// input read from the dense layer before it (which that read sets back to its bias). The
// kind's step is its own module (KIND 0: nolar_lif_update, 1: nolar_cuba_update, 2: an LI
// readout, nolar_leak_integrate). The neurons that fire are listed in order for the next
// layer (ev_*: NL banks, so that a group's spikes are listed in one clock) and streamed out
// (out_valid: a bit a lane, out_index: the group's first neuron, out_value: a value a lane);
// an LI streams every value. `clear` runs the same pass to start a sample: every state 0,
// every accumulator its bias. With REC, a recurrent dense layer (reading this layer's spikes
// of the step before) is read at the same group (rec_data, its results: WR2/FR2 bits) and
// added, exactly, to the input; not while rec_off (the first step of a sample, when nothing
// has come back yet).
//
// Parameters are images of H = ceil(N / NL) words of NL codes (lane 0 in the lowest bits);
// NL is a power of two.
module nolar_neuron_layer #(
    parameter KIND = 0,
    parameter N = 4,
    parameter NL = 1,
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
    parameter AW = 2,  // bits of a neuron index
    parameter GW = 2  // bits of a group index
) (
    input wire clk,
    input wire rst,
    input wire start,
    input wire clear,
    output reg done,
    output wire rd_en,
    output wire [GW-1:0] rd_group,
    input wire [NL*WX-1:0] rd_data,
    input wire [NL*WR2-1:0] rec_data,
    input wire rec_off,
    output reg [AW:0] ev_count,
    input wire [AW-1:0] ev_addr,
    output wire [AW-1:0] ev_index,
    output reg [NL-1:0] out_valid,
    output reg [AW-1:0] out_index,
    output reg [NL*WV-1:0] out_value
);
  localparam H = (N + NL - 1) / NL;
  localparam LOG_NL = NL > 1 ? $clog2(NL) : 0;
  localparam LIST = H > 1 ? H : 2;  // words of a bank of the list

  reg [NL*WP-1:0] decay_rom[0:H-1];
  reg [NL*WP-1:0] leak_rom[0:H-1];
  reg [NL*WP-1:0] threshold_rom[0:H-1];
  reg [NL*WV-1:0] rest_rom[0:H-1];
  reg [NL*WP-1:0] decay_syn_rom[0:H-1];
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
  reg [GW:0] h;
  reg clearing;
  assign rd_en = state == S_RUN;
  assign rd_group = h[GW-1:0];

  // A group in flight: its memories read (stage 1), registered with its input (stage A),
  // its kind's step (LATENCY clocks), its results registered (stage 2) and written.
  localparam LATENCY = KIND == 1 ? 2 : 1;
  reg s1, c1, sa, ca, s2, c2;
  reg [GW-1:0] h1, ha, h2;
  reg [LATENCY-1:0] sk, ck;
  reg [GW-1:0] hk[0:LATENCY-1];
  integer t;
  always @(posedge clk) begin
    s1 <= state == S_RUN;
    c1 <= clearing;
    h1 <= h[GW-1:0];
    sa <= s1;
    ca <= c1;
    ha <= h1;
    sk[0] <= sa;
    ck[0] <= ca;
    hk[0] <= ha;
    for (t = 1; t < LATENCY; t = t + 1) begin
      sk[t] <= sk[t-1];
      ck[t] <= ck[t-1];
      hk[t] <= hk[t-1];
    end
    s2 <= sk[LATENCY-1];
    c2 <= ck[LATENCY-1];
    h2 <= hk[LATENCY-1];
    if (rst) begin
      s1 <= 1'b0;
      sa <= 1'b0;
      sk <= 0;
      s2 <= 1'b0;
    end
  end

  // The input: the dense layer's result, and the recurrent one's added exactly (FJ fraction
  // bits, WJ bits in all).
  localparam FJ = REC != 0 && FR2 > FX ? FR2 : FX;
  localparam IX = WX - FX, IR = WR2 - FR2;
  localparam WJ = REC != 0 ? (IX > IR ? IX : IR) + 1 + FJ : WX;

  wire [NL-1:0] fired;  // stage 2: each lane's spike, of a neuron that exists, not clearing
  wire [NL*WV-1:0] v2_all;
  genvar m;
  generate
    for (m = 0; m < NL; m = m + 1) begin : g_lane
      wire signed [IW-1:0] x_wide = $signed(rd_data[m*WX+:WX]);
      wire signed [IW-1:0] x_joined;
      if (REC != 0) begin : g_joined
        wire signed [IW-1:0] rec_wide = $signed(rec_data[m*WR2+:WR2]);
        wire signed [IW-1:0] rec_part = rec_off ? {IW{1'b0}} : rec_wide <<< (FJ - FR2);
        assign x_joined = (x_wide <<< (FJ - FX)) + rec_part;
      end else begin : g_single
        assign x_joined = x_wide;
      end
      wire signed [WJ-1:0] x = x_joined[WJ-1:0];

      reg signed [WV-1:0] v_mem[0:H-1];
      reg signed [WV-1:0] i_mem[0:H-1];
      reg fired_mem[0:H-1];
      reg signed [WV-1:0] v_q, i_q, rest_q, v_a, i_a, rest_a, v2, i2;
      reg signed [WP-1:0] decay_q, leak_q, threshold_q, decay_syn_q;
      reg signed [WP-1:0] decay_a, leak_a, threshold_a, decay_syn_a;
      reg fired_q, fired_a, spike2;
      reg signed [WJ-1:0] x_a;
      always @(posedge clk) begin
        v_q <= v_mem[rd_group];
        i_q <= i_mem[rd_group];
        fired_q <= fired_mem[rd_group];
        decay_q <= decay_rom[rd_group][m*WP+:WP];
        leak_q <= leak_rom[rd_group][m*WP+:WP];
        threshold_q <= threshold_rom[rd_group][m*WP+:WP];
        rest_q <= rest_rom[rd_group][m*WV+:WV];
        decay_syn_q <= decay_syn_rom[rd_group][m*WP+:WP];
        {v_a, i_a, rest_a, fired_a} <= {v_q, i_q, rest_q, fired_q};
        {decay_a, leak_a, threshold_a, decay_syn_a} <= {decay_q, leak_q, threshold_q, decay_syn_q};
        x_a <= x;
        if (s2) begin
          v_mem[h2] <= c2 ? {WV{1'b0}} : v2;
          i_mem[h2] <= c2 ? {WV{1'b0}} : i2;
          fired_mem[h2] <= !c2 && spike2;
        end
      end

      wire signed [WV-1:0] v_next, i_next;
      wire spike;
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
      always @(posedge clk) begin
        v2 <= v_next;
        i2 <= i_next;
        spike2 <= spike;
      end
      assign fired[m] = s2 && !c2 && spike2 && h2 * NL + m < N;
      assign v2_all[m*WV+:WV] = v2;
    end
  endgenerate

  // The list of the step's spikes, in neuron order, in NL banks: its k-th entry in bank
  // k % NL, so that a group's spikes (consecutive entries) go to banks of their own. A group's
  // spikes are packed in order (stage 3), then written on from the list's end.
  reg s3;
  reg [NL*AW-1:0] packed3;  // the indexes of the group's spikes, in order
  reg [NL:0] count3;  // how many
  always @(posedge clk) begin : pack
    integer k;
    reg [NL:0] n;
    n = 0;
    for (k = 0; k < NL; k = k + 1)
    if (fired[k]) begin
      packed3[n*AW+:AW] <= h2 * NL + k;
      n = n + 1;
    end
    count3 <= n;
    s3 <= s2 && !c2 && !rst;
  end
  wire [AW:0] offset = ev_count % NL;  // where the list ends: bank, and row below
  wire [AW:0] row = ev_count >> LOG_NL;
  reg [LOG_NL:0] sel_r;
  wire [NL*AW-1:0] bank_q_all;
  genvar bk;
  generate
    for (bk = 0; bk < NL; bk = bk + 1) begin : g_list
      reg [AW-1:0] list[0:LIST-1];
      reg [AW-1:0] q;
      wire [AW:0] j = (bk + NL - offset) % NL;  // the group's spike this bank takes
      wire we = s3 && j < count3;
      wire [AW:0] at = row + (bk < offset);
      always @(posedge clk) begin
        if (we) list[at] <= packed3[j*AW+:AW];
        q <= list[ev_addr>>LOG_NL];
      end
      assign bank_q_all[bk*AW+:AW] = q;
    end
  endgenerate
  always @(posedge clk) sel_r <= ev_addr % NL;
  assign ev_index = bank_q_all[sel_r*AW+:AW];

  always @(posedge clk) begin
    done <= 1'b0;
    out_valid <= 0;
    if (rst) begin
      state <= S_IDLE;
      ev_count <= 0;
    end else begin
      if (s2 && !c2) begin
        out_valid <= KIND == 2 ? {NL{1'b1}} >> (h2 * NL + NL > N ? h2 * NL + NL - N : 0) : fired;
        out_index <= h2 * NL;
        out_value <= v2_all;
      end
      if (s3) ev_count <= ev_count + count3;
      case (state)
        S_IDLE:
        if (start || clear) begin
          h <= 0;
          clearing <= clear;
          ev_count <= 0;
          state <= S_RUN;
        end
        S_RUN: begin
          if (h == H - 1) state <= S_DRAIN;
          h <= h + 1'b1;
        end
        S_DRAIN:
        if (!s1 && !sa && sk == 0 && !s2 && !s3) begin  // the last group listed
          done  <= 1'b1;
          state <= S_IDLE;
        end
        default: state <= S_IDLE;
      endcase
    end
  end
endmodule
