#!/usr/bin/env bash
# The simulator's sector encoder, and the library's, beside memcpy of the same 2352 bytes: the
# benchmarks run as repetitions in random interleaving after Google Benchmark's own warm-up; the
# ratio of each repetition's times gives the median and its spread.
#
#   bench/encoder.sh
source "$(dirname "$0")/lib.sh"
bench_build_tools bench_encoder bench_simencoder
runs=$((bench_pairs > 3 ? bench_pairs : 3))
args=(--benchmark_repetitions="$runs" --benchmark_enable_random_interleaving=true
      --benchmark_min_time=0.2 --benchmark_format=json)
"$bin/bench_simencoder" "${args[@]}" > "$bench_out/sim.json" 2>/dev/null
"$bin/bench_encoder" "${args[@]}" --benchmark_filter='Mode1Sector|Mode2Form1Sector' \
  > "$bench_out/lib.json" 2>/dev/null
python3 - "$bench_out/sim.json" "$bench_out/lib.json" <<'PY'
import json, statistics, sys
times = {}
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("run_type") == "iteration":
            times.setdefault(b["run_name"], []).append(b["real_time"])
ref = times["BM_Memcpy2352"]
print("sector encoders vs memcpy of 2352 bytes: median ratio (min-max), ns a sector")
for name in ["BM_SimMode1Sector", "BM_SimMode2Form1Sector", "BM_SimEdc", "BM_SimParity",
             "BM_Mode1Sector", "BM_Mode2Form1Sector"]:
    if name not in times:
        continue
    r = sorted(a / b for a, b in zip(times[name], ref))
    label = name.replace("BM_Sim", "simulator ").replace("BM_", "library ")
    print(f"{label:<28} {statistics.median(r):8.1f} ({r[0]:.1f}-{r[-1]:.1f})   "
          f"{statistics.median(times[name]):7.0f} ns  ({1e9 / statistics.median(times[name]) / 1e6:.2f} M sectors/s)")
PY
