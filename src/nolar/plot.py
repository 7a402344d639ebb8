"""Pictures of a run: the spike raster of every LIF layer and the output values over time.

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


def plot_run(graph: Any, result: Any, path: str | os.PathLike[str], title: str = "") -> str:
    """Draw `result` (a SimulationResult of a step_by_step run of `graph`) into an image file.

    One raster per LIF layer (a dot per neuron and timestep that spiked) and, below them, the
    values of each Output node over time. Returns the path written."""
    from nolar import ir

    plt = _pyplot()
    states = result.node_states
    if not states:
        raise ValueError(
            "nothing to draw: the result holds no per-step states "
            "(simulate at least one step with step_by_step=True)"
        )
    lif_names = [n for n, node in graph.nodes.items() if isinstance(node, ir.LIF)]
    output_names = [n for n, node in graph.nodes.items() if isinstance(node, ir.Output)]
    rows = len(lif_names) + len(output_names)
    if rows == 0:
        raise ValueError("the graph has no LIF or Output node to draw")
    fig, axes = plt.subplots(rows, 1, figsize=(9, 2.2 * rows + 0.6), sharex=True, squeeze=False)
    steps = np.arange(1, len(states) + 1)
    for ax, name in zip(axes[:, 0], lif_names, strict=False):
        spikes = np.array([np.ravel(s.get(name, [])) for s in states if name in s])
        t, neuron = np.nonzero(spikes > 0)
        ax.scatter(steps[: len(spikes)][t], neuron, s=4, marker="|", color="black")
        count = int(spikes.sum()) if spikes.size else 0
        if spikes.ndim == 2:
            ax.set_ylim(-0.5, spikes.shape[1] - 0.5)
        ax.set_ylabel(f"{name}\nneuron")
        ax.set_title(f"{name}: {count:,} spikes", fontsize=9, loc="left")
    for ax, name in zip(axes[len(lif_names) :, 0], output_names, strict=False):
        values = np.array([np.ravel(s[name]) for s in states if name in s], dtype=float)
        if values.size:
            image = ax.imshow(values.T, aspect="auto", interpolation="nearest", cmap="viridis",
                              extent=(0.5, len(values) + 0.5, values.shape[1] - 0.5, -0.5))  # fmt: skip
            fig.colorbar(image, ax=ax, pad=0.01, label="value")
        ax.set_ylabel(f"{name}\nindex")
        ax.set_title(f"{name}: values per step", fontsize=9, loc="left")
    axes[-1, 0].set_xlabel("timestep")
    if title:
        fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return os.fspath(path)
