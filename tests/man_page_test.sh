#!/bin/sh
# The manual page renders without a single warning.
page=$1
if ! command -v groff >/dev/null 2>&1; then
    if [ "${VANTREL_REQUIRE_ALL:-}" = 1 ]; then
        echo "groff is not installed (VANTREL_REQUIRE_ALL=1 wants every test run)"
        exit 1
    fi
    echo "skipped: groff is not installed"
    exit 77
fi
warnings=$(groff -man -ww -z "$page" 2>&1) || { printf '%s\n' "$warnings"; exit 1; }
if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings"
    exit 1
fi
