"""Pictures of a run: the input, the spike raster of every LIF layer, membranes and the output
values over time, on one shared time axis.

Needs matplotlib (`pip install matplotlib`, or the package's `plot` extra)."""

from __future__ import annotations

import os
from typing import Any

import numpy as np


class PlotUnavailable(RuntimeError):
    """matplotlib is not installed."""


def _pyplot():
    try:
        import matplotlib

        matplotlib.use("Agg")  # files only: no screen needed
        import matplotlib.pyplot as plt
    except ImportError as exc:
        raise PlotUnavailable(
            "plotting needs matplotlib: pip install matplotlib (or the 'plot' extra)"
        ) from exc
    return plt


def _series(states: list[dict], name: str) -> np.ndarray:
    """The node's value at every step, one row per step (steps where it had none are zeros)."""
    width = max((np.size(s[name]) for s in states if name in s), default=0)
    out = np.zeros((len(states), width))
    for t, s in enumerate(states):
        if name in s:
            value = np.ravel(np.asarray(s[name], dtype=float))
            out[t, : value.size] = value
    return out


def _is_binary(values: np.ndarray) -> bool:
    return bool(np.all((values == 0) | (values == 1)))


def _panels(graph: Any, states: list[dict]) -> list[tuple[str, str, np.ndarray]]:
    """(title, y label, values) per panel of a step_by_step run: the Inputs, each LIF layer,
    and the Outputs whose value is not already one of the panels above."""
    from nolar import kinds

    preds: dict[str, list[str]] = {}
    for src, dst in graph.edges:
        preds.setdefault(dst, []).append(src)
    panels = []
    for name in kinds.nodes_of(graph, "input"):
        if any(name in s for s in states):
            panels.append((f"{name}: input", "input", _series(states, name)))
    lifs = kinds.neurons(graph)
    for name in lifs:
        spikes = _series(states, name)
        n = spikes.shape[1]
        panels.append((f"{name}: {int(spikes.sum()):,} spikes, {n} neurons", "neuron", spikes))
    for name in kinds.nodes_of(graph, "output"):
        if not any(name in s for s in states):
            continue
        source = (preds.get(name) or [None])[0]
        if source in lifs:
            continue  # the output is that layer's spikes, drawn above
        panels.append((f"{name}: value per step", "index", _series(states, name)))
    return panels


def _record_panels(graph: Any, records: dict[str, np.ndarray], sample: int):
    """Panels of one sample of a simulate_batch run, from what it recorded: inputs, then the
    graph's nodes in order, each LIF's membrane after its spikes."""
    from nolar import kinds

    inputs, neurons = set(kinds.nodes_of(graph, "input")), set(kinds.neurons(graph))

    def order(entry: str) -> tuple[int, int]:
        name = entry[:-2] if entry.endswith((".v", ".i")) and entry not in graph.nodes else entry
        position = list(graph.nodes).index(name) if name in graph.nodes else len(graph.nodes)
        return (0 if name in inputs else 1, position * 2 + (name != entry))

    panels = []
    for entry in sorted(records, key=order):
        values = np.asarray(records[entry][sample], dtype=float)
        values = values.reshape(values.shape[0], -1)  # (steps, n), a layer of any shape flat
        if entry in neurons:
            label = f"{entry}: {int(values.sum()):,} spikes, {values.shape[1]} neurons"
            panels.append((label, "neuron", values))
        elif entry in inputs:
            panels.append((f"{entry}: input", "input", values))
        elif entry not in graph.nodes:  # "<name>.v" or "<name>.i"
            what = "current" if entry.endswith(".i") else "membrane"
            panels.append((f"{entry}: {what}", "neuron", values))
        else:
            panels.append((f"{entry}: value per step", "index", values))
    return panels


def draw_run(graph: Any, result: Any, title: str = "", sample: int = 0):
    """The figure of `result`: a SimulationResult of a step_by_step run of `graph`, or one
    `sample` of a BatchResult of simulate_batch, drawn from what it recorded (`record=`:
    inputs, spikes and "<lif>.v" membranes).

    Every panel spans the same time axis: 0/1 data (spikes) as a raster, one row per neuron
    with neuron 0 at the bottom, other values (membranes, outputs) as a colour map with its
    own colour bar in a column of its own, so the time axes line up."""
    plt = _pyplot()
    from matplotlib.ticker import MaxNLocator

    if hasattr(result, "records"):
        if not result.records or not result.n_steps:
            raise ValueError(
                "nothing to draw: the batch recorded nothing "
                "(simulate_batch(..., record=(names...)))"
            )
        if not 0 <= sample < result.batch_size:
            raise ValueError(f"sample {sample} is not in the batch of {result.batch_size}")
        panels, steps = _record_panels(graph, result.records, sample), result.n_steps
    else:
        states = result.node_states
        if not states:
            raise ValueError(
                "nothing to draw: the result holds no per-step states "
                "(simulate at least one step with step_by_step=True)"
            )
        panels, steps = _panels(graph, states), len(states)
    if not panels:
        raise ValueError("the graph has no Input, LIF or Output node to draw")
    heights = [1.0 + min(values.shape[1], 400) / 200 for _, _, values in panels]
    fig, axes = plt.subplots(
        len(panels),
        2,
        figsize=(9.5, 0.8 + 1.6 * sum(heights)),
        squeeze=False,
        gridspec_kw={"width_ratios": [40, 1], "height_ratios": heights, "wspace": 0.03},
    )
    extent_x = (-0.5, steps - 0.5)  # step t centred on t: records run 0..T-1
    for (label, ylabel, values), ax, bar_ax in zip(panels, axes[:, 0], axes[:, 1], strict=True):
        rows = max(values.shape[1], 1)
        extent = (*extent_x, -0.5, rows - 0.5)
        if values.size and _is_binary(values):
            # One pixel row per neuron: stays readable for hundreds of neurons.
            ax.imshow(
                values.T,
                aspect="auto",
                interpolation="nearest",
                origin="lower",
                cmap="Greys",
                vmin=0,
                vmax=1,
                extent=extent,
            )
            bar_ax.set_axis_off()
        elif values.size:
            image = ax.imshow(
                values.T,
                aspect="auto",
                interpolation="nearest",
                origin="lower",
                cmap="viridis",
                extent=extent,
            )
            fig.colorbar(image, cax=bar_ax, label="value")
        else:
            bar_ax.set_axis_off()
        ax.set_xlim(*extent_x)
        ax.yaxis.set_major_locator(MaxNLocator(integer=True))
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        ax.set_ylabel(ylabel)
        ax.set_title(label, fontsize=9, loc="left")
        if ax is not axes[-1, 0]:
            ax.tick_params(labelbottom=False)
    axes[-1, 0].set_xlabel("step (from 0)")
    if title:
        fig.suptitle(title)
    fig.subplots_adjust(
        left=0.09, right=0.93, top=0.92 if title else 0.96, bottom=0.07, hspace=0.45
    )
    return fig


def plot_run(
    graph: Any, result: Any, path: str | os.PathLike[str], title: str = "", sample: int = 0
) -> str:
    """Draw `result` (a SimulationResult of a step_by_step run of `graph`, or a sample of a
    BatchResult) into an image file (see `draw_run`). Returns the path written."""
    plt = _pyplot()
    fig = draw_run(graph, result, title, sample)
    try:
        fig.savefig(path, dpi=110)
    finally:
        plt.close(fig)
    return os.fspath(path)
