# Prints what the service does with one destination as it happens, from its
# /health: eligible, the decision with each route's measurement, the release.
# Usage: watch.py URL DESTINATION
import json, sys, time, urllib.request

url, dest = sys.argv[1], sys.argv[2]
start = time.monotonic()
eligible = decided = False


def say(text):
    print(f"[{time.monotonic() - start:5.1f} s] {text}", flush=True)


while True:
    time.sleep(0.3)
    try:
        with urllib.request.urlopen(url, timeout=5) as reply:
            state = json.load(reply)
    except (OSError, ValueError):
        continue
    count = state.get("eligible_destinations", {}).get(dest)
    route = state.get("decisions", {}).get(dest)
    if count is not None and not eligible:
        eligible = True
        say(f"{dest} eligible: {count:.0f} packets within 30 s; measuring every route")
    if route is not None and not decided:
        decided = True
        for p in state.get("probes", []):
            took = f"{p.get('rtt_ms', 0):.1f} ms" if p.get("success") else p.get("error", "no answer")
            say(f"  probe {p['route']:<10} {took}")
        say(f"decision for {dest}: {route}")
    if decided and route is None and count is None:
        say(f"{dest} idle for more than 30 s: released, its traffic goes direct again")
        eligible = decided = False
