# Request proofs and the connect's begin: app_session_auth and app_connect_begin latency against a real
# gnome-keyring (goal: median < 5 ms, keyring round trips included) and the raw ES256 signing rate on one
# core (goal >= 10,000/s). Runs in its own private session bus, home and keyring, so it never touches a
# real one.
bin="$WEXO_BUILD/bench/session_auth"
scratch=$(mktemp -d /tmp/wexo-bench-session.XXXXXX)
mkdir -p "$scratch"/{home,data,config,runtime}
chmod 700 "$scratch/runtime"
HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
XDG_RUNTIME_DIR="$scratch/runtime" dbus-run-session -- bash -c '
  printf bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  for _ in $(seq 100); do
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection && break
    sleep 0.1
  done
  taskset -c 0 "$1" --benchmark_format=json 2>/dev/null
' _ "$bin" 2>/dev/null | python3 -c '
import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    name = b["name"]
    if b.get("error_occurred"):
        print(name + ": " + b.get("error_message", "failed"))
    elif name.startswith("BM_SessionAuthNative"):
        print("app_session_auth, native side, real keyring: median {:.3f} ms, p99 {:.3f} ms over {} calls (goal: median < 5 ms)".format(
            b["median_ms"], b["p99_ms"], b["iterations"]))
    elif name.startswith("BM_SessionAuthCommand"):
        print("app_session_auth, whole command, real keyring: median {:.3f} ms, p99 {:.3f} ms over {} calls (goal: median < 5 ms)".format(
            b["median_ms"], b["p99_ms"], b["iterations"]))
    elif name.startswith("BM_ConnectBeginNative"):
        print("app_connect_begin, native side, real keyring: median {:.3f} ms, p99 {:.3f} ms over {} calls (goal: median < 5 ms)".format(
            b["median_ms"], b["p99_ms"], b["iterations"]))
    elif name.startswith("BM_ConnectBeginCommand"):
        print("app_connect_begin, whole command, real keyring: median {:.3f} ms, p99 {:.3f} ms over {} calls (goal: median < 5 ms)".format(
            b["median_ms"], b["p99_ms"], b["iterations"]))
    elif name.startswith("BM_Es256Sign"):
        print("ES256 signing on one core: {:,.0f} signatures/s (goal >= 10,000/s)".format(b["signatures_per_second"]))
'
rm -rf "$scratch"
