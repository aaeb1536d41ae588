# Reading and saving files through the in-process bridge, warm medians: local_file_read of 25 MiB (goal
# >= 1 GiB/s, cat of the file beside it), save_file of 100 MiB with the dialogs scripted (goal <= 1.1 x dd
# bs=1M conv=fsync writing the same bytes into the same folder), local_quick_look against the fake previewer
# (goal <= 10 ms) and local_attention when no notice is due (goal <= 5 ms). Runs in a private session bus
# with the fake previewer; the scratch folder lies in the build folder, on the disk under test.
scratch=$(mktemp -d "$WEXO_BUILD/bench-read-save.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export WEXO_BENCH_SCRATCH="$scratch" WEXO_BUILD
dbus-run-session -- bash -c '
/usr/bin/python3 tests/services/fake_previewer.py "$WEXO_BENCH_SCRATCH/previewer" &
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.FileManager1 2>/dev/null | grep -q "boolean true" && break
  sleep 0.1
done
"$WEXO_BUILD/bench/read_save_bench" --benchmark_format=json 2>/dev/null
kill %1 2>/dev/null' | /usr/bin/python3 -c '
import json, sys
rows = {b["name"].split("/")[0]: b for b in json.load(sys.stdin)["benchmarks"]}
for name, b in rows.items():
    if b.get("error_occurred"):
        print(name + ": " + b.get("error_message", "failed"))
def get(name, key):
    b = rows.get(name)
    return None if b is None or b.get("error_occurred") else b.get(key)
read, cat = get("BM_FileRead25MiB", "mib_per_s"), get("BM_Cat25MiB", "mib_per_s")
if read:
    print("local_file_read of 25 MiB: {:,.0f} MiB/s, median {:.1f} ms (goal >= 1,024 MiB/s); cat: {:,.0f} MiB/s".format(
        read, get("BM_FileRead25MiB", "median_ms"), cat or 0))
save, dd = get("BM_SaveFile100MiBBesideDd", "median_ms"), get("BM_SaveFile100MiBBesideDd", "dd_median_ms")
if save and dd:
    print("save_file of 100 MiB: median {:.0f} ms; dd bs=1M conv=fsync: {:.0f} ms; ratio {:.2f} (goal <= 1.1)".format(
        save, dd, save / dd))
look = get("BM_QuickLook", "median_ms")
if look:
    print("local_quick_look against the fake previewer: median {:.2f} ms (goal <= 10 ms)".format(look))
attend = get("BM_AttentionNoNotice", "median_ms")
if attend:
    print("local_attention with no notice due: median {:.2f} ms (goal <= 5 ms)".format(attend))
'
