"""Backends that run or translate NOLAR IR graphs: "cpu" and "fpga" (see `registry`)."""
