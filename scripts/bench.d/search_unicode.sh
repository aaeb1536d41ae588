# Content search with queries beyond ASCII (accented Latin, Greek, Cyrillic) on about 4,000 files / 40 MB,
# beside `rg -j1 -i -F`, both pinned to one core: medians of alternating rounds (goal: ours/rg <= 1.0), and
# whether both found the same files.
python3 bench/search_unicode.py
