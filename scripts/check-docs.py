#!/usr/bin/env python3
"""Checks the docs against the code, so the map stays a map and its pointers stay true:

- docs/architecture.md is at most 40,000 bytes and no line of it is over 120 characters; every other
  docs/*.md but the generated docs/commands.md is at most 40,000 bytes;
- the map's four roads ("### A chat turn", "### A checkpoint", "### A Save", "### A Pull" under
  "## Four roads") are numbered steps, and each step names at least one file of src/ in backticks,
  every such file exists and holds a call or definition (`name(`) of a function the step names in
  backticks (`ns::name` counts as `name`), and a function named with its file ("`name`
  (`src/file`" or "(`name`, `src/file`") is in that file;
- every `src/...`, `tests/...` and `scripts/...` path named in README.md and docs/*.md exists. A path
  is a run of path characters right after a space, a backtick, a quote or an opening bracket (so
  `/home/you/src/x` and `build/tests/x` are not one). A name holding a placeholder or a pattern
  (`<`, `>`, `*`, `…`, `{`, `}`, `$`) is a pattern, not a path, and is skipped; a name without an
  extension may be a file's stem (`src/memory/redact` for redact.h and redact.cpp). Recorded
  answers (the JSON blocks of docs/commands.md, which show the demo folder's own files) are skipped.

Prints one line per fault and exits 1 when there is any.

    scripts/check-docs.py [ROOT]
"""
import os
import re
import sys

MAP = 'docs/architecture.md'
GENERATED = {'docs/commands.md'}
MOST_BYTES = 40000
WIDEST_LINE = 120
ROADS = ['A chat turn', 'A checkpoint', 'A Save', 'A Pull']

PATH = re.compile(r'(?:^|(?<=[\s`"\'(\[]))((?:src|tests|scripts)/[^\s`"\'()\[\],;]*)')
PATTERN_MARKS = set('<>*…{}$')
BACKTICKED = re.compile(r'`([^`]+)`')
FUNCTION = re.compile(r'^(?:[A-Za-z_]\w*::)*([A-Za-z_]\w*)(?:\(\))?$')
STEP = re.compile(r'^(\d+)\. ')
# "`name` (`src/file`" and "(`name`, `src/file`": a function and the file it is in.
PAIRS = [re.compile(r'`([A-Za-z_][\w:]*)` \(`(src/[^`]+)`'), re.compile(r'\(`([A-Za-z_][\w:]*)`, `(src/[^`]+)`')]


def sizes(root, faults):
    for name in sorted(os.listdir(os.path.join(root, 'docs'))):
        rel = 'docs/' + name
        if not name.endswith('.md') or rel in GENERATED:
            continue
        size = os.path.getsize(os.path.join(root, rel))
        if size > MOST_BYTES:
            faults.append('%s: %d bytes, more than %d' % (rel, size, MOST_BYTES))
    with open(os.path.join(root, MAP), encoding='utf-8') as doc:
        for number, line in enumerate(doc.read().split('\n'), 1):
            if len(line) > WIDEST_LINE:
                faults.append('%s:%d: a line of %d characters, more than %d' % (MAP, number, len(line), WIDEST_LINE))


def holds(code, function):
    """Whether the code calls or defines the function."""
    return re.search(r'\b%s\s*[(<{]' % re.escape(function), code) is not None


def road_steps(text, road):
    """The numbered steps of one road: a list of (number, text), or None when the road is missing."""
    lines = text.split('\n')
    try:
        start = lines.index('### ' + road)
    except ValueError:
        return None
    steps = []
    for line in lines[start + 1:]:
        if line.startswith('#'):
            break
        found = STEP.match(line)
        if found:
            steps.append([int(found.group(1)), line[found.end():]])
        elif steps and line.startswith('   '):
            steps[-1][1] += ' ' + line.strip()
        elif steps and line.strip():
            break
    return steps


def roads(root, faults):
    with open(os.path.join(root, MAP), encoding='utf-8') as doc:
        text = doc.read()
    if '\n## Four roads\n' not in text:
        faults.append('%s: no "## Four roads" section' % MAP)
        return
    text = text[text.index('\n## Four roads\n'):]
    following = text.find('\n## ', 1)
    if following > 0:
        text = text[:following]
    for road in ROADS:
        steps = road_steps(text, road)
        if not steps:
            faults.append('%s: the road "%s" has no numbered steps' % (MAP, road))
            continue
        for number, step in steps:
            where = '%s: "%s", step %d' % (MAP, road, number)
            named = BACKTICKED.findall(step)
            files = [n for n in named if n.startswith('src/')]
            functions = {FUNCTION.match(n).group(1) for n in named if FUNCTION.match(n)}
            if not files:
                faults.append(where + ': names no file of src/')
            if not functions:
                faults.append(where + ': names no function')
            code = {}
            for rel in files:
                path = os.path.join(root, rel)
                if not os.path.isfile(path):
                    faults.append('%s: %s does not exist' % (where, rel))
                    continue
                with open(path, encoding='utf-8', errors='replace') as source:
                    code[rel] = source.read()
                if not any(holds(code[rel], f) for f in functions):
                    faults.append('%s: %s holds none of the functions it names (%s)' %
                                  (where, rel, ', '.join(sorted(functions))))
            for pair in PAIRS:
                for function, rel in pair.findall(step):
                    name = FUNCTION.match(function).group(1)
                    if rel in code and not holds(code[rel], name):
                        faults.append('%s: %s is not in %s' % (where, function, rel))


def without_recorded_answers(text):
    """The text with its fenced JSON blocks blanked (line numbers kept)."""
    out, inside = [], False
    for line in text.split('\n'):
        if line.startswith('```'):
            inside = not inside if (inside or line.strip() == '```json') else inside
            out.append('')
            continue
        out.append('' if inside else line)
    return out


def paths(root, faults):
    docs = ['README.md'] + sorted('docs/' + n for n in os.listdir(os.path.join(root, 'docs')) if n.endswith('.md'))
    for rel in docs:
        with open(os.path.join(root, rel), encoding='utf-8') as doc:
            text = doc.read()
        lines = without_recorded_answers(text) if rel in GENERATED else text.split('\n')
        for number, line in enumerate(lines, 1):
            for found in PATH.finditer(line):
                name = found.group(1).rstrip('.:?!')
                if PATTERN_MARKS & set(name):
                    continue
                path = os.path.join(root, name)
                if os.path.exists(path):
                    continue
                if not os.path.splitext(name)[1] and any(os.path.exists(path + ext) for ext in ('.h', '.cpp')):
                    continue
                faults.append('%s:%d: %s does not exist' % (rel, number, name))


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    faults = []
    sizes(root, faults)
    roads(root, faults)
    paths(root, faults)
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
