"""The host's side of the UART shell (nolar_uart_shell.v): a sample's steps as frames, the
output layer's counts (or an LI readout's values) read back, over a serial port or anything
that reads and writes bytes.

    link = UartLink.open("/dev/ttyUSB0")                 # pyserial, 115200 baud
    counts = link.run(design, codes)                     # codes: (B, T, n) of the input type

`design` comes from `read_design(graph, precision)`; `input_codes` makes the codes."""

from __future__ import annotations

import dataclasses
from typing import Any, Protocol

import numpy as np

from nolar.fixed_point import codes, quantize
from nolar.fpga.rtl.design import Design

__all__ = ["ACK", "BAUD", "Transport", "UartLink", "input_codes", "reply_size"]

BAUD = 115_200
ACK = b"K"
MAX_INPUTS = 1 << 16  # an input index is two bytes


class Transport(Protocol):
    def write(self, data: bytes) -> Any: ...
    def read(self, size: int) -> bytes: ...


def input_codes(design: Design, inputs: np.ndarray) -> np.ndarray:
    """(B, T, n) values as int64 codes of the design's input type."""
    x = np.asarray(inputs, np.float64)
    return codes(quantize(x, design.input_type), design.input_type).reshape(x.shape)


def _output(design: Design) -> tuple[int, int, bool, int]:
    """(outputs, bytes each, fires, width of a value) of the design's output layer."""
    last = design.stages[-1]
    width = last.layout["membrane"][0]
    return last.size, 2 if last.fires else (width + 7) // 8, last.fires, width


def reply_size(design: Design) -> int:
    n, each, _, _ = _output(design)
    return n * each


@dataclasses.dataclass
class UartLink:
    """The shell behind `transport` (a pyserial Serial, or any object with write and read)."""

    transport: Transport

    @classmethod
    def open(cls, port: str, baudrate: int = BAUD, timeout: float = 10.0) -> UartLink:
        try:
            import serial
        except ImportError:
            raise RuntimeError("talking to a board needs pyserial: pip install pyserial") from None
        return cls(serial.Serial(port, baudrate=baudrate, timeout=timeout))

    def _expect(self, size: int, what: str) -> bytes:
        got = self.transport.read(size)
        if len(got) != size:
            raise RuntimeError(f"the board sent {len(got)} of the {size} bytes of {what}")
        return got

    def clear(self) -> None:
        self.transport.write(b"C")
        if self._expect(1, "the clear's acknowledgement") != ACK:
            raise RuntimeError("the board did not acknowledge the clear")

    def step(self, design: Design, step_codes: np.ndarray) -> None:
        """One step from its inputs' codes (n,): the nonzero ones are sent."""
        width = (design.input_type.width + 7) // 8
        active = np.flatnonzero(step_codes)
        frame = bytearray(b"S")
        frame += int(active.size).to_bytes(2, "little")
        mask = (1 << (8 * width)) - 1
        for i in active:
            frame += int(i).to_bytes(2, "little")
            frame += (int(step_codes[i]) & mask).to_bytes(width, "little")
        self.transport.write(bytes(frame))
        if self._expect(1, "a step's acknowledgement") != ACK:
            raise RuntimeError("the board did not acknowledge a step")

    def read_outputs(self, design: Design) -> np.ndarray:
        """The output layer's counts since the clear (int64), or an LI's last values."""
        n, each, fires, width = _output(design)
        self.transport.write(b"R")
        raw = self._expect(n * each, "the outputs")
        values = np.array(
            [int.from_bytes(raw[k * each : (k + 1) * each], "little") for k in range(n)],
            np.int64,
        )
        if fires:
            return values
        values = np.where(values >= 1 << (width - 1), values - (1 << width), values)
        return values * 2.0 ** -design.stages[-1].layout["membrane"][1]

    def run(self, design: Design, input_codes: np.ndarray) -> np.ndarray:
        """Each sample (of `input_codes`, (B, T, n)) from a clear: its outputs after its last
        step, (B, outputs)."""
        if input_codes.shape[2] > MAX_INPUTS:
            raise ValueError(f"the UART shell takes up to {MAX_INPUTS} inputs")
        out = []
        for sample in input_codes:
            self.clear()
            for step_codes in sample:
                self.step(design, step_codes)
            out.append(self.read_outputs(design))
        return np.array(out)


class Recorder:
    """A transport that keeps what is written and answers with acknowledgements and zeros:
    what a host sends, known before any board (or simulation) answers."""

    def __init__(self):
        self.words: list[int] = []  # bytes, and (top bit set) the reply bytes awaited so far
        self.awaited = 0

    def write(self, data: bytes) -> None:
        self.words.extend(data)

    def read(self, size: int) -> bytes:
        self.awaited += size
        self.words.append((1 << 31) | self.awaited)
        return ACK * size


class Replay:
    """A transport that answers with the bytes a simulated shell sent back."""

    def __init__(self, reply: bytes):
        self.reply, self.at = reply, 0

    def write(self, data: bytes) -> None:
        pass

    def read(self, size: int) -> bytes:
        got = self.reply[self.at : self.at + size]
        self.at += size
        return got
