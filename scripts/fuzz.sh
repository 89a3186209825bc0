#!/usr/bin/env bash
# Runs the libFuzzer targets of tests/fuzz, each for the given time, one
# after the other.  Builds nginx first (scripts/build.sh), then the targets
# with clang against its objects (tests/fuzz/CMakeLists.txt).
#
#   scripts/fuzz.sh                   every target, 30 s each
#   scripts/fuzz.sh policy 600        one target (fuzz_policy.cpp), 10 min
#   scripts/fuzz.sh all 30            every target, 30 s each
#
# What a run finds is kept under build/fuzz-work/: the corpus it grew
# (reused by the next run) and, for a crash, the input that caused it in
# build/fuzz-work/artifacts/<target>/.  A crash input belongs in
# tests/fuzz/regressions/<target>/, where the unit suite replays it.
# Fails when any target crashes, leaks or times out.
#
#   NGINX_VERSION=1.28.3 scripts/fuzz.sh   against another nginx of
#                                          scripts/versions
#   FUZZ_JOBS=2 scripts/fuzz.sh            each target in 2 processes
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build_root=${BUILD_ROOT:-$top/build}
nginx_version=${NGINX_VERSION:-1.26.3}
target=${1:-all}
seconds=${2:-30}
jobs=${FUZZ_JOBS:-1}

# Debian 12's clang is 14; libFuzzer and the sanitizer runtimes are in
# its compiler-rt package
clang_version=${FUZZ_CLANG_VERSION:-14}
packages=(clang-$clang_version libclang-rt-$clang_version-dev)

case $seconds in
    ''|*[!0-9]*) echo "seconds must be a number, not \"$seconds\"" >&2; exit 2 ;;
esac

targets=()
for f in "$top"/tests/fuzz/fuzz_*.cpp; do
    t=$(basename "$f" .cpp)
    targets+=("${t#fuzz_}")
done

if [ "$target" != all ]; then
    if [ ! -f "$top/tests/fuzz/fuzz_$target.cpp" ]; then
        echo "no target \"$target\"; the targets are: ${targets[*]}" >&2
        exit 2
    fi
    targets=("$target")
fi

# shellcheck source=versions.sh
. "$top/scripts/versions.sh"
if ! version_row "$nginx_version"; then
    echo "NGINX_VERSION=$nginx_version: known versions are" \
         "$(known_versions_text) (scripts/versions)" >&2
    exit 2
fi

"$top/scripts/deps.sh" "${packages[@]}"

NGINX_VERSION=$nginx_version "$top/scripts/build.sh" >/dev/null

# shellcheck disable=SC1090
. "$build_root/nginx-$nginx_version/current.env"

bin=$build_root/fuzz-nginx-$nginx_version-clang$clang_version
cmake -S "$top/tests/fuzz" -B "$bin" \
      -DCMAKE_C_COMPILER="clang-$clang_version" \
      -DCMAKE_CXX_COMPILER="clang++-$clang_version" \
      -DNGX_OBJS="$NGX_OBJS" -DNGX_SRC="$NGX_SRC" >/dev/null
cmake --build "$bin" -j"$(nproc 2>/dev/null || echo 2)" >/dev/null

work=$build_root/fuzz-work
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()

for t in "${targets[@]}"; do
    corpus=$work/corpus/$t
    artifacts=$work/artifacts/$t
    mkdir -p "$corpus" "$artifacts"

    dirs=("$corpus" "$top/tests/fuzz/corpus/$t")
    [ -d "$top/tests/fuzz/regressions/$t" ] \
        && dirs+=("$top/tests/fuzz/regressions/$t")

    echo "=== $t: $seconds s ==="

    parallel=()
    if [ "$jobs" -gt 1 ]; then
        # each job logs to fuzz-<n>.log in the current directory
        parallel=(-jobs="$jobs" -workers="$jobs")
    fi

    # new inputs go to the first directory only: the tree is not touched
    if (cd "$work" && "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 \
            ${parallel[@]+"${parallel[@]}"} \
            -artifact_prefix="$artifacts/" "${dirs[@]}" \
            > "$work/$t.log" 2>&1); then
        grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' \
             "$work/$t.log" | tail -2 || true
    else
        failed+=("$t")
        grep -E 'ERROR|SUMMARY|invariant broken|Test unit written' \
             "$work/$t.log" | head -20 || true
        echo "$t failed: log $work/$t.log, inputs in $artifacts/"
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "failed: ${failed[*]} (copy the inputs into" \
         "tests/fuzz/regressions/<target>/ once fixed)"
    exit 1
fi

echo "all passed: ${targets[*]}"
