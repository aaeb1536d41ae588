# Sourced by scripts/test-session: starts the fake previewer (org.gnome.NautilusPreviewer and
# org.freedesktop.FileManager1) on the session bus and tells the tests where it records the calls and reads
# its switches (WEXO_FAKE_PREVIEWER_DIR).
# shellcheck source=../../tests/services/bus_service.sh
source "$root/tests/services/bus_service.sh"
export WEXO_FAKE_PREVIEWER_DIR="${WEXO_TEST_SCRATCH:-${TMPDIR:-/tmp}}/fake-previewer"
start_fake_service fake_previewer.py "$WEXO_FAKE_PREVIEWER_DIR" org.freedesktop.FileManager1 ||
  echo "previewer.sh: the fake previewer did not start" >&2
