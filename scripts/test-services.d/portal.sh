# Sourced by scripts/test-session: starts the fake file-chooser portal on the session bus and tells the
# tests where it reads its answer and records the calls (WEXO_FAKE_PORTAL_DIR).
# shellcheck source=../../tests/services/bus_service.sh
source "$root/tests/services/bus_service.sh"
export WEXO_FAKE_PORTAL_DIR="${WEXO_TEST_SCRATCH:-${TMPDIR:-/tmp}}/fake-portal"
start_fake_service fake_portal.py "$WEXO_FAKE_PORTAL_DIR" org.freedesktop.portal.Desktop ||
  echo "portal.sh: the fake file-chooser portal did not start" >&2
