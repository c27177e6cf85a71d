#!/usr/bin/env bash
# Fuzzes the cloud client's reply reading (fuzz/replies/fuzz_replies.py) with
# libFuzzer through atheris, against the cloud modules built by clang with the
# fuzzer's coverage, AddressSanitizer, UndefinedBehaviorSanitizer and the hash
# self-check, in a virtual environment of its own. Needs Debian's clang-16 and
# libclang-rt-16-dev (clang 16 is the first to capture structured bindings in
# lambdas, as the modules do); libFuzzer and the sanitizer runtimes are those
# atheris ships.
#
#   tools/fuzz_replies.sh [SECONDS] [libFuzzer options...] [FILE or DIR...]
#
# runs from the committed corpus for SECONDS (default 300; 0 for no limit) and
# exits non-zero on a finding, leaving its input as crash-*, timeout-* or
# oom-* in build/fuzz-replies/. New inputs go to build/fuzz-replies/corpus,
# never into the committed one. Given files or folders (paths from the work
# tree's root), it runs libFuzzer on those instead: replays a crash, or with
# -merge=1 folds corpora into the first folder.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-300}"
shift || true

venv=build/fuzz-venv
[ -x "$venv/bin/python" ] || python -m venv --system-site-packages "$venv"
# The build's own tools are installed there too, so that a rebuild is
# incremental (an isolated build's new paths would compile everything again).
"$venv/bin/python" -c "import atheris, scikit_build_core, pybind11" 2>/dev/null ||
    "$venv/bin/pip" install -q "atheris==3.0.0" "scikit-build-core>=0.10" "pybind11>=2.13"
CC=clang-16 CXX=clang++-16 "$venv/bin/pip" install -q --no-build-isolation -C cmake.define.VESMIRA_FUZZ=ON \
    -C cmake.build-type=RelWithDebInfo -C install.strip=false -C build-dir=build/fuzz ".[test]"

work=build/fuzz-replies
mkdir -p "$work/corpus"
inputs=()
options=()
for argument in "$@"; do
    case "$argument" in
        -*) options+=("$argument") ;;
        *) inputs+=("$argument") ;;
    esac
done
[ ${#inputs[@]} -gt 0 ] || inputs=("$work/corpus" fuzz/replies/corpus)

runtime="$("$venv/bin/python" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')"
# A huge allocation returns null, as in the normal build, so that the
# interpreter raises MemoryError, unless it passes -rss_limit_mb (libFuzzer's
# limit of one allocation too); a leak is no finding (the interpreter never
# frees everything).
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The reply judge's own bounds (tests/servers/reply_reader.py) are those of a
# sanitized build.
export VESMIRA_SANITIZED=1
# The target judges each read's cost by the band of the reply's size, and
# against plain pickle.loads (fuzz/replies/fuzz_replies.py). An input is at
# most 1 MB, and inflates to 100 MB at most; libFuzzer's own bounds stop only
# a read far past the band (one of 1 MB sent takes 12.5 s at most, several
# times that in this build, its uses and plain pickle.loads as long again).
# The target runs as its own program (its `env python3` line finds the fuzz
# environment's interpreter), as libFuzzer starts it again for -merge=1; its
# folder, not the work tree, is the first on the path, so `import vesmira`
# finds the fuzz build.
PATH="$PWD/$venv/bin:$PATH" LD_PRELOAD="$runtime" fuzz/replies/fuzz_replies.py \
    -max_total_time="$seconds" -max_len=1048576 -timeout=120 -rss_limit_mb=4096 \
    -dict=fuzz/replies/pickle.dict -artifact_prefix="$work/" -print_final_stats=1 \
    ${options[@]+"${options[@]}"} "${inputs[@]}"
