#!/usr/bin/env bash
# ExtractZip of a 300 MB zip holding 10,000 files (half random, half compressible text, in 100
# folders under one top folder) against `unzip -q` of the same archive into an empty folder.
# Wall time and peak RSS of the extracting process (GNU time), best of RUNS runs.
#
#   bench/extract/run.sh          BUILD_DIR=build-bench RUNS=3 to change
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${BUILD_DIR:-build-bench}
runs=${RUNS:-3}
bin="$build/bin/corvalt_extract_bench"
for tool in unzip python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
[ -x "$bin" ] || cmake --build "$build" --target corvalt_extract_bench

work=$(mktemp -d "${TMPDIR:-/tmp}/extract-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/bundle.zip" <<'PY'
import os, random, sys, zipfile
random.seed(7)
words = [b"alpha", b"beta", b"gamma", b"delta", b"provision", b"asset", b"\n"]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
    for i in range(10000):
        name = f"bundle/d{i % 100:03d}/f{i:05d}.bin"
        if i % 2 == 0:
            data = os.urandom(55000)
        else:
            data = b" ".join(random.choice(words) for _ in range(30000 // 6))[:30000]
        z.writestr(name, data)
PY
ls -l "$work/bundle.zip" | awk '{printf "archive: %.1f MB, 10000 files\n", $5 / 1e6}'

python3 - "$runs" "$work" "$bin" <<'PY'
import os, shutil, subprocess, sys, time
runs, work, binary = int(sys.argv[1]), sys.argv[2], sys.argv[3]
archive = os.path.join(work, "bundle.zip")
def measure(cmd, target):
    best = None
    for _ in range(runs):
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        t0 = time.monotonic()
        # GNU time reports the program's own peak (a child forked from Python would carry
        # Python's resident size into its figure).
        rss_file = os.path.join(work, "rss")
        status = subprocess.call(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd)
        wall = time.monotonic() - t0
        if status != 0:
            sys.exit(f"{cmd[0]} failed: {status}")
        rss = int(open(rss_file).read().split()[-1]) / 1024
        if best is None or wall < best[0]:
            best = (wall, rss)
    return best
ours = measure([binary, archive, os.path.join(work, "ours", "target")], os.path.join(work, "ours", "target"))
unz_target = os.path.join(work, "unzip", "target")
theirs = measure(["unzip", "-q", archive, "-d", unz_target], unz_target)
print(f"ExtractZip : {ours[0]:6.2f} s  peak RSS {ours[1]:7.1f} MiB")
print(f"unzip -q   : {theirs[0]:6.2f} s  peak RSS {theirs[1]:7.1f} MiB")
print(f"time ratio : {ours[0] / theirs[0]:.2f}x (goal within 1.5x)")
PY
