# Request proofs and the connect's begin: app_session_auth and app_connect_begin latency against a real
# gnome-keyring (goal: median < 5 ms, keyring round trips included) and the raw ES256 signing rate on one
# core (goal >= 10,000/s). Runs in its own private session bus, home and keyring, so it never touches a
# real one.
bin="$WEXO_BUILD/bench/session_auth"
# shellcheck source=lib.bash
source "$(dirname "$0")/lib.bash"
in_private_keyring taskset -c 0 "$bin" --benchmark_format=json 2>/dev/null | PYTHONPATH="$(dirname "$0")" python3 -c '
from benchmarks import results
LATENCIES = {
    "BM_SessionAuthNative": "app_session_auth, native side",
    "BM_SessionAuthCommand": "app_session_auth, whole command",
    "BM_ConnectBeginNative": "app_connect_begin, native side",
    "BM_ConnectBeginCommand": "app_connect_begin, whole command",
}
for b in results():
    name = b["name"]
    latency = next((text for prefix, text in LATENCIES.items() if name.startswith(prefix)), None)
    if latency:
        print(latency + ", real keyring: median {:.3f} ms, p99 {:.3f} ms over {} calls (goal: median < 5 ms)".format(
            b["median_ms"], b["p99_ms"], b["iterations"]))
    elif name.startswith("BM_Es256Sign"):
        print("ES256 signing on one core: {:,.0f} signatures/s (goal >= 10,000/s)".format(b["signatures_per_second"]))
'
