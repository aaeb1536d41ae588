# Shared folders: files counted per second in a folder of 50,000 files, warm (goal >= 500,000/s, and the
# whole count inside the 2-second budget), and paths resolved per second over 100,000 paths (goal >= 200,000/s).
bin="$WEXO_BUILD/bench/local_files"
"$bin" --benchmark_format=json 2>/dev/null | PYTHONPATH="$(dirname "$0")" python3 -c '
from benchmarks import results
for b in results():
    name = b["name"]
    if "files_per_second" in b:
        print("counting 50,000 files: {:,.0f} files/s, {:.1f} ms a count (goal >= 500,000/s)".format(
            b["files_per_second"], b["real_time"]))
    elif "paths_per_second" in b:
        print("resolving paths: {:,.0f} paths/s over {:,} paths (goal >= 200,000/s)".format(
            b["paths_per_second"], b["iterations"] * 1000))
'
