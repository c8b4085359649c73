# The benchmarks' options, sourced by each script:
#
#     read_options "USAGE" NAME:KIND... -- "$@"
#
# sets the variable NAME from the option --NAME (a dash for each
# underscore), which takes one value. KIND says what the value may be:
# "count", a whole number above 0; "number", a whole number; "dir", a
# directory, taken as its absolute path; "file", a file in a directory
# that exists, taken as its absolute path; "text", anything. A number is read
# as decimal, so that a leading zero does not make it octal. Anything else
# prints USAGE and ends the script with status 2.
read_options() {
    local usage=$1 option name kind found value
    local options=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    shift
    while [ $# -gt 0 ]; do
        [ $# -ge 2 ] || options_usage "$usage"
        found=
        for option in "${options[@]}"; do
            name=${option%%:*} kind=${option#*:}
            [ "$1" = "--${name//_/-}" ] || continue
            found=1
            case $kind in
            count | number)
                case $2 in '' | *[!0-9]*) options_usage "$usage" ;; esac
                printf -v "$name" '%d' "$((10#$2))"
                [ "$kind" = number ] || [ "${!name}" -gt 0 ] || options_usage "$usage"
                ;;
            dir)
                value=$(cd "$2" 2>/dev/null && pwd) || options_usage "$usage"
                printf -v "$name" '%s' "$value"
                ;;
            file)
                value=$(cd "$(dirname "$2")" 2>/dev/null && pwd) || options_usage "$usage"
                printf -v "$name" '%s' "$value/$(basename "$2")"
                ;;
            *) printf -v "$name" '%s' "$2" ;;
            esac
        done
        [ -n "$found" ] || options_usage "$usage"
        shift 2
    done
}

options_usage() {
    echo "usage: $0 $1" >&2
    exit 2
}
