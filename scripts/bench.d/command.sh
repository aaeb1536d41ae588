# Sandboxed commands: local_command "true" in process (goal <= 35 ms, at most 10 ms above a bare bwrap run
# of the same policy, the system-call filter included; a bare fork/exec of sh beside); an undo copy of
# 20,000 files / 1 GiB against cp -a on the temporary folder's volume and cp -a --reflink=always on an XFS
# image (goal <= 1.0 times), and comparing that unchanged tree (goal <= 100 ms). Warm medians.
"$WEXO_BUILD/bench/command_bench"
