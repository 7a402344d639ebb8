// The network behind a UART: a host sends a sample's steps as frames and reads back the output
// layer's spike counts (or an LI readout's last values). Bytes, multi-byte fields little-endian:
//   'C'                                   start a sample (state cleared, counts 0); reply 'K'
//   'S' n:2 then n times index:2 value:IB one step from its n nonzero inputs (value: a code of
//                                         the input type, IB bytes); reply 'K' when computed
//   'R'                                   reply each output's count (2 bytes, at most 65535;
//                                         FIRES) or last value (OB bytes, a code), in order
// Any other byte is ignored.
module nolar_uart_shell #(
    parameter IN_AW = 4,
    parameter IN_W = 16,
    parameter N_OUT = 4,
    parameter OUT_AW = 2,
    parameter OUT_W = 16,
    parameter LANES = 1,  // lanes of the network's output stream
    parameter LAYER_W = 1,
    parameter LAST = 0,  // the output layer's position
    parameter FIRES = 1,
    parameter CLKS_PER_BIT = 217
) (
    input  wire clk,
    input  wire rst,
    input  wire uart_rx,
    output wire uart_tx
);
  localparam IB = (IN_W + 7) / 8, OB = FIRES ? 2 : (OUT_W + 7) / 8;
  localparam EVENT_BYTES = 2 + IB;

  wire rx_valid;
  wire [7:0] rx_data;
  reg tx_send;
  reg [7:0] tx_data;
  wire tx_busy;
  nolar_uart_rx #(.CLKS_PER_BIT(CLKS_PER_BIT)) rx (
      .clk(clk),
      .rst(rst),
      .rx(uart_rx),
      .valid(rx_valid),
      .data(rx_data)
  );
  nolar_uart_tx #(.CLKS_PER_BIT(CLKS_PER_BIT)) tx (
      .clk(clk),
      .rst(rst),
      .send(tx_send),
      .data(tx_data),
      .busy(tx_busy),
      .tx(uart_tx)
  );

  reg in_we, start, clear;
  reg [IN_AW-1:0] in_index;
  reg signed [IN_W-1:0] in_value;
  wire done;
  wire [LANES-1:0] out_valid;
  wire [LAYER_W-1:0] out_layer;
  wire [OUT_AW-1:0] out_index;
  wire [LANES*OUT_W-1:0] out_value;
  nolar_top network (
      .clk(clk),
      .rst(rst),
      .in_we(in_we),
      .in_index(in_index),
      .in_value(in_value),
      .start(start),
      .clear(clear),
      .done(done),
      .out_valid(out_valid),
      .out_layer(out_layer),
      .out_index(out_index),
      .out_value(out_value)
  );

  // The output layer's counts and last values, as they come out (a lane's neuron is
  // out_index + its lane).
  reg [15:0] counts[0:N_OUT-1];
  reg [OUT_W-1:0] values[0:N_OUT-1];
  reg zeroing;
  reg [OUT_AW:0] j;
  always @(posedge clk) begin : tally
    integer m;
    if (zeroing) begin
      counts[j[OUT_AW-1:0]] <= 0;
      values[j[OUT_AW-1:0]] <= 0;
    end else if (out_layer == LAST) begin
      for (m = 0; m < LANES; m = m + 1)
      if (out_valid[m]) begin
        if (counts[out_index+m] != 16'hffff) counts[out_index+m] <= counts[out_index+m] + 1'b1;
        values[out_index+m] <= out_value[m*OUT_W+:OUT_W];
      end
    end
  end

  localparam S_CMD = 3'd0, S_COUNT = 3'd1, S_EVENT = 3'd2, S_START = 3'd3, S_WAIT = 3'd4;
  localparam S_LOAD = 3'd5, S_SEND = 3'd6, S_HOLD = 3'd7;
  reg [2:0] state;
  reg clearing, reading;  // waiting for a clear (not a step); sending the outputs
  reg [15:0] remaining;
  reg [7:0] got;  // bytes of the field being read
  reg [8*EVENT_BYTES-1:0] field;
  wire [8*EVENT_BYTES-1:0] field_next = {rx_data, field[8*EVENT_BYTES-1:8]};
  reg [8*OB-1:0] word;  // the reply being sent, from its low byte
  reg [7:0] word_left;

  always @(posedge clk) begin
    in_we <= 1'b0;
    start <= 1'b0;
    clear <= 1'b0;
    tx_send <= 1'b0;
    if (rst) begin
      state   <= S_CMD;
      zeroing <= 1'b0;
    end else begin
      case (state)
        S_CMD:
        if (rx_valid) begin
          got <= 0;
          j <= 0;
          if (rx_data == "C") begin
            clear <= 1'b1;
            clearing <= 1'b1;
            state <= S_WAIT;
          end else if (rx_data == "S") state <= S_COUNT;
          else if (rx_data == "R") state <= S_LOAD;
        end
        S_COUNT:
        if (rx_valid) begin
          field <= field_next;
          got   <= got + 1'b1;
          if (got == 1) begin
            got <= 0;
            remaining <= field_next[8*EVENT_BYTES-1-:16];
            state <= field_next[8*EVENT_BYTES-1-:16] == 0 ? S_START : S_EVENT;
          end
        end
        S_EVENT:
        if (rx_valid) begin
          field <= field_next;
          got   <= got + 1'b1;
          if (got == EVENT_BYTES - 1) begin
            got <= 0;
            in_we <= 1'b1;
            in_index <= field_next[IN_AW-1:0];
            in_value <= field_next[16+:IN_W];
            remaining <= remaining - 1'b1;
            if (remaining == 1) state <= S_START;
          end
        end
        S_START: begin  // a clock after the last input is written
          start <= 1'b1;
          clearing <= 1'b0;
          state <= S_WAIT;
        end
        S_WAIT:
        if (zeroing) begin  // after a clear: every count and value 0, one a clock
          if (j == N_OUT - 1) begin
            zeroing <= 1'b0;
            word <= "K";
            word_left <= 1;
            reading <= 1'b0;
            state <= S_SEND;
          end
          j <= j + 1'b1;
        end else if (done) begin
          if (clearing) zeroing <= 1'b1;
          else begin
            word <= "K";
            word_left <= 1;
            reading <= 1'b0;
            state <= S_SEND;
          end
        end
        S_LOAD: begin
          word <= FIRES ? counts[j[OUT_AW-1:0]] : values[j[OUT_AW-1:0]];
          word_left <= OB;
          reading <= 1'b1;
          state <= S_SEND;
        end
        S_SEND:
        if (!tx_busy && !tx_send) begin
          tx_data <= word[7:0];
          tx_send <= 1'b1;
          word <= word >> 8;
          word_left <= word_left - 1'b1;
          state <= S_HOLD;
        end
        S_HOLD:  // the sender takes the byte (busy from the next clock)
        if (word_left != 0) state <= S_SEND;
        else if (reading && j != N_OUT - 1) begin
          j <= j + 1'b1;
          state <= S_LOAD;
        end else state <= S_CMD;
        default: state <= S_CMD;
      endcase
    end
  end
endmodule
