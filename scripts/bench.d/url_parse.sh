# URL parsing on one core: URLs parsed per second (median of 5 runs), goal >= 5 million short URLs/s.
bin="$WEXO_BUILD/bench/url_parse"
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
"${pin[@]}" "$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        name = b["run_name"].removeprefix("BM_")
        rate = b["items_per_second"] / 1e6
        print(f"{name:26s} {rate:8.2f} M URLs/s")
'
echo "goal: ParseShortUrls >= 5 M URLs/s on one core"
