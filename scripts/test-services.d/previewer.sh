# Sourced by scripts/test-session: starts the fake previewer (org.gnome.NautilusPreviewer and
# org.freedesktop.FileManager1) on the session bus and tells the tests where it records the calls and reads
# its switches (WEXO_FAKE_PREVIEWER_DIR).
export WEXO_FAKE_PREVIEWER_DIR="${WEXO_TEST_SCRATCH:-${TMPDIR:-/tmp}}/fake-previewer"
mkdir -p "$WEXO_FAKE_PREVIEWER_DIR"
/usr/bin/python3 "$root/tests/services/fake_previewer.py" "$WEXO_FAKE_PREVIEWER_DIR" &
previewer_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.FileManager1 2>/dev/null | grep -q 'boolean true'
}
for _ in $(seq 100); do
  previewer_up && break
  sleep 0.1
done
previewer_up || echo "previewer.sh: the fake previewer did not start" >&2
