# Sourced by scripts/test-session: starts the fake notification server on the session bus and tells the
# tests where it records the calls (WEXO_FAKE_NOTIFICATIONS_DIR).
export WEXO_FAKE_NOTIFICATIONS_DIR="${WEXO_TEST_SCRATCH:-${TMPDIR:-/tmp}}/fake-notifications"
mkdir -p "$WEXO_FAKE_NOTIFICATIONS_DIR"
/usr/bin/python3 "$root/tests/services/fake_notifications.py" "$WEXO_FAKE_NOTIFICATIONS_DIR" &
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true'; then
    break
  fi
  sleep 0.1
done
dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Notifications 2>/dev/null | grep -q 'boolean true' ||
  echo "notifications.sh: the fake notification server did not start" >&2
