# Passkey requests: reading and checking passkey_get requests on one core (goals: typical >= 100,000/s,
# maximal with 100 ids of 1,023 bytes >= 3,000/s) and a round trip in process with the fake shim answering
# at once (goal: median < 1 ms).
taskset -c 0 "$WEXO_BUILD/bench/passkey_bench" --benchmark_format=json 2>/dev/null | PYTHONPATH="$(dirname "$0")" /usr/bin/python3 -c '
from benchmarks import results
for b in results():
    name = b["name"]
    if name.startswith("BM_ReadCheckTypical"):
        print("passkey_get request read and checked, typical: {:,.0f}/s on one core (goal >= 100,000/s)".format(b["requests_per_second"]))
    elif name.startswith("BM_ReadCheckMaximal"):
        print("passkey_get request read and checked, 100 ids of 1,023 bytes: {:,.0f}/s on one core (goal >= 3,000/s)".format(b["requests_per_second"]))
    elif name.startswith("BM_PasskeyGetRoundTrip"):
        print("passkey_get round trip in process, fake shim answering at once: median {:.3f} ms (goal < 1 ms)".format(b["median_ms"]))
'
