# Sourced by the bench parts of this folder (scripts/bench runs only its *.sh files).

# need_tools PART TOOL...: ends the part, saying so, when a tool it needs is missing.
need_tools() {
  local part=$1 tool
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "$part: $tool is missing, skipped"
      exit 0
    fi
  done
}

# in_private_keyring COMMAND...: runs COMMAND in a session bus, home and gnome-keyring of its own (unlocked,
# its default collection ready), so that a bench never touches the real ones.
in_private_keyring() {
  local scratch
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
    "$@"
  ' _ "$@"
  rm -rf "$scratch"
}
