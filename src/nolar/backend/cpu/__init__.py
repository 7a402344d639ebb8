"""CPU backend: graph utilities (`graphops`), simulation (`simulator`) and profiling (`profiler`)."""
