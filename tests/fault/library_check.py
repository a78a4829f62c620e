#!/usr/bin/python3
"""Compares a library after a fault with a clean run of the same photos.

library_check.py DATA REF [--under FOLDER ...] [--thumbnails all|valid] [--or-unthumbnailed REF2]
library_check.py --as-killed DATA

DATA and REF are data folders (XDG_DATA_HOME/quillmere). Checks, each failure one line:
- every SQLite file in DATA passes integrity_check;
- DATA's photos are REF's photos (those below the --under folders when given), each path once;
- each photo claims its vector, names a row of its own inside vec.f16, and that row holds REF's
  vector of the photo bit for bit (two clean runs of the same photos store the same halves, so
  a row that went to another photo of the fixture is caught however alike the two look);
  with --or-unthumbnailed, REF2 is a clean run whose thumbnails could not be written, and a row
  may hold REF2's vector of the photo bit for bit instead: a photo whose thumbnail was refused
  (a full disk) is read from the photo itself, not its thumbnail, and that is a vector of its own;
  vec.f16 is whole rows of 512 halves;
- every thumbnail file is a whole JPEG (and with --thumbnails all, every photo has one);
- every JSON file of the data folder parses.
With --as-killed, DATA is a copy of a data folder as a kill left it, before any restart repaired
it: only what must hold at every instant is checked (the SQLite files' integrity, whole
thumbnails, JSON files that parse); a half-appended vector row is the next start's to drop.
Exit status 0 when every check holds.
"""
import glob
import hashlib
import json
import os
import sqlite3
import sys

import numpy as np

DIM = 512
ROW_BYTES = DIM * 2


def sqlite_files(data):
    for path in sorted(glob.glob(os.path.join(data, "**", "*"), recursive=True)):
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            if f.read(16) == b"SQLite format 3\x00":
                yield path


def photos(data):
    db = sqlite3.connect(f"file:{os.path.join(data, 'photo_db.sqlite')}?mode=ro", uri=True)
    rows = db.execute("SELECT path, has_embedding, vec_row FROM photos").fetchall()
    db.close()
    return rows


def vectors(data):
    raw = open(os.path.join(data, "vec.f16"), "rb").read()
    return raw, np.frombuffer(raw[: len(raw) // ROW_BYTES * ROW_BYTES], dtype="<f2").reshape(-1, DIM).astype(np.float32)


def row_bytes(raw, row):
    return raw[row * ROW_BYTES : (row + 1) * ROW_BYTES]


def whole_jpeg(path):
    with open(path, "rb") as f:
        data = f.read()
    return len(data) > 4 and data[:2] == b"\xff\xd8" and data.rstrip(b"\x00")[-2:] == b"\xff\xd9"


def integrity(data, failures):
    for path in sqlite_files(data):
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        result = db.execute("PRAGMA integrity_check").fetchall()
        db.close()
        if result != [("ok",)]:
            failures.append(f"integrity_check of {path}: {result[:3]}")


def whole_files(data, failures):
    for path in sorted(glob.glob(os.path.join(data, "thumbnails", "v3_*.jpg"))):
        if not whole_jpeg(path):
            failures.append(f"thumbnail {path} is not a whole JPEG")
    for path in sorted(glob.glob(os.path.join(data, "**", "*.json"), recursive=True)):
        try:
            with open(path, encoding="utf-8") as f:
                json.load(f)
        except (OSError, ValueError) as e:
            failures.append(f"{path} does not parse: {e}")


def report(failures):
    for line in failures:
        print(f"  mismatch: {line}")
    return 1 if failures else 0


def main(argv):
    if argv[1] == "--as-killed":
        failures = []
        integrity(argv[2], failures)
        whole_files(argv[2], failures)
        return report(failures)
    data, ref = argv[1], argv[2]
    under, thumbs, bare = [], "valid", None
    rest = argv[3:]
    while rest:
        flag = rest.pop(0)
        if flag == "--under":
            under.append(rest.pop(0).rstrip("/") + "/")
        elif flag == "--thumbnails":
            thumbs = rest.pop(0)
        elif flag == "--or-unthumbnailed":
            bare = rest.pop(0)
    failures = []
    integrity(data, failures)

    rows = photos(data)
    ref_rows = {p: r for p, _, r in photos(ref)}
    expected = {p for p in ref_rows if not under or any(p.startswith(u) for u in under)}
    paths = [p for p, _, _ in rows]
    if len(paths) != len(set(paths)):
        failures.append("a path is stored more than once")
    if set(paths) != expected:
        failures.append(f"photos differ from the clean run: extra {sorted(set(paths) - expected)[:5]}, "
                        f"missing {sorted(expected - set(paths))[:5]}")

    raw, vecs = vectors(data)
    ref_raw, ref_vecs = vectors(ref)
    if bare is not None:
        bare_rows = {p: r for p, _, r in photos(bare)}
        bare_raw, _ = vectors(bare)
    if len(raw) % ROW_BYTES:
        failures.append(f"vec.f16 is {len(raw)} bytes, not whole rows of {ROW_BYTES}")
    seen = {}
    for path, has, row in rows:
        if not has or row < 0:
            failures.append(f"{path} has no vector (has_embedding {has}, vec_row {row})")
            continue
        if row >= len(vecs):
            failures.append(f"{path} names row {row} of a file of {len(vecs)} rows")
            continue
        if row in seen:
            failures.append(f"{path} shares row {row} with {seen[row]}")
        seen[row] = path
        if path in ref_rows:
            a, b = row_bytes(raw, row), row_bytes(ref_raw, ref_rows[path])
            read_from_photo = bare is not None and path in bare_rows and a == row_bytes(bare_raw, bare_rows[path])
            if a != b and not read_from_photo:
                x, y = vecs[row], ref_vecs[ref_rows[path]]
                cosine = float(np.dot(x, y) / max(np.linalg.norm(x) * np.linalg.norm(y), 1e-12))
                failures.append(f"{path}: row {row} is not its vector bit for bit (cosine {cosine:.5f})")

    thumb_dir = os.path.join(data, "thumbnails")
    whole_files(data, failures)
    if thumbs == "all":
        for p in paths:
            name = "v3_" + hashlib.md5(p.encode()).hexdigest()[:12] + ".jpg"
            if not os.path.isfile(os.path.join(thumb_dir, name)):
                failures.append(f"{p} has no thumbnail")
    return report(failures)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
