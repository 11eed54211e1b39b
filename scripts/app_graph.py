#!/usr/bin/env python3
"""The include graph of app/: its units, the arrows between them and between its folders.

A unit is a module's .h/.cpp pair (or a lone .cpp); an arrow A -> B means a file of A includes B's
header. Folders are ranked by the layer table below: an arrow from a folder to one of a higher layer
runs up. Circles are groups of units (or folders) that reach each other through their arrows.

  scripts/app_graph.py                    the checkout's app/
  scripts/app_graph.py --rev main~3       app/ as it is in a git revision
  scripts/app_graph.py --folders-of-checkout --rev REV
                                          REV's units, each counted in the folder where the
                                          checkout has a unit of that name
  scripts/app_graph.py --dot app.dot      also writes the unit graph for Graphviz (clusters per folder)
  scripts/app_graph.py --units            also lists every unit's arrows
  scripts/app_graph.py --root DIR         the app/ below another checkout (or a tree made by a test)

The exit status is 1 when an arrow runs up or folders form a circle.
"""

import argparse
import collections
import os
import re
import subprocess
import sys

# Higher layers may include lower ones. "app" is the program's entry point in app/ itself; the
# folders outside app/ (Common, IFO, conversion, engine, platform, preview) lie below all of them.
LAYERS = {
    "app": 5,
    "window": 4,
    "job": 3, "lang": 3, "update": 3,
    "services": 2,
    "project": 1, "settings": 1, "widgets": 1, "startup": 1, "log": 1,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # --root replaces it


def list_files(rev):
    if rev:
        out = subprocess.run(["git", "-C", ROOT, "ls-tree", "-r", "--name-only", rev, "--", "app"],
                             check=True, capture_output=True, text=True).stdout
        paths = out.split()
    else:
        paths = []
        for folder, _, names in os.walk(os.path.join(ROOT, "app")):
            paths += [os.path.relpath(os.path.join(folder, n), ROOT) for n in names]
    return sorted(p for p in paths if p.endswith((".h", ".cpp")))


def read(path, rev):
    if rev:
        return subprocess.run(["git", "-C", ROOT, "show", f"{rev}:{path}"], check=True,
                              capture_output=True, text=True).stdout
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def unit_of(path):
    """app/job/U_BurnJob.cpp -> app/job/U_BurnJob"""
    return os.path.splitext(path)[0]


def folder_of(unit):
    parts = unit.split("/")
    return parts[1] if len(parts) > 2 else "app"


def resolve(include, including, headers):
    """The app/ header an include names (from the checkout root, app/, or the including folder)."""
    for candidate in (include, "app/" + include, os.path.normpath(os.path.join(os.path.dirname(including), include))):
        if candidate in headers:
            return candidate
    return None


def circles(nodes, edges):
    """Strongly connected groups of more than one node (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                found.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rev", help="a git revision instead of the checkout's files")
    parser.add_argument("--folders-of-checkout", action="store_true",
                        help="count each unit in the folder of the checkout's unit of the same name")
    parser.add_argument("--dot", help="write the unit graph to this Graphviz file")
    parser.add_argument("--units", action="store_true", help="list every unit's arrows")
    parser.add_argument("--root", help="the checkout whose app/ is read")
    args = parser.parse_args()
    if args.root:
        global ROOT
        ROOT = os.path.abspath(args.root)

    files = list_files(args.rev)
    headers = {f for f in files if f.endswith(".h")}
    units = sorted({unit_of(f) for f in files})
    unit_arrows = collections.defaultdict(set)
    outside = collections.Counter()
    for path in files:
        source = unit_of(path)
        for include in INCLUDE.findall(read(path, args.rev)):
            header = resolve(include, path, headers)
            if header is None:
                top = include.split("/")[0]
                if "/" in include and os.path.isdir(os.path.join(ROOT, top)) and top != "app":
                    outside[(source, top)] += 1
                continue
            target = unit_of(header)
            if target != source:
                unit_arrows[source].add(target)

    folder = {u: folder_of(u) for u in units}
    if args.folders_of_checkout:
        checkout = {os.path.basename(unit_of(f)): folder_of(unit_of(f)) for f in list_files(None)}
        folder = {u: checkout.get(os.path.basename(u), folder_of(u)) for u in units}

    def name(u):
        return os.path.basename(u)

    arrow_count = sum(len(t) for t in unit_arrows.values())
    unit_circles = circles(units, unit_arrows)
    folder_arrows = collections.Counter()
    upward = []
    for source, targets in unit_arrows.items():
        for target in targets:
            a, b = folder[source], folder[target]
            if a == b:
                continue
            folder_arrows[(a, b)] += 1
            if LAYERS.get(b, LAYERS["app"]) > LAYERS.get(a, LAYERS["app"]):
                upward.append((source, target))
    for (source, top), _ in outside.items():
        folder_arrows[(folder[source], top)] += 1
    folders = sorted(set(folder.values()))
    folder_edges = collections.defaultdict(set)
    for (a, b) in folder_arrows:
        if a in folders and b in folders:
            folder_edges[a].add(b)
    folder_circles = circles(folders, folder_edges)

    per_folder = collections.Counter(folder.values())
    print(f"app/{' at ' + args.rev if args.rev else ''}: {len(units)} units, {arrow_count} arrows between units")
    print("folders (layer, units):", ", ".join(f"{f} ({LAYERS.get(f, '?')}, {per_folder[f]})" for f in folders))
    print("arrows between folders (unit arrows; outside app/ counted once per unit):")
    for (a, b), n in sorted(folder_arrows.items()):
        print(f"  {a} -> {b}: {n}")
    print(f"arrows that run up: {len(upward)}")
    for source, target in sorted(upward):
        print(f"  {name(source)} ({folder[source]}) -> {name(target)} ({folder[target]})")
    print(f"circles between units: {len(unit_circles)}")
    for group in unit_circles:
        print(f"  {len(group)} units: " + " ".join(name(u) for u in group))
    print(f"circles between folders: {len(folder_circles)}")
    for group in folder_circles:
        print("  " + " ".join(group))
    if args.units:
        for u in units:
            print(f"{name(u)} ({folder[u]}) -> " + " ".join(sorted(name(t) for t in unit_arrows.get(u, ()))))

    if args.dot:
        with open(args.dot, "w", encoding="utf-8") as dot:
            dot.write("digraph app {\n  rankdir=BT;\n  node [shape=box, fontsize=10];\n")
            for f in folders:
                dot.write(f'  subgraph "cluster_{f}" {{\n    label="{f}";\n')
                for u in units:
                    if folder[u] == f:
                        dot.write(f'    "{name(u)}";\n')
                dot.write("  }\n")
            for source, targets in sorted(unit_arrows.items()):
                for target in sorted(targets):
                    colour = ' [color=red]' if (source, target) in upward else ""
                    dot.write(f'  "{name(source)}" -> "{name(target)}"{colour};\n')
            dot.write("}\n")

    return 1 if upward or folder_circles else 0


if __name__ == "__main__":
    sys.exit(main())
