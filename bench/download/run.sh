#!/usr/bin/env bash
# DownloadFile of 100 MiB and 1 GiB bodies against `curl -o`, both from one nginx on loopback
# serving the same files. For each: wall time, throughput, CPU time (user + system) per MiB and
# peak RSS of the downloading process (from wait4), best of RUNS runs. DownloadFile stores the
# body in its cache and then copies it to the destination, so it writes every byte twice; the
# "304" line is a second download answered from the cache (validators sent, copy only).
#
#   bench/download/run.sh          BUILD_DIR=build-bench RUNS=3 SIZES="100 1024" to change
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build-bench}
runs=${RUNS:-3}
sizes=${SIZES:-"100 1024"}
bin="$build/bin/corvalt_download_bench"
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || cmake --build "$build" --target corvalt_download_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/download-bench.XXXXXX")
nginx_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/nginx/logs"
chmod 755 "$work" "$work/www"
for mib in $sizes; do
  # Random bytes (not a sparse file), so that nothing along the way can shortcut zeros.
  head -c "$((mib << 20))" /dev/urandom >"$work/www/body-$mib.bin"
  chmod 644 "$work/www/body-$mib.bin"
done
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $work/nginx/logs/error.log warn;
pid $work/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done

python3 - "$bin" "$port" "$work" "$runs" $sizes <<'PY'
import os, sys, time, shutil
binary, port, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sizes = [int(s) for s in sys.argv[5:]]

def measure(argv, before=None):
    if before: before()
    t0 = time.monotonic()
    pid = os.spawnvp(os.P_NOWAIT, argv[0], argv)
    _, status, ru = os.wait4(pid, 0)
    wall = time.monotonic() - t0
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0

def best(argv, before=None):
    results = [measure(argv, before) for _ in range(runs)]
    return min(results, key=lambda r: r[0])

print(f"{'case':<28}{'wall s':>9}{'MiB/s':>10}{'CPU ms/MiB':>12}{'peak RSS MiB':>14}")
for mib in sizes:
    url = f"http://127.0.0.1:{port}/body-{mib}.bin"
    dst = os.path.join(work, "dst.bin")
    cache = os.path.join(work, "cache")
    def fresh():
        shutil.rmtree(cache, ignore_errors=True)
        if os.path.exists(dst): os.remove(dst)
    rows = [
        (f"curl -o, {mib} MiB", best(["curl", "-s", "-o", dst, url], fresh)),
        (f"DownloadFile, {mib} MiB", best([binary, url, dst, cache], fresh)),
        (f"DownloadFile 304, {mib} MiB", best([binary, url, dst, cache])),
    ]
    for name, (wall, cpu, rss) in rows:
        print(f"{name:<28}{wall:>9.3f}{mib / wall:>10.0f}{cpu * 1000 / mib:>12.2f}{rss:>14.1f}")
    fresh()
PY
