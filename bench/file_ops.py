#!/usr/bin/env python3
"""File operations in a shared folder beside the tools people compare them with, both pinned to one core.

Builds the folders in a temporary folder on the disk the tests use, then prints warm medians:
- search of a 19,000-entry tree (12,000 text files of the 37 kinds, 60 MiB, 9 levels, hidden entries,
  node_modules, binary files) against ripgrep: a content query that matches nothing, one that matches about
  1% of the files, and a name query;
- search of a 100,000-file, 1 GiB tree, which stops at its limits;
- trash and restore of a 20,000-file folder against `cp -a` of it;
- write of 5 MiB with "replace" against `cp --reflink=auto` of the file and `sync` of the copy;
- list of a 10,000-entry folder against `ls -l`.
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

EXTENSIONS = ("txt text md markdown csv tsv json jsonl xml yaml yml toml ini log html htm css js ts tsx jsx py rb "
              "go rs java c h cpp swift sh sql tex rst eml ics vcf").split()
WORDS = ("alpha budget client draft estimate figure garden harbor invoice journal kernel ledger meeting notes "
         "outline planning quarter review summary table update vendor window yield zone account balance "
         "contract delivery engine forecast growth history index launch market network option project "
         "question release schedule target usage version weekly").split()
ACCENTED = "café naïve façade über straße Ελλάδα ΟΔΟΣ résumé jalapeño Zürich".split()
NEEDLE = "NeedleWork"
NOTHING = "zqxjvkwpf"

BIN = os.environ["WEXO_BUILD"] + "/bench/file_ops"
CPU = str(os.cpu_count() - 1)
PIN = ["taskset", "-c", CPU]


def pool(rng, size, accented=False):
    """Lines of words, `size` bytes or a little more."""
    words = WORDS + (ACCENTED if accented else [])
    out, line, length = [], 0, 0
    while length < size:
        word = rng.choice(words)
        out.append(word + ("\n" if line > 72 else " "))
        line = 0 if line > 72 else line + len(word) + 1
        length += len(word) + 1
    return "".join(out).encode()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def text_sizes(rng, count, total):
    sizes = [rng.lognormvariate(0, 1.2) for _ in range(count)]
    scale = total / sum(sizes)
    return [max(64, min(2 * 1024 * 1024, int(s * scale))) for s in sizes]


def make_folders(rng, root, count, depth):
    folders = [(root, 0)]
    while len(folders) < count:
        parent, level = rng.choice(folders[: max(1, len(folders))])
        if level >= depth:
            continue
        folders.append((os.path.join(parent, "%s-%d" % (rng.choice(WORDS), len(folders))), level + 1))
    # One chain reaches the full depth.
    chain = root
    for level in range(1, depth + 1):
        chain = os.path.join(chain, "level-%d" % level)
        folders.append((chain, level))
    for folder, _ in folders:
        os.makedirs(folder, exist_ok=True)
    return [f for f, _ in folders]


def make_tree(root, files, total, folders, binaries, seed):
    """Text files of the 37 kinds in `folders` folders 9 levels deep, binary files, hidden entries and
    node_modules. About 1% of the text files hold NEEDLE in their content, and about 1% have "report" in
    their names."""
    rng = random.Random(seed)
    plain, accented = pool(rng, 4 << 20), pool(rng, 3 << 20, accented=True)
    places = make_folders(rng, root, folders, 9)
    for i, size in enumerate(text_sizes(rng, files, total)):
        source = accented if i % 20 == 0 else plain
        start = rng.randrange(0, len(source) - size)
        data = source[start:start + size]
        if i % 100 == 7:
            at = rng.randrange(0, len(data))
            data = data[:at] + NEEDLE.encode() + data[at:]
        name = "Quarterly-Report-%d" % i if i % 100 == 13 else "%s-%d" % (rng.choice(WORDS), i)
        write(os.path.join(rng.choice(places), "%s.%s" % (name, EXTENSIONS[i % len(EXTENSIONS)])), data)
    for i in range(binaries):
        write(os.path.join(rng.choice(places), "blob-%d.%s" % (i, rng.choice(["png", "bin", "pdf", "zip"]))),
              rng.randbytes(rng.randrange(256, 4096)))
    for i in range(0, len(places), 10):
        write(os.path.join(places[i], ".git", "objects", "pack-%d" % i), b"x" * 100)
        write(os.path.join(places[i], ".DS_Store"), b"\0" * 64)
    for i in range(3):
        modules = os.path.join(places[i * 7], "node_modules")
        for j in range(400):
            write(os.path.join(modules, "dep-%d" % j, "index.js"), plain[:2000])


def entries_examined(root):
    """What our search examines: every entry of every folder it reads."""
    count, stack = 0, [(root, 0)]
    while stack:
        folder, depth = stack.pop()
        for entry in os.scandir(folder):
            count += 1
            if entry.name.startswith(".") or entry.is_symlink():
                continue
            if entry.is_dir() and depth < 11 and entry.name != "node_modules":
                stack.append((entry.path, depth + 1))
    return count


def timed(command, runs, cwd=None, between=None):
    times = []
    for i in range(runs + 1):
        start = time.perf_counter()
        subprocess.run(PIN + command, cwd=cwd, stdout=subprocess.DEVNULL, check=False)
        if i:
            times.append((time.perf_counter() - start) * 1000)
        if between:
            between()
    return statistics.median(times)


def ours(*args):
    out = subprocess.run(PIN + [BIN, *map(str, args)], capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def rg_content(query):
    command = ["rg", "-j1", "--no-ignore", "-F", "-i", "-l", "--max-filesize", "2M", "--max-depth", "12"]
    for ext in EXTENSIONS:
        command += ["-g", "*." + ext]
    return command + ["-g", "!node_modules", query, "."]


def search_figures(work):
    tree = os.path.join(work, "tree")
    make_tree(tree, files=12000, total=60 << 20, folders=900, binaries=5600, seed=1)
    print("tree: %d entries examined, %.1f MiB of text" % (
        entries_examined(tree),
        sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(tree) for f in fs
            if f.rsplit(".", 1)[-1] in EXTENSIONS and "node_modules" not in d and "/." not in d) / (1 << 20)))
    cases = [
        ("content matching nothing", ("-", NOTHING), rg_content(NOTHING)),
        ("content matching ~1% of files", ("-", NEEDLE.lower()), rg_content(NEEDLE.lower())),
        ("name", ("report", "-"), ["rg", "--files", "--no-ignore", "--iglob", "*report*", "."]),
    ]
    for label, (name, content), rg in cases:
        # Rounds alternate between the two, so that both meet the same load of the machine.
        ours_times, rg_times = [], []
        for _ in range(9):
            ours_result = ours("search", tree, name, content, 3)
            ours_times.append(ours_result["ms"])
            rg_times.append(timed(rg, 3, cwd=tree))
        ours_ms, rg_ms = statistics.median(ours_times), statistics.median(rg_times)
        found = subprocess.run(rg, cwd=tree, capture_output=True, text=True).stdout.count("\n")
        print("search, %s: ours %.1f ms (%d hits%s), rg %.1f ms (%d files): ours/rg %.2f (goal <= 1.0)" % (
            label, ours_ms, ours_result["hits"], ", capped" if ours_result["capped"] else "", rg_ms,
            found, ours_ms / rg_ms))
    shutil.rmtree(tree)

    big = os.path.join(work, "big")
    make_tree(big, files=100000, total=1 << 30, folders=3000, binaries=0, seed=2)
    result = ours("search", big, "-", NOTHING, 7)
    rg_ms = timed(rg_content(NOTHING), 3, cwd=big)
    print("search of 100,000 files / 1 GiB: ours %.1f ms%s (goal <= 150 ms), rg %.1f ms" % (
        result["ms"], ", capped" if result["capped"] else "", rg_ms))
    shutil.rmtree(big)


def change_figures(work):
    grant = os.path.join(work, "grant")
    for i in range(20000):
        write(os.path.join(grant, "many", "d%d" % (i // 1000), "f%d.txt" % i), b"x" * 32)
    trash = ours("trash", grant, "many", 21)
    copy = os.path.join(work, "copy")
    cp_ms = timed(["cp", "-a", os.path.join(grant, "many"), copy], 5,
                  between=lambda: shutil.rmtree(copy, ignore_errors=True))
    print("trash of a 20,000-file folder: %.2f ms, restore %.2f ms (goal <= 5 ms each); cp -a %.1f ms" % (
        trash["trash_ms"], trash["restore_ms"], cp_ms))

    write(os.path.join(grant, "w.txt"), b"old")
    written = ours("write", grant, "w.txt", 15)
    source = os.path.join(work, "five")
    write(source, (("x" * 63 + "\n") * (5 * 1024 * 1024 // 64)).encode())
    target = os.path.join(grant, "copy.txt")
    copies = []
    for i in range(16):
        start = time.perf_counter()
        subprocess.run(PIN + ["cp", "--reflink=auto", source, target], check=True)
        subprocess.run(PIN + ["sync", target], check=True)
        if i:
            copies.append((time.perf_counter() - start) * 1000)
        os.remove(target)
    cp_ms = statistics.median(copies)
    print("write of 5 MiB with replace: %.1f ms; cp --reflink=auto + sync %.1f ms: %.2f (goal <= 1.2)" % (
        written["ms"], cp_ms, written["ms"] / cp_ms))

    for i in range(10000):
        write(os.path.join(grant, "ten", "entry-%05d.%s" % (i, EXTENSIONS[i % len(EXTENSIONS)])), b"x")
    listed = ours("list", grant, "ten", 21)
    ls_ms = timed(["ls", "-l", os.path.join(grant, "ten")], 21)
    print("list of 10,000 entries: %.1f ms; ls -l %.1f ms: %.2f (goal <= 1.0)" % (
        listed["ms"], ls_ms, listed["ms"] / ls_ms))


def main():
    if not shutil.which("rg"):
        sys.exit("file_ops: ripgrep is missing (scripts/install-deps installs it)")
    work = tempfile.mkdtemp(prefix="wexo-bench-ops.", dir=os.environ.get("WEXO_BENCH_DIR", "/tmp"))
    os.environ["XDG_DATA_HOME"] = os.path.join(work, "data")
    try:
        print("pinned to cpu %s" % CPU)
        change_figures(work)
        search_figures(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
