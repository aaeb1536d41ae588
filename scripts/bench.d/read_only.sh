# Read-only folders by identity: a change checked (walk up to the writable root), a folder's move checked
# (the read-only folder at its recorded place), and the search below a folder of 20,000
# folders for one gone from its known places (the whole tree).
bin="$WEXO_BUILD/bench/read_only"
"$bin" --benchmark_format=json 2>/dev/null | PYTHONPATH="$(dirname "$0")" python3 -c '
from benchmarks import results
for b in results():
    name = b["name"]
    if name == "BM_ChangeChecked":
        print("a change checked: {:.1f} us".format(b["real_time"] / 1000))
    elif name == "BM_MoveChecked":
        print("a folder move checked: {:.1f} us".format(b["real_time"] / 1000))
    else:
        print("a gone read-only folder searched for in 20,000 folders: {:.1f} ms".format(b["real_time"]))
'
