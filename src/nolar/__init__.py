"""NOLAR: neural-network graphs in the NOLAR IR, simulated, profiled and translated for FPGAs."""

__version__ = "0.1.0"
