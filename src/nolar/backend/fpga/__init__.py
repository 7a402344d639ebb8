"""FPGA backend: hls4ml configuration (`hlsgen`), boards and TCL (`vexa`), the flow (`hlsflow`)."""
