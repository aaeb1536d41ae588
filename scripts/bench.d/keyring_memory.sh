# Resident memory of the keyring-reading commands: 6,000 calls of each against a real gnome-keyring (goal:
# growth within 2 MB). Runs in its own private session bus, home and keyring, so it never touches a real one.
bin="$WEXO_BUILD/bench/keyring_memory"
# shellcheck source=lib.bash
source "$(dirname "$0")/lib.bash"
in_private_keyring "$bin"
