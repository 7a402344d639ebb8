"""Running graphs: the checks of what the engines will compute (`checks`), the batched engine
(`batch`, its result in `result`), the fixed-point chain (`chain`, `fixed_chain`) and the
data-set evaluation (`evaluation`). Users reach them as `nolar.simulate_batch`, `nolar.check`
and `nolar.evaluate`."""
