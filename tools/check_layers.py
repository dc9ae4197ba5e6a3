#!/usr/bin/env python3
"""Checks every quoted #include of the tree against the allowed dependencies.

The rules are the table under "## Allowed dependencies" in docs/architecture.md:
each row names folders (first cell) and the folders they may include (second
cell), in backticks. A file obeys the row of the longest folder that holds it;
a folder may always include itself. Tests of a folder (tests/<folder>/...) may
include what the folder may, the folder itself and tests/support/, plus what a
row of their own adds.

Internal headers (any path with an "internal" folder) are included only inside
their own subsystem and its tests, and never by a public header; fuzz harnesses
and benchmarks count as tests (they drive and time a subsystem's inner steps). A subsystem
is a platform layer (platform/<layer>) or a top folder; the rows of the
"## Subsystems" table that list several folders make them one.

Usage: check_layers.py [--root DIR]. Exit status 1 lists each forbidden include
as "file:line: includes X (rule)".
"""
import argparse
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TICKED = re.compile(r'`([^`]+)`')


def table_rows(text, heading):
    """The rows of the first table after `heading`, as lists of cells."""
    start = text.find(heading)
    if start < 0:
        raise SystemExit(f'check_layers: no "{heading}" in docs/architecture.md')
    rows = []
    for line in text[start:].split('\n')[1:]:
        if line.startswith('|'):
            cells = [c.strip() for c in line.strip().strip('|').split('|')]
            if not set(''.join(cells)) <= set('-: '):
                rows.append(cells)
        elif rows:
            break
    return rows[1:]  # without the header row


def load_rules(root):
    with open(os.path.join(root, 'docs', 'architecture.md'), encoding='utf-8') as f:
        text = f.read()
    allowed = {}
    for cells in table_rows(text, '## Allowed dependencies'):
        targets = TICKED.findall(cells[1]) if len(cells) > 1 else []
        for folder in TICKED.findall(cells[0]):
            allowed[folder] = set(targets)
    groups = {}
    for cells in table_rows(text, '## Subsystems'):
        folders = TICKED.findall(cells[1]) if len(cells) > 1 else []
        for folder in folders:
            groups[folder] = folders[0]
    return allowed, groups


def under(path, folder):
    return path == folder or path.startswith(folder + '/')


def row_of(path, allowed):
    """The longest rule folder holding `path`, or None."""
    best = None
    for folder in allowed:
        if under(path, folder) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def tested_folder(path, allowed):
    """For tests/<folder>/..., the folder under test (or None)."""
    if not path.startswith('tests/') or under(path, 'tests/support'):
        return None
    return row_of(path[len('tests/'):], allowed)


def subsystem(path, groups):
    parts = path.split('/')
    if parts[0] == 'tests' and len(parts) > 2 and parts[1] != 'support':
        parts = parts[1:]
    if parts[0] == 'platform' and len(parts) > 2:
        return 'platform/' + parts[1]
    return groups.get(parts[0], parts[0])


def permitted(path, allowed):
    """The folders `path` may include, and the rule's name."""
    tested = tested_folder(path, allowed)
    if tested is not None:
        extra = allowed.get('tests/' + tested, set())
        return allowed[tested] | {tested, 'tests/support', 'tests/' + tested} | extra, 'tests of ' + tested
    folder = row_of(path, allowed)
    if folder is None:
        return None, None
    return allowed[folder] | {folder}, folder


def check(root):
    allowed, groups = load_rules(root)
    files = subprocess.run(['git', '-C', root, 'ls-files', '--cached', '--others', '--exclude-standard',
                            '*.h', '*.cpp'], capture_output=True, text=True, check=True).stdout.split()
    problems = []
    for path in files:
        if not os.path.exists(os.path.join(root, path)):
            continue
        may, rule = permitted(path, allowed)
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            text = f.read()
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            if not os.path.exists(os.path.join(root, target)):
                continue  # a library's header or one beside the file
            line = text.count('\n', 0, match.start()) + 1
            where = f'{path}:{line}: includes {target}'
            if may is None:
                problems.append(f'{where} (no rule covers {os.path.dirname(path)})')
                continue
            if not any(under(target, folder) for folder in may):
                problems.append(f'{where} (not allowed for {rule})')
                continue
            if '/internal/' in target and not path.startswith(('fuzz/', 'bench/')) and \
                    subsystem(target, groups) != subsystem(path, groups):
                problems.append(f'{where} (internal to {subsystem(target, groups)})')
            elif '/internal/' in target and path.endswith('.h') and '/internal/' not in path and \
                    not path.startswith(('tests/', 'fuzz/', 'bench/')):
                problems.append(f'{where} (a public header would show an internal one)')
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--root', default=os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
    args = parser.parse_args()
    problems = check(os.path.abspath(args.root))
    for problem in problems:
        print(problem)
    if problems:
        print(f'check_layers: {len(problems)} forbidden include(s); the rules are in docs/architecture.md')
        return 1
    print('check_layers: every include keeps to the allowed dependencies')
    return 0


if __name__ == '__main__':
    sys.exit(main())
