# Sourced by scripts/test-session: starts the fake launcher, which records the app badge signals
# (com.canonical.Unity.LauncherEntry Update) sent on the session bus, and tells the tests where
# (WEXO_FAKE_LAUNCHER_DIR).
# shellcheck source=../../tests/services/bus_service.sh
source "$root/tests/services/bus_service.sh"
export WEXO_FAKE_LAUNCHER_DIR="${WEXO_TEST_SCRATCH:-${TMPDIR:-/tmp}}/fake-launcher"
start_fake_service fake_launcher.py "$WEXO_FAKE_LAUNCHER_DIR" io.wexo.test.LauncherListener ||
  echo "launcher.sh: the fake launcher did not start" >&2
