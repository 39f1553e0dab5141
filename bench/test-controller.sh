# shellcheck shell=bash
# Sourced by the staging benchmarks (inside their private host): starts the
# test controller for one run and readies a worker's environment for it.
# Needs CONTROLLER, WORK_DIR (with commands.json) and WORK_DIR/cache.

# Ends the process `pid` (none when empty) and reaps it. SIGTERM: a
# background job of a script ignores SIGINT.
stop_pid() {
    if [ -n "$1" ]; then
        kill -TERM "$1" 2> /dev/null || true
        wait "$1" 2> /dev/null || true
    fi
}

# Starts the controller in the folder `state`, answering with the commands of
# $WORK_DIR/commands.json; returns once it has written the worker's
# enrollment environment. Sets CONTROLLER_PID.
start_test_controller() {
    local state=$1
    "$CONTROLLER" --dir "$state" --no-host-status --timestamps --commands "$WORK_DIR/commands.json" \
        > "$state/controller.log" &
    # shellcheck disable=SC2034 # read by the script that sources this
    CONTROLLER_PID=$!
    for _ in $(seq 600); do
        [ -f "$state/worker.env" ] && break
        sleep 0.1
    done
    [ -f "$state/worker.env" ] || { echo "$state: the controller did not start" >&2; return 1; }
}

# In the worker's subshell: the controller's enrollment settings and a worker
# that stages into $WORK_DIR/cache and runs nothing else.
export_staging_worker_env() {
    local state=$1
    set -a
    # shellcheck disable=SC1091
    . "$state/worker.env"
    set +a
    export DISCOVERY_ENABLED=false HOME=/var/lib/tamber TMBR_CACHE_HOST_PATH=$WORK_DIR/cache
    export TMBR_ENGINE_RUNTIME=process TMBR_PROCESS_ENGINE_COMMAND=/bin/false TMBR_DATA_GATEWAY=off
    export TMBR_LOG_FORMAT=json
}
