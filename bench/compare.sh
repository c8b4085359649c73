#!/usr/bin/env bash
# Times vantrel against GNU sed -i, GNU grep and two floors on a large file
# of invented messages, then vantrel against sed -i and the one-pass floor
# on one small message on disk.  The one-pass floor reads the file once,
# writes the kept bytes once to a work file, flushes it, renames it over the
# file and flushes the directory; the two-pass floor writes the kept bytes
# a second time, as a copy beside the file.  Neither judges a byte.
#
#     bench/compare.sh [--size MiB] [--rounds N] [--dir DIR]
#                      [--disk-dir DIR] [--small-runs N] [--seed N]
#
# --size        size of the large file in MiB (256)
# --rounds      timed rounds on the large file (11)
# --dir         where the large file lies (/dev/shm, memory-backed)
# --disk-dir    where the small message lies (/var/tmp, on disk)
# --small-runs  timed rounds on the small message (200)
# --seed        seed of the invented messages (1)
#
# Every run works on a fresh copy of the file, and the tools take turns
# round by round.  Needs cmake, a C++ compiler, GNU sed and GNU grep.
set -euo pipefail

size=256 rounds=11 dir=/dev/shm disk_dir=/var/tmp small_runs=200 seed=1
. "$(dirname "$0")/options.sh"
read_options "[--size MiB] [--rounds N] [--dir DIR] [--disk-dir DIR] [--small-runs N] [--seed N]" \
    size:count rounds:count dir:text disk_dir:text small_runs:count seed:number -- "$@"

root=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTREL_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DVANTREL_STATIC=ON -DVANTREL_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" \
    --target vantrel make_messages one_pass_floor copy_floor stopwatch >/dev/null
vantrel=$build/vantrel stopwatch=$build/bench/stopwatch
one_pass=$build/bench/one_pass_floor two_pass=$build/bench/copy_floor
make_messages=$build/bench/make_messages

large=$(mktemp -d "$dir/vantrel-bench-XXXXXX")
small=$(mktemp -d "$disk_dir/vantrel-bench-XXXXXX")
trap 'rm -rf "$large" "$small"' EXIT

# Runs one command in directory $1 on a fresh copy of $2 named msg, and
# appends "seconds peak-KiB" to the file $3.
timed() {
    local where=$1 original=$2 log=$3
    shift 3
    cp "$original" "$where/msg"
    (cd "$where" && "$stopwatch" "$@") >>"$log"
}

# Runs ROUNDS rounds of RUN NAME for each NAME, each round starting one
# name further on, so that no tool always follows the same one.
in_turns() {
    local rounds=$1 run=$2 round i
    shift 2
    for ((round = 0; round < rounds; ++round)); do
        for ((i = 0; i < $#; ++i)); do
            local at=$(((i + round) % $# + 1))
            "$run" "${!at}"
        done
    done
}

# "median min max" of the first column of a log.
spread() {
    sort -g "$1" | awk '{ t[NR] = $1 }
        END { printf "%.3f %.3f %.3f", (t[int((NR + 1) / 2)] + t[int(NR / 2) + 1]) / 2, t[1], t[NR] }'
}
peak() { sort -n -k2 "$1" | tail -n 1 | cut -d' ' -f2; }

# The large file.
mkdir "$large/run"
"$make_messages" $((size * 1024 * 1024)) "$seed" >"$large/original"
cp "$large/original" "$large/run/msg"
(cd "$large/run" && "$vantrel" msg >/dev/null)
mv "$large/run/msg" "$large/expected"
kept=$(wc -c <"$large/expected")

names=(vantrel sed grep one_pass two_pass)
run_one() {
    case $1 in
    vantrel) timed "$large/run" "$large/original" "$large/vantrel.log" "$vantrel" msg
             cmp -s "$large/run/msg" "$large/expected" ||
                 { echo "vantrel gave different bytes" >&2; exit 1; } ;;
    sed) timed "$large/run" "$large/original" "$large/sed.log" \
             env LC_ALL=C sed -i '/R:/d' msg ;;
    grep) timed "$large/run" "$large/original" "$large/grep.log" \
              sh -c "LC_ALL=C grep -vF 'R:' msg > new && mv new msg" ;;
    one_pass) timed "$large/run" "$large/original" "$large/one_pass.log" "$one_pass" msg "$kept" ;;
    two_pass) timed "$large/run" "$large/original" "$large/two_pass.log" "$two_pass" msg "$kept" ;;
    esac
}
in_turns "$rounds" run_one "${names[@]}"

# Memory on a tiny file, for comparison with the large one.
head -c 1024 "$large/original" >"$large/tiny"
: >"$large/tiny.log"
timed "$large/run" "$large/tiny" "$large/tiny.log" "$vantrel" msg

# The name of a row in the tables.
shown() {
    case $1 in
    one_pass) echo "one-pass floor" ;;
    two_pass) echo "two-pass floor" ;;
    *) echo "$1" ;;
    esac
}

# Each ratio is the median of the ratios within one round, so that a slow
# stretch of the machine weighs on both sides of it alike.
paired() {
    paste -d' ' "$large/$1.log" "$large/$2.log" | awk '{ print $1 / $3 }' >"$large/$1-$2.ratio"
    spread "$large/$1-$2.ratio" | cut -d' ' -f1
}
echo "$size MiB of messages in $dir ($kept bytes kept), $rounds rounds, seconds:"
echo
echo "| tool             | median | min    | max    | peak RSS KiB |"
echo "|------------------|--------|--------|--------|--------------|"
for name in "${names[@]}"; do
    read -r med min max <<<"$(spread "$large/$name.log")"
    printf "| %-16s | %6s | %6s | %6s | %12s |\n" "$(shown "$name")" "$med" "$min" "$max" "$(peak "$large/$name.log")"
done
echo
echo "median ratios within a round: vantrel/one-pass floor $(paired vantrel one_pass)," \
     "vantrel/two-pass floor $(paired vantrel two_pass)," \
     "sed/vantrel $(paired sed vantrel), grep/vantrel $(paired grep vantrel)"
echo "vantrel peak RSS on 1 KiB: $(peak "$large/tiny.log") KiB"

# One typical message of 4 KiB on disk, where start-up and the flushes to
# disk dominate: each round runs the three on fresh copies, in turns.
"$make_messages" 4096 "$seed" >"$small/original"
mkdir "$small/run"
cp "$small/original" "$small/run/msg"
(cd "$small/run" && "$vantrel" msg >/dev/null)
small_kept=$(wc -c <"$small/run/msg")
small_names=(vantrel sed one_pass)
run_small() {
    case $1 in
    vantrel) timed "$small/run" "$small/original" "$small/vantrel.log" "$vantrel" msg ;;
    sed) timed "$small/run" "$small/original" "$small/sed.log" env LC_ALL=C sed -i '/R:/d' msg ;;
    one_pass) timed "$small/run" "$small/original" "$small/one_pass.log" "$one_pass" msg "$small_kept" ;;
    esac
}
in_turns "$small_runs" run_small "${small_names[@]}"
echo
echo "4 KiB message in $disk_dir, $small_runs rounds, milliseconds (vantrel and the floor flush to disk, sed -i does not):"
echo
echo "| tool             | median | min    | max    |"
echo "|------------------|--------|--------|--------|"
for name in "${small_names[@]}"; do
    awk '{ print $1 * 1000 }' "$small/$name.log" >"$small/$name.ms"
    read -r med min max <<<"$(spread "$small/$name.ms")"
    printf "| %-16s | %6s | %6s | %6s |\n" "$(shown "$name")" "$med" "$min" "$max"
done
echo
for other in one_pass sed; do
    paste -d' ' "$small/vantrel.log" "$small/$other.log" | awk '{ print $1 / $3 }' >"$small/$other.ratio"
    read -r med min max <<<"$(spread "$small/$other.ratio")"
    echo "paired ratio vantrel/$(shown "$other"): median $med, min $min, max $max"
done
