# Peak memory of the UI process around one 256 MiB call body (bench/call_bodies.cpp), each case in a fresh
# process under Xvfb: a fetch around the page bridge (refused unread), raw bytes over the command's limit
# (never read) and a body a command takes (read into one buffer of its length). What the rise holds beyond
# that buffer is the engine's own copies of the body, made before the shell is asked.
bin="$WEXO_BUILD/bench/call_bodies"
run() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1600x1000x24" "$@"; fi
}
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
home=$(mktemp -d)
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data
for which in refused over_limit admitted; do
  for _ in 1 2 3; do run "$bin" "$which" 256; done
done
rm -rf "$home"
