#!/usr/bin/env python3
"""The components' include graph, read from the code: every `#include "<component>/..."` line of
src/<component>/ (a component is a folder of src/). Prints every knot: a set of components that
include each other round a circle, with the includes that tie it; with --floors, each component's
floor first (one above the highest component it includes; a component that includes none stands on
floor 0). Exits 1
when there is a knot, so the check can run in CI.

With --table it prints the layer table instead: one list item per component, from the top floor
down, with the components it includes, wrapped at 120 characters; --write-doc FILE puts that table into FILE between the lines
"<!-- floors: begin -->" and "<!-- floors: end -->", and --check-doc FILE exits 1 when the table
there is not the one the code gives, or a knot is left.

    scripts/layout/floors.py [--floors | --table | --write-doc FILE | --check-doc FILE] [ROOT]
"""
import collections
import os
import re
import sys
import textwrap

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/([^"]+)"')


def read_graph(src):
    comps = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    known = set(comps)
    edges = {c: collections.defaultdict(list) for c in comps}
    for comp in comps:
        for folder, _, files in os.walk(os.path.join(src, comp)):
            for name in sorted(files):
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.join(folder, name)
                with open(path, errors='replace') as text:
                    for line in text:
                        found = INCLUDE.match(line)
                        if found and found.group(1) in known and found.group(1) != comp:
                            edges[comp][found.group(1)].append(
                                os.path.relpath(path, src) + ' -> ' + found.group(1) + '/' + found.group(2))
    return comps, edges


def knots(comps, edges):
    """Strongly connected components of more than one component (Tarjan's, without recursion)."""
    index, low, stack, on, out, counter = {}, {}, [], set(), [], 0
    for root in comps:
        if root in index:
            continue
        work = [(root, iter(edges[root]))]
        index[root] = low[root] = counter
        counter += 1
        stack.append(root)
        on.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on.add(child)
                    work.append((child, iter(edges[child])))
                    advanced = True
                    break
                if child in on:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                members = []
                while True:
                    top = stack.pop()
                    on.discard(top)
                    members.append(top)
                    if top == node:
                        break
                if len(members) > 1:
                    out.append(sorted(members))
    return out


def floors(comps, edges, tied):
    """Each component's floor; the members of a knot share one (the graph of knots is acyclic)."""
    group = {c: c for c in comps}
    for members in tied:
        for member in members:
            group[member] = members[0]
    floor = {}

    def floor_of(g):
        if g in floor:
            return floor[g]
        floor[g] = 0
        below = [group[b] for c in comps if group[c] == g for b in edges[c] if group[b] != g]
        floor[g] = 1 + max((floor_of(b) for b in below), default=-1)
        return floor[g]

    return {c: floor_of(group[c]) for c in comps}


BEGIN = '<!-- floors: begin -->'
END = '<!-- floors: end -->'


WIDTH = 120  # the docs' line limit


def table(comps, edges, tied):
    """One list item per component, from the top floor down: its floor, its name and the components
    it includes, wrapped at WIDTH with continuation lines indented under the item."""
    level = floors(comps, edges, tied)
    rows = ['Each item: the floor, the component and the components it includes (what it stands on).', '']
    for comp in sorted(comps, key=lambda c: (-level[c], c)):
        below = ', '.join(sorted(edges[comp])) or '(none)'
        rows.extend(textwrap.wrap('- %d `%s`: %s' % (level[comp], comp, below), WIDTH,
                                  subsequent_indent='  ', break_long_words=False, break_on_hyphens=False))
    return '\n'.join(rows) + '\n'


def doc_with_table(text, made):
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        return None
    return text[:start + len(BEGIN)] + '\n' + made + text[end:]


def main(argv):
    show_floors = '--floors' in argv
    args = [a for a in argv if a != '--floors']
    doc_mode = None
    for flag in ('--table', '--write-doc', '--check-doc'):
        if flag in args:
            at = args.index(flag)
            doc_mode = (flag, args[at + 1] if flag != '--table' else None)
            del args[at:at + (1 if flag == '--table' else 2)]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
    comps, edges = read_graph(os.path.join(root, 'src'))
    tied = knots(comps, edges)
    if doc_mode:
        made = table(comps, edges, tied)
        if doc_mode[0] == '--table':
            sys.stdout.write(made)
            return 0
        with open(doc_mode[1]) as doc:
            text = doc.read()
        wanted = doc_with_table(text, made)
        if wanted is None:
            print('%s: no "%s" ... "%s" lines' % (doc_mode[1], BEGIN, END), file=sys.stderr)
            return 1
        if doc_mode[0] == '--write-doc':
            if wanted != text:
                with open(doc_mode[1], 'w') as doc:
                    doc.write(wanted)
            return 0
        if tied:
            print('knots: ' + '; '.join(' '.join(members) for members in tied), file=sys.stderr)
            return 1
        if wanted != text:
            print('%s: the layer table is not the one the includes give; run scripts/layout/floors.py '
                  '--write-doc %s' % (doc_mode[1], doc_mode[1]), file=sys.stderr)
            return 1
        return 0
    if show_floors:
        by_floor = collections.defaultdict(list)
        for comp, level in floors(comps, edges, tied).items():
            by_floor[level].append(comp)
        for level in sorted(by_floor, reverse=True):
            print('floor %2d: %s' % (level, ' '.join(sorted(by_floor[level]))))
    for members in tied:
        print('knot: ' + ' '.join(members))
        inside = set(members)
        for comp in members:
            for other in sorted(edges[comp]):
                if other in inside:
                    lines = edges[comp][other]
                    print('  %s -> %s (%d): %s' % (comp, other, len(lines), '; '.join(lines[:3])))
    print('%d components, %d knot(s)' % (len(comps), len(tied)))
    return 1 if tied else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
