# Sourced by scripts/test-session: starts gnome-keyring's Secret Service on the session bus, with its login
# collection created and unlocked, and tells the tests so: WEXO_KEYRING=1 and WEXO_KEYRING_PASSWORD, or
# WEXO_KEYRING=0 when it did not come up (the keyring suite then fails rather than skips).
keyring_start() {
  local password=wexo-test-keyring
  # The daemon keeps its collections under XDG_DATA_HOME/keyrings (the test's own temporary home).
  printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1 || true
  local ready="" path
  for _ in $(seq 100); do
    path=$(gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
      --method org.freedesktop.Secret.Service.ReadAlias default 2>/dev/null | sed -n "s/.*'\(\/[^']*\)'.*/\1/p")
    if [ -n "$path" ] && [ "$path" != "/" ] &&
      gdbus call --session --dest org.freedesktop.secrets --object-path "$path" \
        --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null |
      grep -q false; then
      ready=1
      break
    fi
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    echo "keyring.sh: gnome-keyring did not answer with an unlocked default collection" >&2
    export WEXO_KEYRING=0
    return 0
  fi
  export WEXO_KEYRING=1 WEXO_KEYRING_PASSWORD="$password"
}
keyring_start
