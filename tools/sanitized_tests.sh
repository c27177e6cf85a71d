#!/usr/bin/env bash
# Builds every module with AddressSanitizer and UndefinedBehaviorSanitizer into
# a virtual environment of its own and runs the test suite against that build.
# The interpreter itself is not instrumented: the sanitizer runtimes are
# preloaded and leak detection is off (the interpreter never frees everything
# at exit). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=build/sanitize-venv
[ -x "$venv/bin/python" ] || python -m venv --system-site-packages "$venv"
# Unstripped, with debug information, so that reports name functions and lines.
"$venv/bin/pip" install -q -C cmake.define.VESMIRA_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
    -C install.strip=false -C build-dir=build/sanitize ".[test]"

runtimes="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
# A huge allocation returns null as in the normal build, so the interpreter
# raises MemoryError instead of the sanitizer aborting.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Tests that measure the memory of the normal build skip themselves here.
export VESMIRA_SANITIZED=1
# Run from outside the work tree so `import vesmira` finds the sanitized build.
# --capture=sys leaves the process's stderr alone, so a sanitizer report
# written just before the abort reaches the log.
LD_PRELOAD="$runtimes" "$venv/bin/python" -m pytest -q -p no:cacheprovider --capture=sys --rootdir "$PWD" -c "$PWD/pyproject.toml" "$PWD/tests" "$@"
