"""Small random spiking networks for differential tests against the numpy model."""

import numpy as np

from nolar import ir


def random_network(rng, dtype, *, recurrent, bias, join, lif_params):
    n_in, n_h = int(rng.integers(1, 12)), int(rng.integers(1, 12))
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([n_in])}))
    w1 = rng.normal(0, 1.5, (n_h, n_in)).astype(dtype)
    g.add_node(
        "fc1", ir.Affine(weight=w1, bias=rng.normal(0, 0.5, n_h).astype(dtype) if bias else None)
    )
    tau, vl = lif_params(rng, n_h)
    g.add_node(
        "lif1", ir.LIF(tau=tau, v_threshold=rng.uniform(0.2, 2.0, n_h).astype(dtype), v_leak=vl)
    )
    g.add_node("fc2", ir.Affine(weight=rng.normal(0, 1.0, (3, n_h)).astype(dtype)))
    g.add_node("relu", ir.ReLU(features=3))
    g.add_node("out", ir.Output())
    g.add_node("out_lif", ir.Output())
    edges = [
        ("in", "fc1"),
        ("fc1", "lif1"),
        ("lif1", "fc2"),
        ("fc2", "relu"),
        ("relu", "out"),
        ("lif1", "out_lif"),
    ]
    if join:  # a join of unequal shapes and one of equal shapes
        edges += [("in", "relu"), ("fc2", "relu")]
    if recurrent:
        g.add_node("rec", ir.Affine(weight=rng.normal(0, 0.7, (n_h, n_h)).astype(dtype)))
        edges += [("lif1", "rec"), ("rec", "fc1")]
        g.nodes[
            "fc1"
        ].weight = w1  # fc1 now also sees rec's vector: lengths differ unless n_h == n_in
    for e in edges:
        g.add_edge(*e)
    return g, n_in


def lif_scalars(rng, n):
    return float(rng.uniform(1.5, 8.0)), float(rng.uniform(-0.3, 0.3))


def lif_arrays32(rng, n):
    return rng.uniform(1.5, 8.0, n).astype(np.float32), rng.uniform(-0.3, 0.3, n).astype(np.float32)


def lif_arrays64(rng, n):
    return rng.uniform(1.5, 8.0, n), rng.uniform(-0.3, 0.3, n)


def lif_int(rng, n):
    return int(rng.integers(2, 6)), 0


def valid_network(rng, *, recurrent, lif_params, dtype=np.float32):
    """A random network without silent mismatches: in -> fc1 -> lif1 -> fc2 -> lif2 -> out, a
    pass-through node, an Output of an Affine, and with `recurrent` a back edge lif1 -> rec
    joining fc1's value at lif1."""
    n_in, n_h, n_o = (int(rng.integers(1, 20)) for _ in range(3))
    g = ir.Graph()
    g.add_node("in", ir.Input(input_type={"input": np.array([n_in])}))
    g.add_node(
        "fc1",
        ir.Affine(
            weight=rng.normal(0, 1.2, (n_h, n_in)).astype(dtype),
            bias=rng.normal(0, 0.3, n_h).astype(dtype),
        ),
    )
    tau, vl = lif_params(rng, n_h)
    g.add_node(
        "lif1", ir.LIF(tau=tau, v_threshold=rng.uniform(0.2, 2.0, n_h).astype(dtype), v_leak=vl)
    )
    g.add_node("flat", ir.Flatten())
    g.add_node(
        "fc2",
        ir.Affine(weight=rng.normal(0, 1.0, (n_o, n_h)).astype(dtype), bias=np.zeros(n_o, dtype)),
    )
    tau2, vl2 = lif_params(rng, n_o)
    g.add_node(
        "lif2", ir.LIF(tau=tau2, v_threshold=rng.uniform(0.2, 1.5, n_o).astype(dtype), v_leak=vl2)
    )
    g.add_node("out", ir.Output())
    g.add_node("out_fc2", ir.Output())
    edges = [
        ("in", "fc1"),
        ("fc1", "lif1"),
        ("lif1", "flat"),
        ("flat", "fc2"),
        ("fc2", "lif2"),
        ("lif2", "out"),
        ("fc2", "out_fc2"),
    ]
    if recurrent:
        g.add_node("rec", ir.Affine(weight=rng.normal(0, 0.6, (n_h, n_h)).astype(dtype)))
        edges += [("lif1", "rec"), ("rec", "lif1")]
    for e in edges:
        g.add_edge(*e)
    return g, n_in
