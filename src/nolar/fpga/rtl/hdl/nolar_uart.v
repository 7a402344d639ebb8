// A UART's two halves, 8 data bits, no parity, one stop bit, CLKS_PER_BIT clocks a bit.

// Receives a byte: `valid` for one clock with `data` once its stop bit is sampled.
module nolar_uart_rx #(
    parameter CLKS_PER_BIT = 217
) (
    input wire clk,
    input wire rst,
    input wire rx,
    output reg valid,
    output reg [7:0] data
);
  localparam CW = $clog2(CLKS_PER_BIT * 3 / 2 + 1);
  reg [1:0] sync;  // the line, through two flip-flops (it comes from another clock domain)
  reg busy;
  reg [CW-1:0] wait_clocks;
  reg [3:0] bit_index;
  always @(posedge clk) begin
    sync  <= {sync[0], rx};
    valid <= 1'b0;
    if (rst) begin
      busy <= 1'b0;
      sync <= 2'b11;
    end else if (!busy) begin
      if (!sync[1]) begin  // a start bit: sample the data bits in their middles
        busy <= 1'b1;
        wait_clocks <= CLKS_PER_BIT * 3 / 2 - 1;
        bit_index <= 0;
      end
    end else if (wait_clocks != 0) begin
      wait_clocks <= wait_clocks - 1'b1;
    end else if (bit_index < 8) begin
      data <= {sync[1], data[7:1]};
      bit_index <= bit_index + 1'b1;
      wait_clocks <= CLKS_PER_BIT - 1;
    end else begin  // the stop bit
      valid <= sync[1];
      busy  <= 1'b0;
    end
  end
endmodule

// Sends `data` when `send` is pulsed while not `busy`.
module nolar_uart_tx #(
    parameter CLKS_PER_BIT = 217
) (
    input wire clk,
    input wire rst,
    input wire send,
    input wire [7:0] data,
    output reg busy,
    output reg tx
);
  localparam CW = $clog2(CLKS_PER_BIT + 1);
  reg [9:0] frame;  // stop bit, data bits, start bit: sent from bit 0
  reg [3:0] left;
  reg [CW-1:0] wait_clocks;
  always @(posedge clk) begin
    if (rst) begin
      busy <= 1'b0;
      tx   <= 1'b1;
    end else if (!busy) begin
      if (send) begin
        frame <= {1'b1, data, 1'b0};
        left <= 10;
        wait_clocks <= 0;
        busy <= 1'b1;
      end
    end else if (wait_clocks != 0) begin
      wait_clocks <= wait_clocks - 1'b1;
    end else if (left != 0) begin
      tx <= frame[0];
      frame <= {1'b1, frame[9:1]};
      left <= left - 1'b1;
      wait_clocks <= CLKS_PER_BIT - 1;
    end else begin
      busy <= 1'b0;
    end
  end
endmodule
