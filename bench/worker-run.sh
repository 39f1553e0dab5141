# shellcheck shell=bash
# Sourced by the benchmarks that run a whole worker against the test
# controller (large-tree-worker.sh, sigterm-probe.sh, sigterm-phases.sh): the
# private host they run in, their work folder, and the start and end of one
# worker run. Needs ROOT (the checkout) and CPUS (the worker's processors).
#
# BENCH_DIR may name a release tree holding tamber-worker and
# tamber-test-controller; otherwise build/bench is configured with the test
# controller and built (WORKER and CONTROLLER name the two programs instead,
# e.g. another tree's worker to compare with). TMBR_BENCH_DIR names the folder
# the trees are made in and kept between runs (default: a fresh folder under
# /var/tmp, removed at the end); KEEP_LOGS=1 keeps the logs. NICE sets the
# worker's niceness (default 0).

# shellcheck source=bench/test-controller.sh
. "$ROOT/bench/test-controller.sh"

# Outside the private host: builds the programs when needed, then runs the
# calling script ("$@": its path and arguments) again inside a private host
# (its own mount and network namespaces, loopback only, see
# scripts/private-host). Inside it: returns.
enter_private_host() {
    [ "${TMBR_BENCH_PRIVATE_HOST:-}" != 1 ] || return 0
    if [ -z "${BENCH_DIR:-}" ] && [ -z "${WORKER:-}" ]; then
        BENCH_DIR=$ROOT/build/bench
        cmake -S "$ROOT" -B "$BENCH_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTMBR_BUILD_TESTS=OFF \
            -DTMBR_BUILD_BENCH=ON -DTMBR_BUILD_TEST_CONTROLLER=ON > /dev/null
        cmake --build "$BENCH_DIR" -j "${JOBS:-2}" --target tamber-worker tamber-test-controller > /dev/null
    fi
    local flags=(--mount --net)
    [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
    export BENCH_DIR=${BENCH_DIR:-} TMBR_BENCH_PRIVATE_HOST=1 CPUS NICE=${NICE:-0}
    exec unshare "${flags[@]}" -- "$ROOT/scripts/private-host" "$@"
}

# Inside the private host: WORKER and CONTROLLER, the work folder WORK_DIR
# (made from the template /var/tmp/`prefix`.XXXXXX unless TMBR_BENCH_DIR names
# one) with its logs folder, and a trap that ends the run's processes and
# removes what the run made at the end.
open_work_dir() {
    local prefix=$1
    WORKER=${WORKER:-$BENCH_DIR/tamber-worker}
    CONTROLLER=${CONTROLLER:-$BENCH_DIR/tamber-test-controller}
    WORK_DIR=${TMBR_BENCH_DIR:-}
    REMOVE_WORK=
    if [ -z "$WORK_DIR" ]; then
        WORK_DIR=$(mktemp -d "/var/tmp/$prefix.XXXXXX")
        REMOVE_WORK=1
    fi
    mkdir -p "$WORK_DIR/logs"
    WORKER_PID=
    CONTROLLER_PID=
    trap close_work_dir EXIT
}

# Ends the run's worker and controller. The worker: with `term`, SIGTERM and
# a wait for its end (a service stop); with `kill`, SIGKILL to its whole
# session.
end_worker() {
    if [ -n "$WORKER_PID" ]; then
        if [ "$1" = term ]; then
            kill -TERM "$WORKER_PID" 2> /dev/null || true
        else
            kill -KILL -- "-$WORKER_PID" 2> /dev/null || true
        fi
        wait "$WORKER_PID" 2> /dev/null || true
    fi
    WORKER_PID=
    stop_pid "$CONTROLLER_PID"
    CONTROLLER_PID=
}

close_work_dir() {
    end_worker kill
    rm -rf "$WORK_DIR/cache"
    if [ "${KEEP_LOGS:-}" = 1 ]; then
        echo "logs kept in $WORK_DIR/logs" >&2
    else
        rm -rf "$WORK_DIR/logs"
    fi
    [ -z "$REMOVE_WORK" ] || rm -rf "$WORK_DIR"
}

now_ms() { date +%s%3N; }

# Starts a controller (answering with $WORK_DIR/commands.json) and a worker
# for one run in the folder `state`, on a fresh host state and an empty
# $WORK_DIR/cache, with the node manifest `manifest` (JSON text): the worker
# pinned to CPUS at niceness NICE, in a session of its own, its log in
# `state`/worker.log, with the staging environment and the NAME=VALUE
# settings given after the manifest. Sets WORKER_PID.
start_worker() {
    local state=$1 manifest=$2
    shift 2
    # A kept log folder of an earlier run holds the enrollment files of its controller.
    rm -rf "$WORK_DIR/cache" "$state" /etc/tamber/* /var/lib/tamber/* /run/tamber
    mkdir -p "$WORK_DIR/cache" "$state"
    printf '%s\n' "$manifest" > /etc/tamber/manifest.json
    sync
    start_test_controller "$state" || return 1
    (
        export_staging_worker_env "$state"
        # shellcheck disable=SC2163 # each argument is one NAME=VALUE
        [ "$#" -eq 0 ] || export "$@"
        exec setsid nice -n "${NICE:-0}" taskset -c "$CPUS" "$WORKER" run
    ) 2> "$state/worker.log" &
    WORKER_PID=$!
}

# Waits until the controller's log in `state` has a line matching `pattern`,
# while the worker lives, at most `tenths` tenths of a second; else says
# `failure` with the worker's last lines and fails.
wait_for_controller_line() {
    local state=$1 pattern=$2 tenths=$3 failure=$4 waited=0
    until grep -q -- "$pattern" "$state/controller.log"; do
        if ! kill -0 "$WORKER_PID" 2> /dev/null || [ "$waited" -gt "$tenths" ]; then
            echo "$failure; worker log:" >&2
            tail -20 "$state/worker.log" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# Sends the worker SIGTERM and waits for its end: EXIT_MS is the time from the
# signal to its end, EXIT_OUTCOME "exited:STATUS", or "killed:STATUS" when it
# still ran 30 s after the signal (then SIGKILL to its session).
terminate_worker() {
    local signalled ended status=0
    EXIT_OUTCOME=exited
    signalled=$(now_ms)
    kill -TERM "$WORKER_PID"
    while kill -0 "$WORKER_PID" 2> /dev/null; do
        # A worker that has ended but is not reaped yet is a zombie.
        [ "$(awk '{print $3}' "/proc/$WORKER_PID/stat" 2> /dev/null)" = Z ] && break
        if [ $(($(now_ms) - signalled)) -gt 30000 ]; then
            kill -KILL -- "-$WORKER_PID" 2> /dev/null || true
            EXIT_OUTCOME=killed
            break
        fi
        sleep 0.01
    done
    ended=$(now_ms)
    wait "$WORKER_PID" 2> /dev/null || status=$?
    WORKER_PID=
    # shellcheck disable=SC2034 # read by the script that sources this
    EXIT_MS=$((ended - signalled))
    EXIT_OUTCOME=$EXIT_OUTCOME:$status
}
