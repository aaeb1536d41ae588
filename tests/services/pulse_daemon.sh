#!/usr/bin/env bash
# Runs a private PulseAudio in the foreground, for the microphone tests and benchmarks, with everything in
# <folder>: the socket <folder>/native (PULSE_SERVER=unix:<folder>/native), a null sink "wexo_speaker", and
# as default source the pipe source "wexo_mic", 32-bit float mono at <rate> (default 48000, not 16 kHz, so
# the capture converts), reading the FIFO <folder>/mic.fifo that it creates. Whatever is written to the FIFO
# reaches the source's streams at once, unpaced; while nobody writes, no data flows.
#   usage: pulse_daemon.sh <folder> [rate]
set -euo pipefail
dir=$1
rate=${2:-48000}
mkdir -p "$dir/home"
cat >"$dir/default.pa" <<PA
.fail
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=wexo_speaker
load-module module-pipe-source source_name=wexo_mic file=$dir/mic.fifo format=float32le rate=$rate channels=1
set-default-source wexo_mic
PA
# The daemon keeps its state under HOME and XDG_RUNTIME_DIR: both inside the folder.
export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/home" XDG_CONFIG_HOME="$dir/home/config"
# Off every bus: a daemon on the session bus (or on one autolaunched through the X display) takes a bus name
# that a second daemon of the same session then cannot.
unset PULSE_SERVER DISPLAY
export DBUS_SESSION_BUS_ADDRESS=disabled:
exec pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --realtime=no --high-priority=no \
  --log-target="file:$dir/log" -F "$dir/default.pa"
