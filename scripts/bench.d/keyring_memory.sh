# Resident memory of the keyring-reading commands: 6,000 calls of each against a real gnome-keyring (goal:
# growth within 2 MB). Runs in its own private session bus, home and keyring, so it never touches a real one.
bin="$WEXO_BUILD/bench/keyring_memory"
scratch=$(mktemp -d /tmp/wexo-bench-keyring.XXXXXX)
mkdir -p "$scratch"/{home,data,config,runtime}
chmod 700 "$scratch/runtime"
HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" \
XDG_RUNTIME_DIR="$scratch/runtime" dbus-run-session -- bash -c '
  printf bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  for _ in $(seq 100); do
    gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | grep -q collection && break
    sleep 0.1
  done
  "$1"
' _ "$bin"
rm -rf "$scratch"
