# Sourced by scripts/test-session: starts the fake launcher, which records the app badge signals
# (com.canonical.Unity.LauncherEntry Update) sent on the session bus, and tells the tests where
# (WEXO_FAKE_LAUNCHER_DIR).
export WEXO_FAKE_LAUNCHER_DIR="${WEXO_TEST_SCRATCH:-${TMPDIR:-/tmp}}/fake-launcher"
mkdir -p "$WEXO_FAKE_LAUNCHER_DIR"
/usr/bin/python3 "$root/tests/services/fake_launcher.py" "$WEXO_FAKE_LAUNCHER_DIR" &
launcher_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:io.wexo.test.LauncherListener 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 100); do
  launcher_up && break
  sleep 0.1
done
launcher_up || echo "launcher.sh: the fake launcher did not start" >&2
