# Sourced by scripts/test-session: starts the local HTTPS update server with its fault paths and CONNECT
# proxy (tests/services/update_server.sh) and tells the tests where it is. WEXO_UPDATE_SERVER is empty when
# it did not come up: the updater suites then fail rather than skip.
# shellcheck source=../../tests/services/update_server.sh
source "$root/tests/services/update_server.sh"
update_server_start "${WEXO_TEST_SCRATCH:-$(mktemp -d)}/update-server"
