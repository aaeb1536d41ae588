# A flood of calls in the real window (Xvfb): 2,000 slow calls (50 ms of blocking work each) and 20,000
# quick ones at once: wall time and the process's threads before, at the peak and 15 s after; beside it the
# wall time of ordinary loads (20 slow calls, 200 quick ones), which the pools' bounds must not slow.
bin="$WEXO_BUILD/bench/flood_bench"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
home=$(mktemp -d)
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
for _ in 1 2 3; do
  if [ -n "${DISPLAY:-}" ]; then "$bin"; else xvfb-run -a -s "-screen 0 1600x1000x24" "$bin"; fi
done
rm -rf "$home"
