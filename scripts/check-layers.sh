#!/usr/bin/env bash
# Checks the folder graph of the production code: every #include "folder/..." between the
# project's folders is an arrow, and the arrows must form no cycle; only service/ (the program
# and its start-up owner) may be included by nobody. Tests, test support, benchmarks and fuzz
# targets may include anything and are left out. Prints the graph and exits non-zero on a
# violation.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - <<'PY'
import os, re, sys

LEFT_OUT_DIRS = {"tests", "bench", "fuzz", "build", "state", ".git", ".ci", "scripts", "deploy"}
include = re.compile(r'^\s*#\s*include\s+"([^"/]+(?:/[^"/]+)*)/[^"/]+"')

def folder_of(path):
    parts = path.split(os.sep)
    # tools/<tool>/ is a folder of its own; everything else is its top folder.
    return "/".join(parts[:2]) if parts[0] == "tools" and len(parts) > 2 else parts[0]

def is_test_file(name):
    return name.endswith("_test.cc") or "test_support" in name or name.startswith("test_")

graph = {}
for root, dirs, files in os.walk("."):
    rel = os.path.relpath(root, ".")
    top = rel.split(os.sep)[0]
    if top in LEFT_OUT_DIRS or top.startswith("build"):
        dirs[:] = []
        continue
    for name in files:
        if not name.endswith((".cc", ".h")) or is_test_file(name):
            continue
        path = os.path.join(rel, name)
        source = folder_of(path)
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = include.match(line)
                if not m:
                    continue
                target = m.group(1)
                target = "/".join(target.split("/")[:2]) if target.startswith("tools/") else target.split("/")[0]
                if target != source and os.path.isdir(target.split("/")[0]):
                    graph.setdefault(source, set()).add(target)
                    graph.setdefault(target, set())

failures = []
for source, targets in sorted(graph.items()):
    if "service" in targets and source != "service":
        failures.append(f"{source}/ includes service/: only the program may")

# Cycles, by depth-first search.
state = {}
def visit(node, trail):
    state[node] = "open"
    for nxt in sorted(graph.get(node, ())):
        if state.get(nxt) == "open":
            failures.append("cycle: " + " -> ".join(trail[trail.index(nxt):] + [nxt]))
        elif nxt not in state:
            visit(nxt, trail + [nxt])
    state[node] = "done"
for node in sorted(graph):
    if node not in state:
        visit(node, [node])

for source, targets in sorted(graph.items()):
    print(f"{source:22} -> {' '.join(sorted(targets)) or '(nothing of ours)'}")
for failure in failures:
    print("check-layers: " + failure, file=sys.stderr)
sys.exit(1 if failures else 0)
PY
