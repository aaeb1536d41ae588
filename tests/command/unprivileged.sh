#!/usr/bin/env bash
# Runs a test program as the unprivileged user nobody when called as root (as anyone else, as they are).
# The program and the sanitizers' suppression file are copied where nobody can read them, and the run gets
# a home and a temporary folder of its own.
set -euo pipefail
program=$1
shift
if [ "$(id -u)" != 0 ]; then
  exec "$program" "$@"
fi
work=$(mktemp -d /tmp/wexo-unprivileged.XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$program" "$work/program"
mkdir -p "$work/run/home"
chown -R 65534:65534 "$work/run"
lsan="${LSAN_OPTIONS:-}"
if [[ "$lsan" =~ suppressions=([^:]+) ]]; then
  cp "${BASH_REMATCH[1]}" "$work/lsan.supp"
  lsan="${lsan//"${BASH_REMATCH[1]}"/$work/lsan.supp}"
fi
status=0
env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/run/home" TMPDIR="$work/run" \
  ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" LSAN_OPTIONS="$lsan" \
  setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \
  "$work/program" "$@" || status=$?
exit "$status"
