# Undo over a large record: reading a record of 100,000 changes (goal <= 300 ms, linear: about 5 times the
# 20,000-change one) and the undo's checks of all of them. Warm medians.
"$WEXO_BUILD/bench/undo_bench"
