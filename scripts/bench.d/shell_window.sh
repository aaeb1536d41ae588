# Window figures under Xvfb: cold start (median of 9 fresh processes), page round trips, raw reply rate,
# idle memory of the UI process.
bin="$WEXO_BUILD/bench/shell_window"
run() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1600x1000x24" "$@"; fi
}
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
home=$(mktemp -d)
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
starts=()
for _ in $(seq 9); do
  starts+=("$(run "$bin" startup-only | sed -n 's/.*"startup_ms":\([0-9.]*\).*/\1/p')")
done
printf 'cold start to page loaded, ms (9 runs): %s\n' "${starts[*]}"
printf 'median: %s ms (goal <= 450)\n' "$(printf '%s\n' "${starts[@]}" | sort -n | sed -n 5p)"
echo "round trips, raw reply, idle memory (goals: median <= 1 ms, p99 <= 3 ms, >= 150 MiB/s, <= 120 MiB):"
run "$bin"
rm -rf "$home"
