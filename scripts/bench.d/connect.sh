# Return links: from starting a second wexo-desktop process with a link to the event in the running app's
# page (goal: median <= 150 ms), beside the same org.freedesktop.Application.Open sent with gdbus call (the
# floor). The running app is tests/connect/connect_app (the real start-up with a test object on the bus), in
# a private session bus, home, keyring and Xvfb.
app="$WEXO_BUILD/tests/connect/connect_app"
second="$WEXO_BUILD/src/wexo-desktop"
scratch=$(mktemp -d /tmp/wexo-bench-connect.XXXXXX)
mkdir -p "$scratch"/{home,data,config,runtime}
chmod 700 "$scratch/runtime"
HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
XDG_RUNTIME_DIR="$scratch/runtime" GDK_BACKEND=x11 NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1 \
WEBKIT_DISABLE_COMPOSITING_MODE=1 dbus-run-session -- bash -c '
  printf bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  display_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$display_file")"
  "$1" >/dev/null 2>&1 &
  /usr/bin/python3 - "$2" <<"PY"
import base64, hashlib, json, statistics, subprocess, sys, time
from gi.repository import Gio, GLib

second = sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

def ev(body):
    reply = bus.call_sync("io.wexo.mac", "/io/wexo/test", "io.wexo.test.Page", "Eval", GLib.Variant("(s)", (body,)),
                          GLib.VariantType("(s)"), Gio.DBusCallFlags.NO_AUTO_START, 20000, None)
    return json.loads(reply.unpack()[0])

deadline = time.time() + 60
while True:
    try:
        if ev("return document.readyState === \"complete\" && !!window.__ipc;"):
            break
    except GLib.Error:
        pass
    if time.time() > deadline:
        print("the app did not start"); sys.exit(0)
    time.sleep(0.05)
ev("window.at = 0; await window.__ipc.listen(\"app-connect:returned\", () => { window.at = Date.now(); }); return 1;")

def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

def link():
    challenge = ev("return (await window.__ipc.invoke(\"app_connect_begin\")).codeChallenge;")
    tag = b64url(hashlib.sha256(("wexo-app-connect-tag-v1:" + challenge).encode()).digest())[:22]
    ev("window.at = 0; return 1;")
    return "io.wexo.app:/app/return#code=" + "C" * 43 + "&tag=" + tag

def until_event(start):
    while True:
        at = ev("return window.at;")
        if at:
            ev("await window.__ipc.invoke(\"app_connect_take\"); return 1;")
            return at - start
        time.sleep(0.002)

def measure(send, runs):
    times = []
    for _ in range(runs):
        address = link()
        start = time.time() * 1000
        if send(address) != 0:
            print("the hand-over failed"); return None
        times.append(until_event(start))
    return sorted(times)

second_process = lambda a: subprocess.run([second, a], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
gdbus = lambda a: subprocess.run(["gdbus", "call", "--session", "--dest", "io.wexo.mac", "--object-path", "/io/wexo/mac",
                                  "--method", "org.freedesktop.Application.Open", "[\"%s\"]" % a, "{}"],
                                 stdout=subprocess.DEVNULL).returncode
for name, send, goal in (("second wexo-desktop process", second_process, " (goal <= 150 ms)"),
                         ("gdbus call of Open (the floor)", gdbus, "")):
    t = measure(send, 21)
    if t:
        print("link to page event, {}: median {:.0f} ms, min {:.0f}, max {:.0f} over {} runs{}".format(
            name, statistics.median(t), t[0], t[-1], len(t), goal))
PY
  kill $(jobs -p) 2>/dev/null
' _ "$app" "$second" 2>/dev/null
rm -rf "$scratch"
