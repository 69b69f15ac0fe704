#!/usr/bin/env bash
# Step results at scale: runs bench/stepresult and bench/streamer for 1,000, 10,000 and 50,000
# steps of every scenario (flat, a fifth FOR loops, nested placeholders, one long loop), a
# 100,000-pass loop, and 1,000 steps with events 2 ms apart; prints the figures and the ratios,
# and exits non-zero when a goal is missed:
#   - the streamer's CPU per event and the live render time per row grow at most 2x from 1,000
#     to 50,000 steps;
#   - 50,000 steps at batch size 1 stream (events and final flush) in under 30 s of wall time;
#   - page bytes sent stay under 10x the final document, paced or not.
#
#   bench/streamer/run.sh [build dir with -DCORVALT_BUILD_BENCH=ON, default build-rel]
# Env: STEPS (default 1000,10000,50000), LOOP_PASSES (default 100000), PACE_US (default 2000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-rel}
steps=${STEPS:-1000,10000,50000}
passes=${LOOP_PASSES:-100000}
pace=${PACE_US:-2000}
for b in corvalt_stepresult_bench corvalt_streamer_bench; do
  if [[ ! -x $build/bench/$b ]]; then
    echo "run.sh: $build/bench/$b missing (configure with -DCORVALT_BUILD_BENCH=ON, build $b)" >&2
    exit 2
  fi
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

echo "== render (bench/stepresult), steps $steps"
"$build/bench/corvalt_stepresult_bench" --steps="$steps" --benchmark_filter='BM_Scenario' \
  --benchmark_format=json >"$out/render.json"
echo "== live render growth (bench/stepresult, smallest and largest step counts in turn)"
# Each scenario three times, in a process of its own each time (a process that rendered other
# large cases before has a heap of their leftovers).
for round in 1 2 3; do
  for scen in flat for nested loop; do
    "$build/bench/corvalt_stepresult_bench" --steps="$steps" \
      --benchmark_filter="BM_LiveGrowth/$scen/" --benchmark_format=json \
      >"$out/growth-$scen-$round.json"
  done
done
echo "== streamer, batch 1, as fast as events come, steps $steps"
"$build/bench/corvalt_streamer_bench" --steps="$steps" --benchmark_format=json \
  >"$out/stream.json"
echo "== streamer, a loop of $passes passes"
"$build/bench/corvalt_streamer_bench" --steps="$passes" --scenarios=loop \
  --benchmark_format=json >"$out/loop.json"
echo "== streamer, 1,000 steps paced ${pace} us"
"$build/bench/corvalt_streamer_bench" --steps=1000 --pace_us="$pace" --benchmark_format=json \
  >"$out/paced.json"

python3 - "$out" "$steps" <<'EOF'
import glob, json, sys
out, steps = sys.argv[1], [int(s) for s in sys.argv[2].split(',')]
lo, hi = min(steps), max(steps)
def load(name):
    return json.load(open(f"{out}/{name}.json"))["benchmarks"]
failed = []
def check(ok, what):
    print(f"  {'ok  ' if ok else 'MISS'} {what}")
    if not ok:
        failed.append(what)

render = {}
print("\nRender (live render half-way; final flush render), per scenario and steps:")
print(f"  {'scenario':8} {'steps':>6} {'live rows':>9} {'live ms':>9} {'us/row':>7} "
      f"{'final rows':>10} {'final ms':>9} {'us/row':>7}")
for b in load("render"):
    _, scen, n = b["name"].split("/")[:3]
    render[(scen, int(n))] = b
    print(f"  {scen:8} {int(n):6} {b['live_rows']:9.0f} {b['live_render_ms']:9.2f} "
          f"{b['live_render_us_per_row']:7.2f} {b['final_rows']:10.0f} "
          f"{b['final_render_ms']:9.2f} {b['final_render_us_per_row']:7.2f}")

runs = {}
print("\nStreamer (batch 1): CPU per event (loop thread p50/p99; streamer mean, storage apart),"
      " wall, final flush, PUTs, bytes sent / final document")
print(f"  {'scenario':8} {'steps':>6} {'pace':>5} {'p50 us':>7} {'p99 us':>7} {'cpu us':>7} "
      f"{'store s':>7} {'wall s':>7} {'flush ms':>9} {'PUTs':>6} {'final MB':>8} {'sent/final':>10}")
for name in ("stream", "loop", "paced"):
    for b in load(name):
        _, scen, n = b["name"].split("/")[:3]
        n = int(n)
        runs[(name, scen, n)] = b
        print(f"  {scen:8} {n:6} {b['pace_us']/1000:4.0f}ms {b['loop_cpu_p50_us']:7.1f} "
              f"{b['loop_cpu_p99_us']:7.1f} {b['streamer_cpu_per_event_us']:7.1f} "
              f"{b['storage_cpu_s']:7.3f} {b['wall_s']:7.2f} {b['final_flush_ms']:9.1f} "
              f"{b['puts']:6.0f} {b['final_doc_bytes']/1e6:8.2f} {b['sent_over_final']:10.2f}")

# The live render's growth: both sizes rendered again and again in turn in one process, the best
# render of each kept over three such processes spread over time (a live document is rendered
# over and over, and this host's neighbours come and go for seconds at a time). The half-way
# render above runs right after a final render of the whole case, whose memory churn is the
# final flush's and weighs on the large case most: reported only.
growth = {}
for path in sorted(glob.glob(f"{out}/growth-*.json")):
    for b in json.load(open(path))["benchmarks"]:
        _, scen, small, large = b["name"].split("/")[:4]
        if (int(small), int(large)) != (lo, hi):
            continue
        g = growth.setdefault(scen, {"small_us_per_row": float("inf"),
                                     "large_us_per_row": float("inf")})
        for k in ("small_us_per_row", "large_us_per_row"):
            g[k] = min(g[k], b[k])
for g in growth.values():
    g["growth"] = g["large_us_per_row"] / g["small_us_per_row"]

print(f"\nGoals (ratios {hi} steps over {lo}):")
for scen in sorted({k[0] for k in render}):
    if scen in growth:
        g = growth[scen]
        check(g["growth"] <= 2.0,
              f"{scen}: live render per row x{g['growth']:.2f} "
              f"({g['small_us_per_row']:.2f} -> {g['large_us_per_row']:.2f} us, best of each of 3 runs)")
    if (scen, lo) in render and (scen, hi) in render:
        a, z = render[(scen, lo)], render[(scen, hi)]
        r = z["live_render_us_per_row"] / max(a["live_render_us_per_row"], 1e-9)
        print(f"       {scen}: live render per row after a final render x{r:.2f} (reported)")
        r = z["final_render_us_per_row"] / max(a["final_render_us_per_row"], 1e-9)
        print(f"       {scen}: final render per row x{r:.2f} (reported)")
    if ("stream", scen, lo) in runs and ("stream", scen, hi) in runs:
        a, z = runs[("stream", scen, lo)], runs[("stream", scen, hi)]
        r = z["streamer_cpu_per_event_us"] / max(a["streamer_cpu_per_event_us"], 1e-9)
        check(r <= 2.0, f"{scen}: streamer CPU per event x{r:.2f}")
        r50 = z["loop_cpu_p50_us"] / max(a["loop_cpu_p50_us"], 1e-9)
        r99 = z["loop_cpu_p99_us"] / max(a["loop_cpu_p99_us"], 1e-9)
        print(f"       {scen}: event loop p50 x{r50:.2f}, p99 x{r99:.2f} (reported)")
for (name, scen, n), b in sorted(runs.items()):
    if n == 50000 and name != "paced":
        check(b["wall_s"] < 30, f"{scen} {n} steps streams in {b['wall_s']:.1f} s (< 30 s)")
for (name, scen, n), b in sorted(runs.items()):
    check(b["sent_over_final"] < 10,
          f"{name} {scen} {n}: bytes sent {b['sent_over_final']:.2f}x the final document (< 10x)")
if failed:
    print(f"\n{len(failed)} goal(s) missed")
    sys.exit(1)
print("\nall goals met")
EOF
