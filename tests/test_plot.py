"""Pictures of a run: one time axis for every panel, rasters for spikes, colour bars for values."""

from pathlib import Path

import numpy as np
import pytest
from conftest import chain

from nolar import examples, ir
from nolar.backend import registry

pytest.importorskip("matplotlib")
from nolar.plot import draw_run, plot_run  # noqa: E402


def run(graph, x, steps=40):
    return registry.get_backend("cpu").simulate(graph, x, steps, step_by_step=True)


def spiking(n_in=300):
    g = examples.spiking_mlp(n_in, 300, 10, seed=0)
    x = {"input": (np.random.default_rng(0).random(n_in) < 0.3).astype(np.float32)}
    return g, run(g, x)


def test_panels_share_one_aligned_time_axis_and_spikes_get_no_colour_bar():
    g, r = spiking()
    fig = draw_run(g, r)
    main, bars = fig.axes[0::2][:3], fig.axes[1::2][:3]
    assert [ax.get_title(loc="left").split(":")[0] for ax in main] == ["input", "lif1", "lif2"]
    lefts = {round(ax.get_position().x0, 6) for ax in main}
    rights = {round(ax.get_position().x1, 6) for ax in main}
    assert len(lefts) == 1 and len(rights) == 1  # step 30 lies at the same x in every panel
    assert {ax.get_xlim() for ax in main} == {(-0.5, 39.5)}  # steps 0..39, as records run
    ticks = main[0].get_xticks()
    assert all(float(t).is_integer() for t in ticks)
    assert all(not bar.axison for bar in bars)  # 0/1 data: no colour bar
    assert len(main) == 3  # the Output repeats lif2's spikes: not drawn again
    lif1 = main[1].images[0].get_array()
    assert lif1.shape == (300, 40) and main[1].images[0].origin == "lower"


def test_values_get_a_colour_bar_in_their_own_column():
    g = chain(
        ("in", ir.Input(input_type={"input": np.array([3])})),
        ("fc", ir.Affine(weight=np.arange(6, dtype=np.float32).reshape(2, 3))),
        ("out", ir.Output()),
    )
    fig = draw_run(g, run(g, {"in": np.array([0.5, 1.0, 2.0], np.float32)}, 5))
    titles = [ax.get_title(loc="left") for ax in fig.axes[0::2]]
    assert titles == ["in: input", "out: value per step"]
    assert fig.axes[3].axison and fig.axes[3].get_ylabel() == "value"
    assert fig.axes[0].get_position().x1 == fig.axes[2].get_position().x1


def test_plot_run_writes_a_png(tmp_path):
    g, r = spiking(50)
    path = plot_run(g, r, tmp_path / "run.png", title="t")
    assert Path(path).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_nothing_to_draw():
    g, r = spiking(20)
    r.node_states = []
    with pytest.raises(ValueError, match="step_by_step=True"):
        draw_run(g, r)


def test_a_batch_sample_is_drawn_from_its_records():
    from nolar import simulate_batch

    g = examples.spiking_mlp(30, 40, 5, seed=1)
    x = np.random.default_rng(3).random((3, 25, 30)) < 0.3
    res = simulate_batch(g, {"input": x}, record=("lif2.v", "lif1", "input"))
    fig = draw_run(g, res, sample=1)
    titles = [ax.get_title(loc="left") for ax in fig.axes[0::2]]
    assert [t.split(":")[0] for t in titles] == ["input", "lif1", "lif2.v"]
    assert {ax.get_xlim() for ax in fig.axes[0::2]} == {(-0.5, 24.5)}
    raster = fig.axes[2].images[0].get_array()
    assert np.array_equal(raster, res.records["lif1"][1].T)  # sample 1, neurons x steps
    assert not fig.axes[3].axison and fig.axes[5].axison  # a colour bar for the membrane only
    with pytest.raises(ValueError, match="sample 3 is not in the batch of 3"):
        draw_run(g, res, sample=3)
