#!/usr/bin/env python3
"""The station's rooms and what each may include: a room includes only the rooms below
it, so an include that runs back up (the pool reaching into the HTTP side, the fleet into
the program's config) fails here, with the file and the line. The pool and the store
keep to plain values: neither speaks HTTP, and the pool no JSON either.

Usage: rooms_check.py SOURCE_ROOT
"""
import os
import re
import sys

# From the bottom up; '' is the program at the station's root, which may include them all.
ROOMS = ['job', 'store', 'pool', 'web', 'http', 'fleet', '']
# Outside headers a room must not include.
FORBIDDEN = {
    'job': ('httplib.h',),
    'store': ('httplib.h',),
    'pool': ('httplib.h', 'nlohmann/'),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def room_of(rel):
    """The room of a path below station/: its first folder, '' for the root's files."""
    return rel.split('/', 1)[0] if '/' in rel else ''


def faults(station_dir):
    found = []
    for folder, _, files in os.walk(station_dir):
        for name in sorted(files):
            if not name.endswith(('.h', '.cpp')):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, station_dir)
            room = room_of(rel)
            if room not in ROOMS:
                found.append(f'station/{rel}: {room}/ is no room of the station (add it to ROOMS)')
                continue
            with open(path, encoding='utf-8') as f:
                for n, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(1)
                    if header.startswith('station/'):
                        target = room_of(header[len('station/'):])
                        if target in ROOMS and ROOMS.index(target) > ROOMS.index(room):
                            found.append(f'station/{rel}:{n}: {room or "the root"} includes {header}, a room above it')
                    elif header.startswith(FORBIDDEN.get(room, ())):
                        found.append(f'station/{rel}:{n}: {room}/ includes {header}')
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    found = faults(os.path.join(sys.argv[1], 'station'))
    for f in found:
        print(f)
    sys.exit(1 if found else 0)


if __name__ == '__main__':
    main()
