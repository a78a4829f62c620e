#!/usr/bin/env python3
"""The rooms of src/service/ (its sub-folders, each with its own sub-folders) include one way.

Reads the #include lines of every file under src/service/<room>/ and fails when two rooms include
each other or the includes between rooms run in any other cycle; otherwise prints the rooms in
their order from the floor up (a room on a floor includes only rooms on the floors below it) and
the rooms that include no other room and are included by none, which stand apart.

Usage: check-service-rooms.py SOURCE_DIR    (exit 1 and the cycles when there are any)
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"service/([^/"]+)/', re.MULTILINE)


def room_includes(service_dir):
    """{room: {rooms it includes}} for the folders under service_dir."""
    rooms = {}
    for room_dir in sorted(p for p in service_dir.iterdir() if p.is_dir()):
        used = set()
        for source in room_dir.rglob("*"):
            if source.suffix in (".hpp", ".cpp", ".h"):
                used.update(INCLUDE.findall(source.read_text(encoding="utf-8", errors="replace")))
        used.discard(room_dir.name)
        rooms[room_dir.name] = used
    return rooms


def cycles(rooms):
    """Each cycle once, as the list of rooms along it."""
    found, seen = [], set()
    def walk(room, path):
        for used in sorted(rooms.get(room, ())):
            if used in path:
                ring = path[path.index(used):]
                key = frozenset(ring)
                if key not in seen:
                    seen.add(key)
                    found.append(ring + [used])
            elif used in rooms:
                walk(used, path + [used])
    for room in rooms:
        walk(room, [room])
    return found


def floors(rooms):
    """The rooms floor by floor, the ground first (only for rooms without cycles)."""
    level = {}
    def floor_of(room):
        if room not in level:
            level[room] = 1 + max((floor_of(u) for u in rooms[room] if u in rooms), default=0)
        return level[room]
    by_floor = {}
    for room in rooms:
        by_floor.setdefault(floor_of(room), []).append(room)
    return [sorted(by_floor[f]) for f in sorted(by_floor)]


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    rooms = room_includes(pathlib.Path(argv[1]) / "src" / "service")
    rings = cycles(rooms)
    for ring in rings:
        print("rooms including each other: " + " -> ".join(ring))
    if rings:
        return 1
    used_by_any = set().union(*rooms.values()) if rooms else set()
    apart = sorted(r for r in rooms if not rooms[r] and r not in used_by_any)
    for number, rooms_on in enumerate(floors({r: u for r, u in rooms.items() if r not in apart}), 1):
        print(f"floor {number}: {', '.join(rooms_on)}")
    if apart:
        print(f"apart: {', '.join(apart)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
