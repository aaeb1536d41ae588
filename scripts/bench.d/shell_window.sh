# Window figures under Xvfb, the shell beside a bare WebKitGTK program (bench/peer) timed the same way:
# cold start (median of 9 fresh processes of each, run in turn, from the process's start and from its exec),
# page round trips, raw reply rate, idle memory (RSS and PSS of the UI process, and of it together with
# WebKit's processes). Everything runs on the same four cores.
bin="$WEXO_BUILD/bench/shell_window"
peer="$WEXO_BUILD/bench/bare_webkit"
run() {
  if [ -n "${DISPLAY:-}" ]; then taskset -c 4-7 "$@"; else xvfb-run -a -s "-screen 0 1600x1000x24" taskset -c 4-7 "$@"; fi
}
field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
home=$(mktemp -d)
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data

# The programs compared: the shell, the bare program with the shell's page and bridge script, and the bare
# program with one inline page and a script message handler (how a bare web-view library calls).
names=(shell bare_same_page bare_inline_message)
commands=("$bin startup-only" "$peer startup-only" "$peer startup-only --page inline --transport message")
declare -A starts execs rss pss
for _ in $(seq 9); do
  for i in "${!names[@]}"; do
    line=$(run ${commands[$i]})
    starts[${names[$i]}]+=" $(field startup_ms <<<"$line")"
    execs[${names[$i]}]+=" $(field exec_ms <<<"$line")"
    rss[${names[$i]}]+=" $(field idle_rss_mib <<<"$line")"
    pss[${names[$i]}]+=" $(field idle_pss_mib <<<"$line")"
  done
done
for name in "${names[@]}"; do
  printf '%s: cold start from exec, ms (9 runs):%s\n' "$name" "${execs[$name]}"
  # shellcheck disable=SC2086
  printf '%s: median %s ms; idle UI process RSS %s MiB, PSS %s MiB (medians)\n' "$name" \
    "$(median ${execs[$name]})" "$(median ${rss[$name]})" "$(median ${pss[$name]})"
done
# shellcheck disable=SC2086
printf 'shell: cold start from its own start (as earlier figures): median %s ms (goal <= 450)\n' \
  "$(median ${starts[shell]})"
echo "round trips, raw reply, idle memory (goals: median <= 1 ms, p99 <= 3 ms, >= 150 MiB/s, <= 120 MiB):"
for i in 1 2 3; do
  echo "shell: $(run "$bin")"
  echo "bare_same_page: $(run "$peer" full)"
  echo "bare_inline_message: $(run "$peer" full --page inline --transport message)"
done
rm -rf "$home"
