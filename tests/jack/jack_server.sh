# Sourced by the JACK test scripts: a private JACK server with a name of its own, so that
# tests can run side by side, and the programs a test starts, all stopped when the script
# ends however it ends (clients first, then the server).

started_pids=()
jack_pid=""

# Every script gets a work folder of its own, removed with everything it started at the end,
# and a private folder for the instance slots' names.
#
# Waits are for a condition, polled every 50 ms, with bounds far above what an idle machine
# needs (a loaded one can take minutes to start twenty JACK clients): a bound is reached only
# when something is broken, and a generous one costs nothing when all goes well.
patience_s=300
work=$(mktemp -d)
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cleanup() {
    stop_started
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# end_process PID: SIGTERM, and SIGKILL when it has not ended after 30 s (then false).
end_process() {
    kill -TERM "$1" 2>/dev/null || return 0
    local i
    for ((i = 0; i < 600; i++)); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.05
    done
    local ended=0
    if kill -0 "$1" 2>/dev/null; then
        echo "process $1 did not end on SIGTERM; killed" >&2
        kill -KILL "$1" 2>/dev/null
        ended=1
    fi
    wait "$1" 2>/dev/null
    return $ended
}

# One client after the other: JACK has been seen to hang when many clients close at once.
# A client that does not end on SIGTERM is mostly waiting for a server that hangs so; the
# server is then killed, which lets the other clients end at once.
stop_started() {
    local pid killed=0
    for pid in "${started_pids[@]}"; do
        if ! end_process "$pid" && [[ -n "$jack_pid" ]] && ((killed == 0)); then
            kill -KILL "$jack_pid" 2>/dev/null
            killed=1
        fi
    done
    started_pids=()
    if [[ -n "$jack_pid" ]]; then
        end_process "$jack_pid" || killed=1
        ((killed == 0)) || release_server_name
        jack_pid=""
        remove_server_files
    fi
}

# A killed server keeps its entry in the machine's list of JACK servers, which has room for
# eight ("Too many servers already active" once it is full); a server started under the same
# name takes the dead one's entry over, and gives it back when it ends on SIGTERM.
release_server_name() {
    jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 512 >/dev/null 2>&1 &
    local pid=$! i
    for ((i = 0; i < patience_s * 20; i++)); do
        jack_lsp >/dev/null 2>&1 && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    end_process "$pid"
}

# Clients that ended with a killed server leave files in /dev/shm named after the server;
# they belong to this script's server alone, which has ended.
remove_server_files() {
    local shm=/dev/shm
    [[ -n "${JACK_DEFAULT_SERVER:-}" && -d "$shm" ]] || return 0
    rm -f "$shm/jack_${JACK_DEFAULT_SERVER}_"* "$shm/jack_sem."*"_${JACK_DEFAULT_SERVER}_"*
}

# Every JACK client on the machine, of any server, takes one of the 256 entries of JACK's
# shared-memory list, and a client that cannot get one is refused. Twenty copies with their
# devices take 160, so the JACK tests of every build on the machine take turns through a lock
# file: the twenty copies alone (jack_lock=exclusive before start_jack), the others side by
# side. Whatever the script starts inherits the lock, which goes with the last of them.
jack_lock=shared
take_jack_lock() {
    local file="${TMPDIR:-/tmp}/vkt3-jack-tests-$(id -u).lock"
    exec 9>>"$file" || return 1
    flock -w $((patience_s * 3)) "--$jack_lock" 9 || {
        echo "no turn on the machine's JACK after $((patience_s * 3)) s ($file)" >&2
        return 1
    }
}

# start_jack NAME PERIOD: a dummy-driver server, not real-time (the machine is shared), with a
# generous client time-out for a loaded machine. While JACK's shared lists are full (other
# servers on the machine), it waits for room and tries again.
start_jack() {
    take_jack_lock || return 1
    export JACK_DEFAULT_SERVER="$1"
    local began=$SECONDS i
    while :; do
        jackd --no-realtime -t 20000 -n "$JACK_DEFAULT_SERVER" -S -d dummy -r 48000 -p "$2" \
            >"$work/jackd.log" 2>&1 &
        jack_pid=$!
        for ((i = 0; i < patience_s * 20; i++)); do
            if jack_lsp >/dev/null 2>&1; then
                return 0
            fi
            kill -0 "$jack_pid" 2>/dev/null || break
            sleep 0.05
        done
        kill -0 "$jack_pid" 2>/dev/null && break  # running, but not answering
        wait "$jack_pid" 2>/dev/null
        jack_pid=""
        grep -qE "shm registry full|Too many servers" "$work/jackd.log" &&
            ((SECONDS - began < patience_s)) || break
        sleep 2
    done
    echo "the JACK server did not answer; its log:" >&2
    cat "$work/jackd.log" >&2
    return 1
}

# launch_emulator LOG ARGS...: an emulator started in the background (its PID in last_pid).
launch_emulator() {
    local log="$1"
    shift
    "$emulator" "$@" >"$log" 2>"$log.err" &
    last_pid=$!
    started_pids+=("$last_pid")
}

# await_ready LOG PID: waits until the emulator says "ready"; false when it ends first or
# the patience runs out.
await_ready() {
    local i
    for ((i = 0; i < patience_s * 20; i++)); do
        grep -qx ready "$1" 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || break
        sleep 0.05
    done
    return 1
}

# refused LOG: true when the program that wrote LOG was refused a JACK client, as happens
# while JACK's shared list of clients is full (other builds' JACK tests on the machine).
refused() {
    grep -qE "refused a new client|server does not answer|no MIDI system can be opened" "$1"
}

# forget_pid PID: a program that ended by itself is no longer stopped at the end.
forget_pid() {
    local kept=() pid
    for pid in "${started_pids[@]}"; do
        [[ "$pid" != "$1" ]] && kept+=("$pid")
    done
    started_pids=("${kept[@]}")
}

# start_emulator LOG ARGS...: an emulator, waited for until it says "ready"; started again
# when JACK refused it a client, until the patience runs out.
start_emulator() {
    local began=$SECONDS
    while :; do
        launch_emulator "$@"
        await_ready "$1" "$last_pid" 2>/dev/null && return 0
        kill -0 "$last_pid" 2>/dev/null || wait "$last_pid"
        if ! refused "$1.err" || ((SECONDS - began > patience_s)); then
            echo "an emulator did not get ready:" >&2
            cat "$1.err" >&2
            return 1
        fi
        forget_pid "$last_pid"
        sleep 1
    done
}

# stop_pid PID: stops one program that start_emulator started and waits for its end.
stop_pid() {
    kill -TERM "$1"
    wait "$1"
    local status=$?
    forget_pid "$1"
    return $status
}

# check_flash FLASH ORIGINAL IMAGE: the MAIN region (0x140000, 1 MiB) holds the image, and
# every other byte is as the device started.
check_flash() {
    local main=$((0x140000)) size=$((0x100000))
    cmp -n "$main" "$1" "$2" || return 1
    cmp <(tail -c +$((main + 1)) "$1" | head -c "$size") "$3" || return 1
    cmp <(tail -c +$((main + size + 1)) "$1") <(tail -c +$((main + size + 1)) "$2") || return 1
}

# wait_for_text FILE TEXT PID: true once FILE holds TEXT; false when PID ends first or the
# patience runs out.
wait_for_text() {
    local i
    for ((i = 0; i < patience_s * 20; i++)); do
        grep -qF "$2" "$1" 2>/dev/null && return 0
        kill -0 "$3" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

now() {
    date +%s.%N
}

elapsed() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'
}
