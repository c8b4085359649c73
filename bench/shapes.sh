#!/usr/bin/env bash
# Times the whole command on each input shape of the micro-benchmark, typical
# messages first, and reports each shape's throughput and its ratio to the
# typical one.  Every run works on a fresh copy; the best of the rounds
# counts, since what is sought is the tool's cost, not the machine's noise.
#
#     bench/shapes.sh [--size MiB] [--rounds N] [--dir DIR]
#
# --size    size of each file in MiB (32)
# --rounds  runs per shape (5)
# --dir     where the files lie (/dev/shm, memory-backed)
set -euo pipefail

size=32 rounds=5 dir=/dev/shm
. "$(dirname "$0")/options.sh"
read_options "[--size MiB] [--rounds N] [--dir DIR]" size:count rounds:count dir:text -- "$@"

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTREL_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVANTREL_STATIC=ON -DVANTREL_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target vantrel make_shape stopwatch >/dev/null

work=$(mktemp -d "$dir/vantrel-shapes-XXXXXX")
trap 'rm -rf "$work"' EXIT
bytes=$((size * 1024 * 1024))

echo "The whole command on $size MiB of each shape in $dir, best of $rounds:"
echo
echo "| shape                | GB/s   | of typical |"
echo "|----------------------|--------|------------|"
typical=
for shape in $("$build/bench/make_shape" --names); do
    "$build/bench/make_shape" "$shape" "$bytes" >"$work/original"
    best=
    for ((round = 0; round < rounds; ++round)); do
        cp "$work/original" "$work/msg"
        seconds=$(cd "$work" && "$build/bench/stopwatch" "$build/vantrel" msg | cut -d' ' -f1)
        best=$(echo "$seconds ${best:-$seconds}" | awk '{ print ($1 < $2 ? $1 : $2) }')
    done
    rate=$(echo "$bytes $best" | awk '{ printf "%.2f", $1 / $2 / 1e9 }')
    typical=${typical:-$rate}
    printf "| %-20s | %6s | %10s |\n" "$shape" "$rate" \
        "$(echo "$rate $typical" | awk '{ printf "%.2f", $1 / $2 }')"
done
