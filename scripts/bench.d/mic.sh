#!/usr/bin/env bash
# Microphone recording against a private PulseAudio (tests/services/pulse_daemon.sh, 48 kHz pipe source)
# that the benchmark feeds in real time with synthetic speech (espeak-ng and sox): CPU per second of audio
# against parec | sox in the same runs (goal: at most 5 ms and no more than theirs), the sound event's delay
# (goal: median <= 40 ms, p95 <= 60 ms), mic_stop of a 60 s recording (goal <= 15 ms) and a prepared
# mic_start's openMs (goal <= 15 ms).
set -euo pipefail
bin="$WEXO_BUILD/bench/mic_bench"
# shellcheck source=lib.bash
source "$(dirname "$0")/lib.bash"
need_tools mic pulseaudio pactl parec sox
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/wexo-bench-mic.XXXXXX)
mkdir -p "$work"/{home,config,data}
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
bash "$root/tests/services/pulse_daemon.sh" "$work/pulse" >/dev/null 2>&1 &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; rm -rf "$work"' EXIT
export PULSE_SERVER="unix:$work/pulse/native"
for _ in $(seq 100); do
  [ -p "$work/pulse/mic.fifo" ] && pactl info >/dev/null 2>&1 && break
  sleep 0.1
done

speech=""
if command -v espeak-ng >/dev/null; then
  espeak-ng -s 170 -w "$work/speech.wav" "The committee met on Thursday afternoon to review the budget for the \
coming year. Several members asked whether the new recording feature would work on older computers, and the \
engineers explained that the audio is compressed as it arrives, one frame at a time." >/dev/null 2>&1 &&
    sox "$work/speech.wav" -r 48000 -c 1 -e floating-point -b 32 -t raw "$work/speech.raw" &&
    speech="$work/speech.raw"
fi
"$bin" "$work/pulse" ${speech:+"$speech"}
