# Sourced by scripts/test-session: starts the fake notification server on the session bus and tells the
# tests where it records the calls (WEXO_FAKE_NOTIFICATIONS_DIR).
# shellcheck source=../../tests/services/bus_service.sh
source "$root/tests/services/bus_service.sh"
export WEXO_FAKE_NOTIFICATIONS_DIR="${WEXO_TEST_SCRATCH:-${TMPDIR:-/tmp}}/fake-notifications"
start_fake_service fake_notifications.py "$WEXO_FAKE_NOTIFICATIONS_DIR" org.freedesktop.Notifications ||
  echo "notifications.sh: the fake notification server did not start" >&2
