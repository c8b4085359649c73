#!/usr/bin/env bash
# Times vantrel.exe under wine against the one-pass floor built for Windows
# (bench/windows_floor.cpp) and cmd's copy, on a large file of invented
# messages and on one message of 4 KiB, and states the start-up cost of a
# program that loads what vantrel.exe loads.  Wine is not Windows: the
# figures are indicative only.
#
#     bench/windows_compare.sh [--size MiB] [--rounds N] [--small-runs N]
#                              [--dir DIR] [--build DIR] [--against EXE]
#
# --size        size of the large file in MiB (64)
# --rounds      timed rounds on the large file (11)
# --small-runs  timed rounds on the small message (50)
# --dir         where the files lie (/var/tmp, on disk)
# --build       a build directory with the Windows cross build (build)
# --against     another vantrel.exe (an earlier build's), timed in the same
#               rounds, so that two builds compare on one machine's load
#
# The build's wine session is started here and stopped at the end, so the
# script is not run beside the tests of the same build directory.  Every
# run works on a fresh copy of the file, and the tools take turns round by
# round.  Needs the mingw-w64 cross compiler and wine.
set -euo pipefail

size=64 rounds=11 small_runs=50 dir=/var/tmp against=
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
. "$(dirname "$0")/options.sh"
read_options "[--size MiB] [--rounds N] [--small-runs N] [--dir DIR] [--build DIR] [--against EXE]" \
    size:count rounds:count small_runs:count dir:text build:dir against:file -- "$@"

cmake --build "$build" -j 6 --target vantrel_windows make_messages stopwatch >/dev/null
wine_run=$build/wine-run vantrel=$build/windows/vantrel.exe
stopwatch=$build/bench/stopwatch make_messages=$build/bench/make_messages
[ -x "$wine_run" ] || { echo "$0: no wine-run in $build: wine is missing" >&2; exit 1; }

work=$(mktemp -d "$dir/vantrel-wine-bench-XXXXXX")
trap '"$wine_run" --stop; rm -rf "$work"' EXIT
floor=$work/windows_floor.exe
x86_64-w64-mingw32-g++-posix -O2 -static -o "$floor" "$root/bench/windows_floor.cpp"
"$wine_run" --start

# Runs one command in $work/run on a fresh copy of $1 named msg, and
# appends its seconds to the file $2.
timed() {
    local original=$1 log=$2
    shift 2
    rm -f "$work/run/"*
    cp "$original" "$work/run/msg"
    (cd "$work/run" && "$stopwatch" "$wine_run" "$@") | cut -d' ' -f1 >>"$log"
}

# "median min max" of a log, in milliseconds.
spread() {
    sort -g "$1" | awk '{ t[NR] = $1 * 1000 }
        END { printf "%.1f %.1f %.1f", (t[int((NR + 1) / 2)] + t[int(NR / 2) + 1]) / 2, t[1], t[NR] }'
}

# One size: ROUNDS rounds of each tool in turns, each round starting one
# tool further on, then the table and the paired figures against the floor.
compare() {
    local label=$1 bytes=$2 count=$3 round i name
    mkdir -p "$work/run"
    "$make_messages" "$bytes" 1 >"$work/original"
    cp "$work/original" "$work/run/msg"
    (cd "$work/run" && "$wine_run" "$vantrel" msg >/dev/null)
    cp "$work/run/msg" "$work/expected"
    local kept
    kept=$(wc -c <"$work/expected")
    local names=(vantrel floor copy start)
    [ -z "$against" ] || names+=(against)
    rm -f "$work"/*.log
    for ((round = 0; round < count; ++round)); do
        for ((i = 0; i < ${#names[@]}; ++i)); do
            name=${names[(i + round) % ${#names[@]}]}
            case $name in
            vantrel) timed "$work/original" "$work/vantrel.log" "$vantrel" msg
                     cmp -s "$work/run/msg" "$work/expected" ||
                         { echo "vantrel.exe gave different bytes" >&2; exit 1; } ;;
            against) timed "$work/original" "$work/against.log" "$against" msg
                     cmp -s "$work/run/msg" "$work/expected" ||
                         { echo "$against gave different bytes" >&2; exit 1; } ;;
            floor) timed "$work/original" "$work/floor.log" "$floor" msg "$kept" ;;
            copy) timed "$work/original" "$work/copy.log" cmd /c copy /b msg msg.copy ;;
            start) timed "$work/original" "$work/start.log" "$floor" ;;
            esac
        done
    done
    echo "$label under wine ($kept bytes kept), $count rounds, milliseconds:"
    echo
    echo "| program              | median | min    | max    |"
    echo "|----------------------|--------|--------|--------|"
    for name in "${names[@]}"; do
        local shown=$name
        case $name in
        floor) shown="one-pass floor" ;;
        copy) shown="cmd /c copy" ;;
        start) shown="empty program" ;;
        against) shown="vantrel (--against)" ;;
        esac
        read -r med min max <<<"$(spread "$work/$name.log")"
        printf "| %-20s | %6s | %6s | %6s |\n" "$shown" "$med" "$min" "$max"
    done
    paste -d' ' "$work/vantrel.log" "$work/floor.log" |
        awk '{ print $1 / $2 }' >"$work/ratio"
    paste -d' ' "$work/vantrel.log" "$work/floor.log" |
        awk '{ print $1 - $2 }' >"$work/difference"
    echo
    echo "paired within a round: vantrel/floor $(sort -g "$work/ratio" |
        awk '{ t[NR] = $1 } END { printf "%.2f", (t[int((NR + 1) / 2)] + t[int(NR / 2) + 1]) / 2 }'),"\
         "vantrel - floor $(spread "$work/difference" | cut -d' ' -f1) ms (median)"
    if [ -n "$against" ]; then
        paste -d' ' "$work/against.log" "$work/floor.log" |
            awk '{ print $1 / $2 }' | sort -g >"$work/ratio"
        echo "paired within a round: (--against)/floor $(awk '{ t[NR] = $1 }
            END { printf "%.2f", (t[int((NR + 1) / 2)] + t[int(NR / 2) + 1]) / 2 }' "$work/ratio")"
    fi
    echo
}

compare "$size MiB of messages in $dir" $((size * 1024 * 1024)) "$rounds"
compare "One message of 4 KiB in $dir" 4096 "$small_runs"
echo "The empty program's time is the start-up that every program here pays"
echo "under wine: its process, kernel32 and the C runtime (vantrel.exe also loads advapi32)."
