#!/usr/bin/env python3
"""Content search with queries beyond ASCII (and one ASCII query in the same text) beside ripgrep, both pinned
to one core.

Builds a tree of about 4,000 text files and 40 MB (accented Latin, Greek and Cyrillic words among English
ones, a few files holding the needles in mixed case), then for each query prints the medians of alternating
rounds of ours and `rg -j1 -i -F`, and whether both found the same files.
"""
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

EXTENSIONS = ("txt md csv json xml yaml html js py go rs c h cpp sh sql tex rst log ini").split()
WORDS = ("alpha budget client draft estimate figure garden harbor invoice journal kernel ledger meeting notes "
         "outline planning quarter review summary table update vendor window yield zone account balance "
         "contract delivery engine forecast growth history index launch market network option project "
         "question release schedule target usage version weekly").split()
ACCENTED = ("café naïve façade über straße résumé jalapeño Zürich Ελλάδα ΟΔΟΣ οδός Москва улица "
            "Ärger Öl père à déjà İstanbul").split()
# Needles in the case the file holds them, and the query that finds them.
NEEDLES = [("Größenwahn", "GRÖßENWAHN", "größenWAHN"), ("Ἀθῆναι", "ἀθῆναι"), ("Достоевский", "ДОСТОЕВСКИЙ")]
QUERIES = [("Größenwahn", "größenwahn"), ("Ἀθῆναι", "ἀθῆναι"), ("Достоевский", "достоевский"),
           ("nothing", "ζζζξξξ"), ("ASCII in text beyond it", "enwahn")]

BIN = os.environ["WEXO_BUILD"] + "/bench/file_ops"
CPU = str(os.cpu_count() - 1)
PIN = ["taskset", "-c", CPU]


def pool(rng, size):
    words = WORDS * 3 + ACCENTED
    out, line, length = [], 0, 0
    while length < size:
        word = rng.choice(words)
        out.append(word + ("\n" if line > 72 else " "))
        line = 0 if line > 72 else line + len(word) + 1
        length += len(word.encode()) + 1
    return "".join(out).encode()


def make_tree(root, files, total, seed):
    rng = random.Random(seed)
    source = pool(rng, 8 << 20)
    folders = [root] + [os.path.join(root, "d%d" % i, "e%d" % (i % 7)) for i in range(60)]
    for folder in folders:
        os.makedirs(folder, exist_ok=True)
    sizes = [rng.lognormvariate(0, 1.0) for _ in range(files)]
    scale = total / sum(sizes)
    for i, s in enumerate(sizes):
        size = max(64, min(2 * 1024 * 1024 - 64, int(s * scale)))
        start = rng.randrange(0, len(source) - size)
        # Cut at line starts so that no character is split.
        start = source.index(b"\n", start) + 1
        data = source[start:start + size]
        data = data[: data.rindex(b"\n") + 1] if b"\n" in data else data
        if i % 97 == 5:
            forms = NEEDLES[i % len(NEEDLES)]
            at = data.index(b"\n", rng.randrange(0, max(1, len(data) - 1))) + 1 if b"\n" in data else 0
            data = data[:at] + rng.choice(forms).encode() + b" " + data[at:]
        name = "%s-%d.%s" % (rng.choice(WORDS), i, EXTENSIONS[i % len(EXTENSIONS)])
        with open(os.path.join(rng.choice(folders), name), "wb") as f:
            f.write(data)


def rg(query):
    return ["rg", "-j1", "--no-ignore", "-F", "-i", "-l", query, "."]


def timed_rg(query, tree, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(PIN + rg(query), cwd=tree, stdout=subprocess.DEVNULL, check=False)
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    if not shutil.which("rg"):
        sys.exit("search_unicode: ripgrep is missing (scripts/install-deps installs it)")
    work = tempfile.mkdtemp(prefix="wexo-bench-uni.", dir=os.environ.get("WEXO_BENCH_DIR", "/tmp"))
    try:
        tree = os.path.join(work, "tree")
        make_tree(tree, files=4000, total=40 << 20, seed=3)
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs)
        print("pinned to cpu %s; tree: 4,000 files, %.1f MB" % (CPU, size / 1e6))
        for label, query in QUERIES:
            ours_times, rg_times = [], []
            for _ in range(7):
                out = subprocess.run(PIN + [BIN, "search", tree, "-", query, "3"], capture_output=True,
                                     text=True, check=True).stdout
                result = json.loads(out)
                ours_times.append(result["ms"])
                rg_times.append(timed_rg(query, tree, 3))
            ours_ms, rg_ms = statistics.median(ours_times), statistics.median(rg_times)
            listed = subprocess.run(rg(query), cwd=tree, capture_output=True, text=True).stdout.split()
            theirs = sorted(p[2:] if p.startswith("./") else p for p in listed)
            mine = sorted(p.split("/", 1)[1] for p in result["paths"])
            same = "same files" if mine == theirs else "DIFFERENT files (ours %d, rg %d)" % (len(mine), len(theirs))
            print("search, %s (%s): ours %.1f ms, rg %.1f ms: ours/rg %.2f (goal <= 1.0); %d hits, %s" % (
                label, query, ours_ms, rg_ms, ours_ms / rg_ms, len(mine), same))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
