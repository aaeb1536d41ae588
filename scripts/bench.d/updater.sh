#!/usr/bin/env bash
# The updater on a 100 MiB update, runs alternating, medians printed:
#   checking its signature, reading included, against `minisign -V` (goal: no slower);
#   downloading it from the local HTTPS server against `curl` from the same server, which keeps the file
#   in memory as ours does, and also throws it away (goal: 90% of curl's rate);
#   installing a 100 MiB, 2,000-file bundle in place, step by step.
# UPDATER_BENCH_RUNS sets the runs of each (default 9).
set -euo pipefail

bin="$WEXO_BUILD/bench/updater_bench"
verify_bin="$WEXO_BUILD/bench/updater_verify_bench"
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=lib.bash
source "$(dirname "$0")/lib.bash"
need_tools updater minisign curl openssl tar zstd python3

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
# shellcheck source=../../tests/services/update_server.sh
source "$root/tests/services/update_server.sh"
update_server_start "$work/server"
if [ -z "$WEXO_UPDATE_SERVER" ]; then
  echo "updater: the local update server did not start"
  exit 1
fi

minisign -G -f -W -p "$work/key.pub" -s "$work/key.key" >/dev/null
head -c $((100 << 20)) /dev/urandom >"$WEXO_UPDATE_SERVER_ROOT/update.bin"
minisign -S -s "$work/key.key" -m "$WEXO_UPDATE_SERVER_ROOT/update.bin" -x "$work/update.minisig" >/dev/null

# The bundle: bundle.json, bin/wexo-desktop and 2,000 files of 50 KiB in 40 folders.
bundle="$work/bundle"
mkdir -p "$bundle/bin"
printf '{"name":"wexo-desktop","version":"0.2.8","target":"linux-x86_64"}' >"$bundle/bundle.json"
printf '#!/bin/sh\n' >"$bundle/bin/wexo-desktop"
chmod 755 "$bundle/bin/wexo-desktop"
python3 - "$bundle" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(2000):
    folder = os.path.join(root, "share", f"part-{i % 40:02d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"file-{i:04d}"), "wb") as f:
        f.write(os.urandom(50 * 1024 + 1 if i < 1600 else 52 * 1024))
PY
tar -C "$bundle" --zstd -cf "$work/bundle.tar.zst" .
minisign -S -s "$work/key.key" -m "$work/bundle.tar.zst" -x "$work/bundle.minisig" >/dev/null
mkdir -p "$work/opt/wexo"
printf '{"name":"wexo-desktop","version":"0.2.7","target":"linux-x86_64"}' >"$work/opt/wexo/bundle.json"

python3 - "$bin" "$verify_bin" "$work" "$WEXO_UPDATE_SERVER" "$WEXO_UPDATE_CA" "${UPDATER_BENCH_RUNS:-9}" <<'PY'
import json, os, statistics, subprocess, sys, time
bin, verify_bin, work, server, ca, runs = sys.argv[1:6] + [int(sys.argv[6])]
data = os.path.join(os.environ.get("WEXO_UPDATE_SERVER_ROOT"), "update.bin")
size = os.path.getsize(data)
mib = size / (1 << 20)

def timed(args):
    start = time.perf_counter()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start

def alternate(a, b):
    timed(a), timed(b)  # warm the page cache and the server
    ta, tb = [], []
    for _ in range(runs):
        ta.append(timed(a))
        tb.append(timed(b))
    return statistics.median(ta), statistics.median(tb)

ours, tool = alternate([verify_bin, data, f"{work}/update.minisig", f"{work}/key.pub"],
                       ["minisign", "-V", "-q", "-p", f"{work}/key.pub", "-m", data, "-x", f"{work}/update.minisig"])
print(f"signature check of {mib:.0f} MiB: ours {ours:.3f} s, minisign -V {tool:.3f} s, ratio {ours / tool:.2f} (goal <= 1.00)")

# The transfers' own times (connection, TLS and body), without starting and ending the processes. Both
# trust the same certificates: the system's store and the server's CA. Ours keeps the file in memory, so
# curl is timed keeping it in memory too (a file on the tmpfs /dev/shm), and also throwing it away.
def reported(args):
    return float(subprocess.run(args, check=True, capture_output=True, text=True).stdout)

system_store = "/etc/ssl/certs/ca-certificates.crt"
both = f"{work}/both-ca.pem"
with open(both, "w") as out:
    if os.path.exists(system_store):
        out.write(open(system_store).read())
    out.write(open(ca).read())
url = f"{server}/files/update.bin"
kept = "/dev/shm/wexo-updater-bench" if os.path.isdir("/dev/shm") else None
variants = {"ours": [bin, "download", url, ca, str(size)],
            "curl -o /dev/null": ["curl", "-sS", "--fail", "--cacert", both, "-o", "/dev/null", "-w", "%{time_total}", url]}
if kept:
    variants["curl -o /dev/shm"] = ["curl", "-sS", "--fail", "--cacert", both, "-o", kept, "-w", "%{time_total}", url]
times = {name: [] for name in variants}
for round in range(runs + 1):
    for name, args in variants.items():
        if kept and os.path.exists(kept):
            os.remove(kept)
        t = reported(args)
        if round > 0:  # the first round warms the server and the page cache
            times[name].append(t)
if kept and os.path.exists(kept):
    os.remove(kept)
rate = {name: mib / statistics.median(t) for name, t in times.items()}
line = f"download of {mib:.0f} MiB: ours {rate['ours']:.0f} MiB/s"
for name in variants:
    if name != "ours":
        line += f", {name} {rate[name]:.0f} MiB/s ({100 * rate['ours'] / rate[name]:.0f}%)"
print(line + " (goal: ours >= 90% of curl keeping the file)")

steps = {}
for _ in range(max(3, runs // 3)):
    out = subprocess.run([bin, "install", f"{work}/bundle.tar.zst", f"{work}/bundle.minisig", f"{work}/key.pub",
                          f"{work}/opt/wexo", "0.2.8"], check=True, capture_output=True, text=True).stdout
    for name, seconds in json.loads(out).items():
        steps.setdefault(name, []).append(seconds)
order = ["read", "verify", "prepare", "clean", "unpack", "check", "sync", "exchange", "sync parent", "remove old"]
total = sum(statistics.median(steps[n]) for n in order if n in steps)
print(f"update_install of a {os.path.getsize(work + '/bundle.tar.zst') / (1 << 20):.0f} MiB, 2,000-file bundle, "
      f"by step (medians; the download is timed above):")
for name in order:
    if name in steps:
        print(f"  {name:12s} {1000 * statistics.median(steps[name]):8.1f} ms")
print(f"  {'total':12s} {1000 * total:8.1f} ms")
PY
