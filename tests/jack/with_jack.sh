#!/bin/bash
# Runs a test program with a private JACK server of its own: with_jack.sh PROGRAM ARGS...
# Listing the tests needs no server.
set -u
for argument in "$@"; do
    if [[ "$argument" == --gtest_list_tests ]]; then
        exec "$@"
    fi
done
source "$(dirname "$0")/jack_server.sh"
start_jack "vkt3-test-$$" 128 || exit 1
"$@" &
program=$!
started_pids+=("$program")
wait "$program"
status=$?
started_pids=()
exit $status
