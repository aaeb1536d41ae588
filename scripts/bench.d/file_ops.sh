# File operations in shared folders beside ripgrep, cp and ls, each pinned to one core: search (goal: ours/rg
# <= 1.0, and a capped answer within 150 ms on 100,000 files / 1 GiB), trash and restore of a 20,000-file
# folder (<= 5 ms each), write of 5 MiB with replace (<= 1.2 x cp + sync), list of 10,000 entries (<= ls -l).
python3 bench/file_ops.py
