#!/usr/bin/env python3
"""The include graph of the product's code: its units, the arrows between them and between folders.

A unit is a module's .h/.cpp pair (or a lone .cpp, or an included .inc table); an arrow A -> B means a file of A includes B's
header. The product's top folders are ranked by TOP_LAYERS, and the sub-folders of a top folder by
its entry in INNER_LAYERS: an arrow to a folder of a higher layer runs up. A top folder without an
entry there is one folder, whatever sub-folders it has; a sub-folder its entry does not list is
counted as a folder of its own with no layer, so its arrows inside the top folder are not judged
until it is listed. Circles are groups of units (or folders) that reach each other through their
arrows. tests/, tools/ and bench/ stand above the product and are not read.

  scripts/tree_graph.py                    the checkout's product folders
  scripts/tree_graph.py --only app         app/ alone, its folders and units by their short names
  scripts/tree_graph.py --rev main~3       the tree as it is in a git revision
  scripts/tree_graph.py --folders-of-checkout --rev REV
                                           REV's units, each counted in the folder where the
                                           checkout has a unit of that name in the same top folder
  scripts/tree_graph.py --dot tree.dot     also writes the unit graph for Graphviz (clusters per folder)
  scripts/tree_graph.py --units            also lists every unit's arrows
  scripts/tree_graph.py --root DIR         another checkout (or a tree made by a test)

The exit status is 1 when an arrow runs up or folders form a circle.
"""

import argparse
import collections
import os
import re
import subprocess
import sys

# The product's top folders, from the ground up: higher layers may include lower ones.
TOP_LAYERS = {
    "Common": 1, "platform": 1,
    "IFO": 2,
    "conversion": 3,
    "engine": 4,
    "preview": 5,
    "app": 6,
}
# The order inside a top folder, one entry per top folder that is cut into sub-folders. "." is the
# top folder's own units (app/movrana.cpp).
INNER_LAYERS = {
    "app": {
        ".": 5,
        "window": 4,
        "job": 3, "lang": 3, "update": 3,
        "services": 2,
        "project": 1, "settings": 1, "widgets": 1, "startup": 1, "log": 1,
    },
    "IFO": {
        "mux": 4,
        "menus": 3,
        "packs": 2, "subtitles": 2,
        "files": 1,
    },
    # "." holds the hosts' contract (orv_kro.h, D_AbstractKroEngine.h): it includes no engine unit.
    "engine": {
        "frame": 4,
        "write": 3,
        "drive": 2,
        "image": 1, "clock": 1,
        ".": 0,
    },
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # --root replaces it


def list_files(rev, tops):
    if rev:
        out = subprocess.run(["git", "-C", ROOT, "ls-tree", "-r", "--name-only", rev, "--", *tops],
                             check=True, capture_output=True, text=True).stdout
        paths = out.split()
    else:
        paths = []
        for top in tops:
            for folder, _, names in os.walk(os.path.join(ROOT, top)):
                paths += [os.path.relpath(os.path.join(folder, n), ROOT) for n in names]
    return sorted(p for p in paths if p.endswith((".h", ".cpp", ".inc")))


def read(path, rev):
    if rev:
        return subprocess.run(["git", "-C", ROOT, "show", f"{rev}:{path}"], check=True,
                              capture_output=True, text=True).stdout
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def unit_of(path):
    """app/job/U_BurnJob.cpp -> app/job/U_BurnJob"""
    return os.path.splitext(path)[0]


def top_of(unit):
    return unit.split("/")[0]


def folder_of(unit):
    """app/job/U_BurnJob -> app/job; engine/image/U_Iso -> engine while engine has no inner order."""
    parts = unit.split("/")
    if parts[0] in INNER_LAYERS and len(parts) > 2:
        return parts[0] + "/" + parts[1]
    return parts[0]


def layer(folder):
    """(top layer, inner layer or None when the folder's top has no order for it)."""
    top, _, inner = folder.partition("/")
    order = INNER_LAYERS.get(top)
    return TOP_LAYERS[top], order.get(inner or ".") if order else None


def runs_up(source_folder, target_folder):
    (top_a, inner_a), (top_b, inner_b) = layer(source_folder), layer(target_folder)
    if top_of(source_folder) != top_of(target_folder):
        return top_b > top_a
    return inner_a is not None and inner_b is not None and inner_b > inner_a


def resolve(include, including, headers):
    """The header an include names: from the checkout root, or from the including file's folder."""
    for candidate in (include, os.path.normpath(os.path.join(os.path.dirname(including), include))):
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
    parser.add_argument("--only", choices=sorted(TOP_LAYERS), help="one top folder, by its short names")
    parser.add_argument("--rev", help="a git revision instead of the checkout's files")
    parser.add_argument("--folders-of-checkout", action="store_true",
                        help="count each unit in the folder of the checkout's unit of the same name")
    parser.add_argument("--dot", help="write the unit graph to this Graphviz file")
    parser.add_argument("--units", action="store_true", help="list every unit's arrows")
    parser.add_argument("--root", help="the checkout that is read")
    args = parser.parse_args()
    if args.root:
        global ROOT
        ROOT = os.path.abspath(args.root)

    tops = [args.only] if args.only else list(TOP_LAYERS)
    files = list_files(args.rev, tops)
    every_header = set(list_files(args.rev, list(TOP_LAYERS))) if args.only else set(files)
    every_header = {f for f in every_header if f.endswith((".h", ".inc"))}
    headers = {f for f in files if f.endswith((".h", ".inc"))}
    units = sorted({unit_of(f) for f in files})
    unit_arrows = collections.defaultdict(set)
    outside = collections.Counter()
    not_found = collections.Counter()
    for path in files:
        source = unit_of(path)
        for include in INCLUDE.findall(read(path, args.rev)):
            header = resolve(include, path, headers)
            if header is None:
                if resolve(include, path, every_header):
                    outside[(source, top_of(include))] += 1
                else:
                    not_found[include] += 1
                continue
            target = unit_of(header)
            if target != source:
                unit_arrows[source].add(target)

    folder = {u: folder_of(u) for u in units}
    if args.folders_of_checkout:
        checkout = {(top_of(u), os.path.basename(u)): folder_of(u)
                    for u in map(unit_of, list_files(None, tops))}
        folder = {u: checkout.get((top_of(u), os.path.basename(u)), folder_of(u)) for u in units}

    prefix = args.only + "/" if args.only else ""

    def short(unit):
        """A unit as printed: with --only its file name, else its whole path."""
        return os.path.basename(unit) if args.only else unit

    def folder_name(f):
        """A folder as printed: with --only a sub-folder by its own name, else its whole path."""
        return f[len(prefix):] if args.only and f.startswith(prefix) else f

    def layer_text(f):
        top, inner = layer(f)
        if args.only:
            return "?" if inner is None and args.only in INNER_LAYERS else str(inner if inner is not None else top)
        return f"{top}" if inner is None else f"{top}.{inner}"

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
            if runs_up(a, b):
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
    scope = args.only + "/" if args.only else "the product's folders"
    print(f"{scope}{' at ' + args.rev if args.rev else ''}: {len(units)} units, {arrow_count} arrows between units")
    print("folders (layer, units):", ", ".join(f"{folder_name(f)} ({layer_text(f)}, {per_folder[f]})" for f in folders))
    unlisted = [f for f in folders if top_of(f) in INNER_LAYERS and layer(f)[1] is None]
    if unlisted:
        print("folders without a layer (not judged inside their top folder): " + " ".join(map(folder_name, unlisted)))
    print(f"arrows between folders (unit arrows{'; outside ' + scope + ' counted once per unit' if args.only else ''}):")
    for (a, b), n in sorted(folder_arrows.items(), key=lambda item: (folder_name(item[0][0]), folder_name(item[0][1]))):
        print(f"  {folder_name(a)} -> {folder_name(b)}: {n}")
    print(f"arrows that run up: {len(upward)}")
    for source, target in sorted(upward):
        print(f"  {short(source)} ({folder_name(folder[source])}) -> {short(target)} ({folder_name(folder[target])})")
    print(f"circles between units: {len(unit_circles)}")
    for group in unit_circles:
        print(f"  {len(group)} units: " + " ".join(short(u) for u in group))
    print(f"circles between folders: {len(folder_circles)}")
    for group in folder_circles:
        print("  " + " ".join(folder_name(f) for f in group))
    if not_found:
        print(f"includes of no file in the tree: {sum(not_found.values())} (" +
              ", ".join(sorted(not_found)) + ")")
    if args.units:
        for u in units:
            print(f"{short(u)} ({folder_name(folder[u])}) -> " + " ".join(sorted(short(t) for t in unit_arrows.get(u, ()))))

    if args.dot:
        with open(args.dot, "w", encoding="utf-8") as dot:
            dot.write("digraph tree {\n  rankdir=BT;\n  node [shape=box, fontsize=10];\n")
            for f in folders:
                dot.write(f'  subgraph "cluster_{f}" {{\n    label="{f}";\n')
                for u in units:
                    if folder[u] == f:
                        dot.write(f'    "{short(u)}";\n')
                dot.write("  }\n")
            for source, targets in sorted(unit_arrows.items()):
                for target in sorted(targets):
                    colour = ' [color=red]' if (source, target) in upward else ""
                    dot.write(f'  "{short(source)}" -> "{short(target)}"{colour};\n')
            dot.write("}\n")

    return 1 if upward or folder_circles else 0


if __name__ == "__main__":
    sys.exit(main())
