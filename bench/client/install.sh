# Sourced by the benchmarks that run a corvalt-client from a build tree.

# A temporary folder in `work`, removed when the script exits, after the client whose process
# id the script keeps in `pid` (when set) has been stopped.
client_workdir() {
  work=$(mktemp -d)
  pid=""
  trap _client_cleanup EXIT
}
_client_cleanup() {
  if [[ -n "$pid" ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# The minimum a client needs in DIR: an install root DIR/root and a private data folder DIR/data
# holding the local servers' certificate for "localhost" (certs/server.crt and server.key). Mode
# "go" does not start without the execution agent where the install puts it: DIR/root gets a
# stand-in of it, unless the second argument is "no-agent".
client_install() {
  local dir=$1
  install -d -m 0700 "$dir/data" "$dir/data/certs"
  mkdir -p "$dir/root"
  if [[ "${2:-}" != no-agent ]]; then
    mkdir -p "$dir/root/go-agent"
    printf '#!/bin/sh\nexit 0\n' > "$dir/root/go-agent/corvalt-agent"
    chmod 755 "$dir/root/go-agent/corvalt-agent"
  fi
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
    -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$dir/data/certs/server.key" -out "$dir/data/certs/server.crt" 2>/dev/null
}

# A TCP port free on 127.0.0.1 now.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
