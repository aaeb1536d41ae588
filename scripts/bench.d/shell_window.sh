# Window figures under Xvfb: cold start (median of 9 fresh processes, from the process's start and from its
# exec), page round trips, raw reply rate, idle memory (RSS and PSS of the UI process, and of it together
# with WebKit's processes).
bin="$WEXO_BUILD/bench/shell_window"
run() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1600x1000x24" "$@"; fi
}
field() { sed -n "s/.*\"$1\":\([0-9.]*\).*/\1/p"; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
home=$(mktemp -d)
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
starts=() execs=() pss=() rss=()
for _ in $(seq 9); do
  line=$(run "$bin" startup-only)
  starts+=("$(field startup_ms <<<"$line")")
  execs+=("$(field exec_ms <<<"$line")")
  rss+=("$(field idle_rss_mib <<<"$line")")
  pss+=("$(field idle_pss_mib <<<"$line")")
done
printf 'cold start to page loaded, ms (9 runs): %s\n' "${starts[*]}"
printf 'median: %s ms (goal <= 450); from exec: %s ms\n' "$(median "${starts[@]}")" "$(median "${execs[@]}")"
printf 'idle UI process: RSS %s MiB, PSS %s MiB (medians)\n' "$(median "${rss[@]}")" "$(median "${pss[@]}")"
echo "round trips, raw reply, idle memory (goals: median <= 1 ms, p99 <= 3 ms, >= 150 MiB/s, <= 120 MiB):"
run "$bin"
rm -rf "$home"
