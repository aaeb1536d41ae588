# Sourced by scripts/test-session: starts a private PulseAudio (tests/services/pulse_daemon.sh) in the scratch
# runtime folder, with a default source fed through a FIFO, and points the tests at it: PULSE_SERVER,
# WEXO_PULSE=1 and WEXO_PULSE_DIR (its folder, holding mic.fifo), or WEXO_PULSE=0 when it did not come up
# (the microphone suites then fail).
pulse_start() {
  local dir="${XDG_RUNTIME_DIR:-${WEXO_TEST_SCRATCH:-/tmp}}/wexo-pulse" server
  server="unix:$dir/native"
  bash "$root/tests/services/pulse_daemon.sh" "$dir" &
  for _ in $(seq 100); do
    [ -p "$dir/mic.fifo" ] && PULSE_SERVER="$server" pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if [ -p "$dir/mic.fifo" ] && PULSE_SERVER="$server" pactl info 2>/dev/null | grep -q '^Default Source: wexo_mic$'; then
    export WEXO_PULSE=1 WEXO_PULSE_DIR="$dir" PULSE_SERVER="$server"
  else
    echo "pulse.sh: the private PulseAudio did not come up (see $dir/log)" >&2
    export WEXO_PULSE=0
  fi
}
pulse_start
