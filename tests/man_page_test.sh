#!/bin/sh
# The manual page renders without a single warning, in groff, in mandoc's
# lint and through man, as each of them reads it.
page=$1
checked=0
missing=
for tool in groff mandoc man; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        missing="$missing $tool"
        continue
    fi
    case $tool in
    groff)  warnings=$(groff -man -ww -z "$page" 2>&1) ;;
    mandoc) warnings=$(mandoc -Tlint "$page" 2>&1) ;;
    # In the C locale, which every system has: an unknown locale is a
    # warning of its own.
    man)    warnings=$(LC_ALL=C MANWIDTH=80 MANPAGER=cat man --warnings -l "$page" 2>&1 >/dev/null) ;;
    esac
    status=$?
    if [ "$status" -ne 0 ] || [ -n "$warnings" ]; then
        echo "$tool finds fault with $page:"
        printf '%s\n' "$warnings"
        exit 1
    fi
    checked=$((checked + 1))
done
if [ -n "$missing" ]; then
    if [ "${VANTREL_REQUIRE_ALL:-}" = 1 ]; then
        echo "not installed:$missing (VANTREL_REQUIRE_ALL=1 wants every check run)"
        exit 1
    fi
    echo "not installed, so not checked:$missing"
    if [ "$checked" -eq 0 ]; then
        echo "skipped: none of groff, mandoc and man is installed"
        exit 77
    fi
fi
