#!/usr/bin/env bash
# The recording's FLAC encoder against `flac -0 --no-md5-sum` on the same 305 s of synthetic speech
# (16 kHz mono 16-bit, made with espeak-ng and sox), both on one core, runs alternating; prints the median
# times, their ratio (goal: at most 1.0), both sizes (goal: ours at most 2% larger) and times real time.
# FLAC_BENCH_RUNS sets the number of runs of each (default 21).
set -euo pipefail

encoder="$WEXO_BUILD/bench/flac_encode"
for tool in espeak-ng sox flac taskset; do
  if ! command -v "$tool" >/dev/null; then
    echo "flac: $tool is missing, skipped"
    exit 0
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/text.txt" <<'TEXT'
The committee met on Thursday afternoon to review the budget for the coming year. Several members asked
whether the new recording feature would work on older computers, and the engineers explained that the audio
is compressed as it arrives, one frame at a time, so that stopping a recording hands back the finished file at
once. Numbers were read aloud: four thousand and ninety six samples per frame, sixteen thousand samples per
second, three hundred and five seconds at most. After a short pause somebody laughed, and the meeting moved
on. The weather report promised rain in the north and sunshine along the coast, with strong winds over the
hills by the evening. In the kitchen, the kettle whistled while the radio played an old song about trains,
rivers and long journeys home. She asked him to bring the documents before lunch, because every page had to
be checked twice, signed, and sent to the office in the city before the end of the week.
TEXT
for speed in 150 170 190 210; do
  espeak-ng -s "$speed" -f "$work/text.txt" -w "$work/speech-$speed.wav"
done
sox "$work"/speech-*.wav -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/speech.raw" repeat 3 trim 0 305
input="$work/speech.raw"
seconds=305

cpu=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | tail -n 1 | sed 's/.*-//')
runs=${FLAC_BENCH_RUNS:-21}

elapsed_ms() {  # runs the command, prints its wall time in milliseconds
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  echo "$start $end" | awk '{ printf "%.3f\n", ($2 - $1) * 1000 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours=()
theirs=()
for ((i = 0; i < runs; i++)); do
  ours+=("$(elapsed_ms taskset -c "$cpu" "$encoder" "$input" "$work/ours.flac")")
  theirs+=("$(elapsed_ms taskset -c "$cpu" flac -0 --no-md5-sum -s -f --force-raw-format --endian=little \
    --sign=signed --channels=1 --bps=16 --sample-rate=16000 -o "$work/flac0.flac" "$input")")
done

# Our stream must decode to the input exactly.
flac -d -s -f --force-raw-format --endian=little --sign=signed -o "$work/decoded.raw" "$work/ours.flac" 2>/dev/null
cmp -s "$work/decoded.raw" "$input" || { echo "flac: our stream does not decode to the input"; exit 1; }

ours_ms=$(printf '%s\n' "${ours[@]}" | median)
theirs_ms=$(printf '%s\n' "${theirs[@]}" | median)
ours_size=$(stat -c %s "$work/ours.flac")
theirs_size=$(stat -c %s "$work/flac0.flac")
awk -v o="$ours_ms" -v t="$theirs_ms" -v os="$ours_size" -v ts="$theirs_size" -v s="$seconds" -v r="$runs" -v c="$cpu" '
BEGIN {
  printf "input: %d s of speech, 16 kHz mono 16-bit; %d runs each on cpu %s, medians\n", s, r, c
  printf "time: ours %.1f ms, flac -0 %.1f ms, ratio ours/flac %.3f (goal <= 1.0)\n", o, t, o / t
  printf "size: ours %d bytes, flac -0 %d bytes, ours %+.2f%% (goal <= +2%%)\n", os, ts, (os / ts - 1) * 100
  printf "speed: ours %.0fx real time, flac -0 %.0fx real time\n", s * 1000 / o, s * 1000 / t
}'
