#!/usr/bin/env bash
# The modules built with AddressSanitizer and UndefinedBehaviorSanitizer (in .venv-asan), then
# the test suite and a longer fuzz round run under them. Fails on any sanitizer report, and on
# a leak report whose stack passes through this package's code (the uninstrumented interpreter
# keeps some memory of its own until exit; that is not reported as ours).
#
#   bash tools/sanitize.sh            # optional pytest arguments follow
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source tools/env.sh >/dev/null  # for find_python; builds .venv too
if [ ! -x .venv-asan/bin/python ]; then
    "$(find_python 3.13 "${NOLAR_PYTHON:-}" NOLAR_PYTHON)" -m venv .venv-asan
fi
.venv-asan/bin/python -m pip install --quiet --upgrade pip
.venv-asan/bin/python -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=2.4" "numpy>=2.0" "rustworkx>=0.13"
.venv-asan/bin/python -m pip install --quiet --no-build-isolation \
    -C build-dir=build/asan -C cmake.define.NOLAR_SANITIZE=ON -C cmake.build-type=RelWithDebInfo ".[test,rtl]"

logs=$(mktemp -d)
# The interpreter is not instrumented: the sanitizer runtime, and the C++ runtime whose throw it
# intercepts, are loaded first.
export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:log_exe_name=1:log_path=$logs/asan"
# Leak reports are written to the logs and judged below, not turned into exit codes.
export LSAN_OPTIONS="exitcode=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
export NOLAR_SANITIZED=1  # the tests' resident-memory bound does not hold under quarantine
export PYTHONMALLOC=malloc  # every allocation through the sanitizer's allocator
status=0
.venv-asan/bin/python -m pytest -q -p no:cacheprovider "$@" || status=$?
HYPOTHESIS_PROFILE=long .venv-asan/bin/python -m pytest -q -p no:cacheprovider tests/test_fuzz.py \
    tests/test_batch_cyclic.py \
    || status=$?
unset LD_PRELOAD

python3 - "$logs" <<'PY'
import pathlib, re, sys
problems = []
for log in sorted(pathlib.Path(sys.argv[1]).glob("*")):
    text = log.read_text(errors="replace")
    if "ERROR: LeakSanitizer" in text and not re.search(
            r"ERROR: AddressSanitizer|CHECK failed|runtime error", text):
        # Leaks: only those whose stack passes through this package count.
        ours = [b for b in text.split("\n\n") if re.search(r"nolar|src/native", b)]
        if ours:
            problems.append(f"{log.name}: leak through our code:\n" + "\n\n".join(ours))
    elif text.strip():
        problems.append(f"{log.name}:\n{text}")
for p in problems:
    print(p[:4000], "\n", "-" * 60)
print(f"sanitizer reports about this package: {len(problems)}")
sys.exit(1 if problems else 0)
PY
exit "$status"
