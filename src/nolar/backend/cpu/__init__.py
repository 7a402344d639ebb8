"""CPU backend: graph utilities (`graphops`), simulation (`simulator`), profiling (`profiler`)."""
