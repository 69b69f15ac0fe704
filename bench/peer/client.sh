# shellcheck shell=bash
# Sourced by the benchmarks of bench/peer: a corvalt-client in mode "go" whose agent web
# listens on 127.0.0.1, plain HTTP on `http_port` and TLS on `https_port`, its process id in
# `pid`, its data folder in "$work/data" (logs in "$work/data/logs"), stopped and removed when
# the script exits. Its web application (CV_APP_SERVER_URL) is not there.
source "$(dirname "${BASH_SOURCE[0]}")/../client/install.sh"

# The user the callers of another user run as, and how they are started as it (as root).
OTHER_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups)

# Starts the client BIN (logging at LOG_LEVEL, warn unless set) and waits for the agent web's
# plain listener to answer.
peer_start_client() {
  local bin=$1
  client_workdir
  client_install "$work"
  # Three ports held at once while they are picked: ports asked for one by one can come back
  # the same.
  local starter_port
  read -r http_port https_port starter_port < <(python3 -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))')
  env -i PATH="$PATH" HOME="$work" CV_ROOT_DIR="$work/root" CV_DATA_DIR="$work/data" \
    CV_EXECUTION_MODE=go CV_STARTER_PORT="$starter_port" CV_HTTP_PORT="$http_port" \
    CV_HTTPS_PORT="$https_port" CV_IS_HEADLESS=true CV_IS_MOBILE_DISABLED=true \
    CV_APP_SERVER_URL=http://127.0.0.1:1 CV_LOGGING_LEVEL="${LOG_LEVEL:-warn}" \
    "$bin" >"$work/client.out" 2>&1 &
  pid=$!
  for _ in $(seq 300); do
    curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$http_port/agent/api/v1/agent/status" &&
      return 0
    kill -0 "$pid" 2>/dev/null || {
      echo "corvalt-client ended during start" >&2
      cat "$work/client.out" >&2
      exit 1
    }
    sleep 0.1
  done
  echo "corvalt-client did not answer on its agent web listener within 30 s" >&2
  exit 1
}

# The client's resident memory in kB and its open descriptors: "RSS FDS".
peer_client_usage() {
  local rss
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
  echo "${rss:-0} $(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)"
}
