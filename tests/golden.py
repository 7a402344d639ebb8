"""Golden files: generated texts compared byte for byte with the files under tests/golden/.

To change a generated text on purpose, regenerate them and review the diff:

    NOLAR_REGENERATE_GOLDEN=1 bash tools/test.sh -k golden
"""

import os
from pathlib import Path

GOLDEN = Path(__file__).parent / "golden"
REGENERATE = os.environ.get("NOLAR_REGENERATE_GOLDEN") == "1"


def check_golden(name: str, actual: str | bytes) -> None:
    """`actual` equals the golden file `name` (written instead, when regenerating)."""
    data = actual.encode("utf-8") if isinstance(actual, str) else actual
    path = GOLDEN / name
    if REGENERATE:
        path.write_bytes(data)
    assert data == path.read_bytes(), name
