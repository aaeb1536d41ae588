#!/usr/bin/env bash
# Runs a window-test program as the unprivileged user nobody when called as root, so that the user's process
# limit holds (root is not held to it), on the same display. As anyone else it runs as they are.
set -euo pipefail
program=$1
shift
if [ "$(id -u)" != 0 ]; then
  exec "$program" "$@"
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "no display: run through scripts/test" >&2
  exec "$program" "$@"
fi
work=$(mktemp -d /tmp/wexo-low-limit.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$program" "$work/program"
mkdir -p "$work/run/home" "$work/run/scratch"
chown -R 65534:65534 "$work/run"
lsan="${LSAN_OPTIONS:-}"
if [[ "$lsan" =~ suppressions=([^:]+) ]]; then
  cp "${BASH_REMATCH[1]}" "$work/lsan.supp"
  lsan="${lsan//"${BASH_REMATCH[1]}"/$work/lsan.supp}"
fi
status=0
env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/run/home" TMPDIR="$work/run" DISPLAY="$DISPLAY" \
  WEXO_TEST_SCRATCH="$work/run/scratch" NO_AT_BRIDGE=1 \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" LSAN_OPTIONS="$lsan" \
  setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \
  "$work/program" "$@" || status=$?
exit "$status"
