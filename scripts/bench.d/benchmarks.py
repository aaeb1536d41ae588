# Google Benchmark's JSON report, read by the Python lines of the bench parts in this folder.
import json
import sys


def results(stream=sys.stdin):
    """Each benchmark of the report in order; one that failed is printed with its error instead."""
    for b in json.load(stream)["benchmarks"]:
        if b.get("error_occurred"):
            print(b["name"] + ": " + b.get("error_message", "failed"))
        else:
            yield b
