#!/usr/bin/env python3
"""Each program's manual page describes everything its --help lists: every option,
and every command (vornctl's subcommands with their own options, vornsim's control
commands). Usage: man_pages.py BUILD_DIR SOURCE_DIR"""
import re
import subprocess
import sys

OPTION = re.compile(r'(?<![\w-])--[a-z][a-z0-9-]*')
MARKED_LINE = re.compile(r'^\.(?:B|BI|BR|IB|RB)\s+(.*)$')


def run_help(argv):
    return subprocess.run(argv + ['--help'], capture_output=True, text=True, check=True).stdout


def page(path):
    """The page's text with roff escapes undone, and the words it sets in bold."""
    raw = open(path, encoding='utf-8').read().replace('\\-', '-')
    marked = set()
    for line in raw.splitlines():
        m = MARKED_LINE.match(line)
        if m:
            marked.update(w.strip('",') for w in m.group(1).split())
    marked.update(re.findall(r'\\fB([^\\]+)\\f', raw))
    return raw, marked


def listed_commands(help_text, heading):
    """First words of the indented lines after `heading`, up to a blank line."""
    lines = help_text.splitlines()
    start = next(i for i, l in enumerate(lines) if l.strip() == heading) + 1
    names = []
    for l in lines[start:]:
        if not l.strip():
            break
        names.append(l.split()[0])
    return names


def vornctl(build):
    exe = [f'{build}/client/vornctl']
    text = run_help(exe)
    commands = listed_commands(text, 'commands:')
    options = set(OPTION.findall(text))
    for c in commands:
        options |= set(OPTION.findall(run_help(exe + [c])))
    return options, commands


def vornsim(build):
    text = run_help([f'{build}/sim/vornsim'])
    controls = text.split('commands:', 1)[1].split('\n\n')[0]
    return set(OPTION.findall(text)), [part.split()[0] for part in controls.split(' | ')]


def options_only(program):
    """A program whose --help lists options and no commands."""
    return lambda build: (set(OPTION.findall(run_help([f'{build}/{program}']))), [])


# program, what its --help lists, its page
PROGRAMS = [
    ('vorndaemon', options_only('vorndaemon'), 'deploy/vorndaemon.8'),
    ('vornctl', vornctl, 'client/vornctl.1'),
    ('vornsim', vornsim, 'sim/vornsim.1'),
    ('vornstation', options_only('station/vornstation'), 'station/vornstation.1'),
]


def main(build, source):
    faults = []
    for name, listed, page_path in PROGRAMS:
        options, commands = listed(build)
        if not options:
            faults.append(f'{name}: --help lists no options (its format changed?)')
        text, marked = page(f'{source}/{page_path}')
        faults += [f'{name}: option {o} is missing from {page_path}' for o in sorted(options) if o not in text]
        faults += [f'{name}: command {c} is missing from {page_path}' for c in commands if c not in marked]
    print('\n'.join(faults) or 'every option and command of --help is in the manual pages')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1], sys.argv[2]))
