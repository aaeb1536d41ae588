#!/usr/bin/env bash
# The recording's FLAC encoder against `flac -0 --no-md5-sum` on the same 305 s of synthetic speech
# (16 kHz mono 16-bit, made with espeak-ng and sox), both on one core, runs alternating; prints the median
# CPU and wall times, their ratios (goal: at most 1.0), both sizes (goal: ours at most 2% larger) and times
# real time. FLAC_BENCH_RUNS sets the number of runs of each (default 21).
set -euo pipefail

encoder="$WEXO_BUILD/bench/flac_encode"
# shellcheck source=lib.bash
source "$(dirname "$0")/lib.bash"
need_tools flac espeak-ng sox flac taskset python3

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
sox -R "$work"/speech-*.wav -r 16000 -c 1 -b 16 -e signed-integer -t raw "$work/speech.raw" repeat 3 trim 0 305
input="$work/speech.raw"
seconds=305

cpu=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | tail -n 1 | sed 's/.*-//')
runs=${FLAC_BENCH_RUNS:-21}

# Alternating runs, each process on the same single core; per run the wall time and the CPU time (user and
# system) that the kernel accounted to it. The CPU time is the figure compared: it does not count time the
# process spent waiting for a core that other work on the machine held.
python3 - "$runs" "$cpu" "$encoder" "$input" "$work" >"$work/times.txt" <<'PY'
import os, statistics, subprocess, sys, time
runs, cpu, encoder, source, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
commands = {
    "ours": [encoder, source, work + "/ours.flac"],
    "flac": ["flac", "-0", "--no-md5-sum", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
             "--channels=1", "--bps=16", "--sample-rate=16000", "-o", work + "/flac0.flac", source],
}
times = {name: ([], []) for name in commands}
for _ in range(runs):
    for name, command in commands.items():
        start = time.perf_counter()
        child = subprocess.Popen(["taskset", "-c", cpu] + command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        if status != 0:
            sys.exit(name + " failed")
        times[name][0].append(wall * 1000)
        times[name][1].append((usage.ru_utime + usage.ru_stime) * 1000)
for name, (wall, cpu_time) in times.items():
    print(name, statistics.median(wall), statistics.median(cpu_time))
PY

# Our stream must decode to the input exactly.
flac -d -s -f --force-raw-format --endian=little --sign=signed -o "$work/decoded.raw" "$work/ours.flac" 2>/dev/null
cmp -s "$work/decoded.raw" "$input" || { echo "flac: our stream does not decode to the input"; exit 1; }

read -r _ ours_wall ours_cpu < <(grep '^ours ' "$work/times.txt")
read -r _ flac_wall flac_cpu < <(grep '^flac ' "$work/times.txt")
ours_size=$(stat -c %s "$work/ours.flac")
flac_size=$(stat -c %s "$work/flac0.flac")
awk -v ow="$ours_wall" -v oc="$ours_cpu" -v fw="$flac_wall" -v fc="$flac_cpu" -v os="$ours_size" \
  -v fs="$flac_size" -v s="$seconds" -v r="$runs" -v c="$cpu" '
BEGIN {
  printf "input: %d s of speech, 16 kHz mono 16-bit; %d alternating runs each on cpu %s, medians\n", s, r, c
  printf "cpu time: ours %.1f ms, flac -0 %.1f ms, ratio ours/flac %.3f (goal <= 1.0)\n", oc, fc, oc / fc
  printf "wall time: ours %.1f ms, flac -0 %.1f ms, ratio ours/flac %.3f\n", ow, fw, ow / fw
  printf "size: ours %d bytes, flac -0 %d bytes, ours %+.2f%% (goal <= +2%%)\n", os, fs, (os / fs - 1) * 100
  printf "speed: ours %.0fx real time, flac -0 %.0fx real time (cpu time)\n", s * 1000 / oc, s * 1000 / fc
}'
