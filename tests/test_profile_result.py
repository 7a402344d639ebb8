"""Energy presets and the profile record with its report."""

import dataclasses

import pytest
from nolar.backend.cpu.profiler import ProfileResult, get_energy_preset

from nolar.backend.cpu import profiler

PRESETS = [
    ("45nm_cmos", 0.9, 0.1, 5.0, "Standard 45 nm CMOS process (Quennorz 2014)"),
    ("28nm_cmos", 0.5, 0.06, 2.5, "28 nm CMOS process"),
    ("neuromorphic_int8", 4.6, 0.9, 5.0, "Representative INT8 neuromorphic accelerator"),
    ("vexa_us_plus", 3.2, 0.7, 4.0,
     "Vexa UltraScale+ XCZU9EG on ZCU102 (16 nm FinFET, 274K LUTs, 2520 DSP48, 32.1 Mb BRAM)"),
    ("zcu102", 3.2, 0.7, 4.0, "Alias for vexa_us_plus (XCZU9EG-2FFVB1156 on ZCU102)"),
    ("vexa_7020", 6.5, 1.2, 8.0, "Xilinx Vexa-7020 FPGA (28 nm)"),
]  # fmt: skip

AVAILABLE = "28nm_cmos, 45nm_cmos, neuromorphic_int8, vexa_7020, vexa_us_plus, zcu102"


def test_preset_table_in_order():
    assert profiler.DEFAULT_ENERGY_PRESET == "neuromorphic_int8"
    assert list(profiler.ENERGY_PRESETS) == [p[0] for p in PRESETS]
    for name, mac, spike, sram, description in PRESETS:
        record = profiler.ENERGY_PRESETS[name]
        assert list(record) == [
            "mac_pj",
            "spike_pj",
            "sram_read_pj",
            "sram_write_pj",
            "description",
        ]
        assert record == {
            "mac_pj": mac,
            "spike_pj": spike,
            "sram_read_pj": sram,
            "sram_write_pj": sram,
            "description": description,
        }
        assert all(type(record[k]) is float for k in list(record)[:4])


def test_lookup_returns_fresh_copies():
    first = get_energy_preset("45nm_cmos")
    first["mac_pj"] = 0.0
    assert profiler.ENERGY_PRESETS["45nm_cmos"]["mac_pj"] == 0.9
    assert get_energy_preset("45nm_cmos")["mac_pj"] == 0.9
    alias, original = get_energy_preset("zcu102"), get_energy_preset("vexa_us_plus")
    assert alias.pop("description") != original.pop("description") and alias == original


@pytest.mark.parametrize("name", ["", "45NM_CMOS", "nope"])
def test_unknown_preset(name):
    with pytest.raises(KeyError) as err:
        get_energy_preset(name)
    assert err.value.args == (f"Unknown energy preset '{name}'. Available: {AVAILABLE}",)


def test_presets_added_by_the_caller(monkeypatch):
    custom = {
        "mac_pj": 1.0,
        "spike_pj": 2.0,
        "sram_read_pj": 3.0,
        "sram_write_pj": 4.0,
        "description": "mine",
    }
    monkeypatch.setitem(profiler.ENERGY_PRESETS, "a_custom", custom)
    assert get_energy_preset("a_custom") == custom
    with pytest.raises(KeyError, match="Available: 28nm_cmos, 45nm_cmos, a_custom, neuro"):
        get_energy_preset("x")


@pytest.mark.parametrize("name", [None, 1, b"45nm_cmos"])
def test_preset_name_must_be_text(name):
    with pytest.raises(TypeError, match="name must be a str"):
        get_energy_preset(name)


FIELDS = [
    ("total_latency_us", 0.0), ("per_node_latency", {}), ("energy_estimate_uj", 0.0),
    ("mac_energy_uj", 0.0), ("spike_energy_uj", 0.0), ("sram_energy_uj", 0.0),
    ("per_layer_energy_uj", {}), ("peak_memory_bytes", 0), ("weight_memory_bytes", 0),
    ("state_memory_bytes", 0), ("total_sram_accesses", 0), ("spike_counts", {}), ("mac_ops", 0),
    ("neuron_utilization", {}), ("per_core_latency", {}), ("per_core_energy", {}),
    ("energy_preset", ""),
]  # fmt: skip


def test_record_fields_and_defaults():
    assert dataclasses.is_dataclass(ProfileResult)
    assert [f.name for f in dataclasses.fields(ProfileResult)] == [n for n, _ in FIELDS]
    a, b = ProfileResult(), ProfileResult()
    assert [getattr(a, n) for n, _ in FIELDS] == [d for _, d in FIELDS]
    assert a == b and a.spike_counts is not b.spike_counts
    assert ProfileResult(1.5, {"x": 2.0}).per_node_latency == {"x": 2.0}
    assert ProfileResult(mac_ops=3) != a
    assert repr(a).startswith("ProfileResult(total_latency_us=0.0, per_node_latency={}, ")
    assert "analytical estimates" in ProfileResult.__doc__


EXAMPLE = """\
============================================================
  NOLAR Energy Profile (ESTIMATED)
============================================================
  Preset:               45nm_cmos
  Total energy:         1.5000 uJ
    MAC energy:         1.0000 uJ
    Spike energy:       0.2500 uJ
    SRAM energy:        0.2500 uJ
------------------------------------------------------------
  MAC operations:       1,234,567
  Total spikes:         15
  SRAM accesses:        2,048
------------------------------------------------------------
  Weight memory:        4,096 bytes
  State memory:         512 bytes
  Peak activation mem:  10,000 bytes
  Latency:              1,234.6 us
------------------------------------------------------------
  Per-layer energy (top 10):
    lif1                           1.0000 uJ
    fc1                            0.5000 uJ
    fc2                            0.5000 uJ
============================================================
  NOTE: All energy values are analytical estimates.
============================================================"""


def test_summary_of_the_example_record():
    r = ProfileResult(
        energy_preset="45nm_cmos",
        energy_estimate_uj=1.5,
        mac_energy_uj=1.0,
        spike_energy_uj=0.25,
        sram_energy_uj=0.25,
        mac_ops=1234567,
        spike_counts={"lif1": 10, "lif2": 5},
        total_sram_accesses=2048,
        weight_memory_bytes=4096,
        state_memory_bytes=512,
        peak_memory_bytes=10000,
        total_latency_us=1234.56,
        per_layer_energy_uj={"fc1": 0.5, "lif1": 1.0, "fc2": 0.5},
    )
    assert r.summary() == EXAMPLE


def test_summary_of_a_default_record():
    lines = ProfileResult().summary().split("\n")
    assert len(lines) == 20
    assert lines[3] == "  Preset:               custom"
    assert lines[4] == "  Total energy:         0.0000 uJ"
    assert lines[10] == "  Total spikes:         0"
    assert lines[15] == "  Peak activation mem:  0 bytes"
    assert lines[16] == "  Latency:              0.0 us"
    assert lines[17:] == ["=" * 60, "  NOTE: All energy values are analytical estimates.", "=" * 60]


def layer_lines(per_layer):
    lines = ProfileResult(per_layer_energy_uj=per_layer).summary().split("\n")
    return lines[19:-3]


def test_summary_lists_the_ten_largest_layers():
    per_layer = {f"n{i}": float(i) for i in range(12)}
    assert [line.split()[0] for line in layer_lines(per_layer)] == [
        f"n{i}" for i in range(11, 1, -1)
    ]
    assert len(layer_lines({"a": 1.0, "b": 2.0})) == 2


def test_summary_layer_names_and_values():
    long_name = "x" * 35
    lines = layer_lines({long_name: 9.66e-05, "tiny": 0.00004, "neg": -1234.56789})
    assert lines == [
        f"    {long_name} 0.0001 uJ",
        "    tiny                           0.0000 uJ",
        "    neg                            -1,234.5679 uJ",
    ]


@pytest.mark.parametrize(
    ("field", "value", "line", "text"),
    [
        ("energy_estimate_uj", 1234.56789, 4, "1,234.5679 uJ"),
        ("energy_estimate_uj", 0.00005, 4, "0.0001 uJ"),  # the double lies just above the tie
        ("energy_estimate_uj", 0.00015, 4, "0.0001 uJ"),  # ... and this one just below
        ("energy_estimate_uj", -2.5, 4, "-2.5000 uJ"),
        ("total_latency_us", 0.05, 16, "0.1 us"),
        ("total_latency_us", 0.25, 16, "0.2 us"),  # exact tie: to even
        ("mac_ops", 10**20, 9, "100,000,000,000,000,000,000"),
        ("energy_preset", "zcu102", 3, "zcu102"),
    ],
)
def test_summary_number_formats(field, value, line, text):
    assert ProfileResult(**{field: value}).summary().split("\n")[line][24:] == text


def test_summary_fails_on_a_layer_name_that_is_not_text():
    with pytest.raises(ValueError, match="Unknown format code"):
        ProfileResult(per_layer_energy_uj={3: 1.0}).summary()
