# Sourced by scripts/test-session: starts the fake file-chooser portal on the session bus and tells the
# tests where it reads its answer and records the calls (WEXO_FAKE_PORTAL_DIR).
export WEXO_FAKE_PORTAL_DIR="${WEXO_TEST_SCRATCH:-${TMPDIR:-/tmp}}/fake-portal"
mkdir -p "$WEXO_FAKE_PORTAL_DIR"
/usr/bin/python3 "$root/tests/services/fake_portal.py" "$WEXO_FAKE_PORTAL_DIR" &
portal_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.portal.Desktop 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 100); do
  portal_up && break
  sleep 0.1
done
portal_up || echo "portal.sh: the fake file-chooser portal did not start" >&2
