#!/usr/bin/python3
"""Soak of the live indexer: renames, moves, copies and edits while `quillmere --serve` runs, a
kill -9 in the middle of them, and a restart.

  live-soak.py QUILLMERE_BIN [--photos N] [--churn SECS] [--after SECS] [--bound SECS] [--keep]

Build a Release binary first (`cmake --preset release && cmake --build --preset release --target
quillmere`) and run this under `taskset -c 2-12`. Not part of `make test`: it takes minutes.

The library is two source folders of day folders (SOURCE/YEAR/MONTH/DAY/IMG_n.jpg) on a temporary
data home with the tiny test models. Once the start-up indexing has caught up, some photos get an
album, a tag, a rating and a favourite. Then for --churn seconds: files renamed, day folders moved
between the sources, day folders copied in from outside, photos edited by an editor's save (a
temporary file renamed over the photo). Halfway, two of the album's photos are edited and their
month folder moved into the other source, and the program is killed (-9) in the same second; it
is started again at once and the churn goes on for --after seconds.

Then, within --bound seconds of the churn's end (checked through the IPC where it answers):
every photo on disk is listed and nothing else is; every edited photo's row is of its new bytes
with the vector of its new picture; every album photo keeps its album, tag, rating and favourite
at its new place; no vanished path fails more than once in the log. After a clean stop every
source folder's record reads "done". Prints the figures; exits 1 when a check fails.
Every photo carries a trailer after its JPEG data naming it (id, picture, generation), so the
script knows each file on disk without a model of its own of the moves.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TOKEN = "soak"
PICTURES = 24  # distinct pictures; each photo is one of them with a trailer of its own
MIN_BYTES = 51_200
TRAILER = re.compile(rb"QMSOAK:(\d+):(\d+):(\d+);")

FAILS = []
RUNNING = []  # the servers started, stopped by their own id when the script ends


def fail(why):
    FAILS.append(why)
    print(f"FAIL: {why}", flush=True)


def say(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


# --- the photos ---------------------------------------------------------------------------------

def make_pictures(folder):
    os.makedirs(folder, exist_ok=True)
    pictures = []
    for i in range(PICTURES):
        path = os.path.join(folder, f"p{i}.jpg")
        hue = (i * 360 // PICTURES)
        subprocess.run(["convert", "-size", "800x600", f"xc:hsl({hue},70%,50%)", "-attenuate", "0.5",
                        "+noise", "Gaussian", "-quality", "90", path], check=True)
        with open(path, "rb") as f:
            pictures.append(f.read())
        if len(pictures[-1]) < MIN_BYTES:
            sys.exit(f"picture {i} is only {len(pictures[-1])} bytes")
    return pictures


def photo_bytes(pictures, ident, picture, generation):
    return pictures[picture] + f"QMSOAK:{ident}:{picture}:{generation};".encode()


def read_trailer(path):
    try:
        with open(path, "rb") as f:
            f.seek(-48, os.SEEK_END)
            tail = f.read()
    except OSError:
        return None
    found = TRAILER.findall(tail)
    if not found:
        return None
    ident, picture, generation = found[-1]
    return int(ident), int(picture), int(generation)


def photos_on_disk(sources):
    out = {}
    for source in sources:
        for folder, _, files in os.walk(source):
            for name in files:
                path = os.path.join(folder, name)
                if name.lower().endswith(".jpg") and os.path.getsize(path) >= MIN_BYTES:
                    out[path] = read_trailer(path)
    return out


def lay_out_library(sources, pictures, count, rng):
    ident = 0
    per_day = 10
    days = []
    for s, source in enumerate(sources):
        for year in ([2022, 2023] if s == 0 else [2024]):
            for month in range(1, 13):
                for day in (3, 11, 19, 27):
                    days.append(os.path.join(source, str(year), f"{month:02d}", f"{day:02d}"))
    while ident < count:
        for day in days:
            if ident >= count:
                break
            os.makedirs(day, exist_ok=True)
            for _ in range(rng.randint(1, per_day)):
                if ident >= count:
                    break
                with open(os.path.join(day, f"IMG_{ident:05d}.jpg"), "wb") as f:
                    f.write(photo_bytes(pictures, ident, ident % PICTURES, 0))
                ident += 1
    return ident


def edit_by_rename(path, pictures, rng):
    """An editor's save: a temporary file beside the photo renamed over it (new picture)."""
    found = read_trailer(path)
    if found is None:
        return False
    ident, picture, generation = found
    new_picture = (picture + 1 + rng.randrange(PICTURES - 1)) % PICTURES
    tmp = os.path.join(os.path.dirname(path), f".{os.path.basename(path)}.tmp")
    try:
        with open(tmp, "wb") as f:
            f.write(photo_bytes(pictures, ident, new_picture, generation + 1))
        os.rename(tmp, path)
    except OSError:
        return False
    return True


# --- the program ----------------------------------------------------------------------------------

class Server:
    def __init__(self, binary, data_home, config_home, log_dir):
        self.binary, self.data_home, self.config_home, self.log_dir = binary, data_home, config_home, log_dir
        self.proc, self.port, self.runs = None, None, 0
        RUNNING.append(self)

    def start(self):
        self.runs += 1
        env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        env.update(XDG_DATA_HOME=self.data_home, XDG_CONFIG_HOME=self.config_home, QUILLMERE_IPC_TOKEN=TOKEN)
        out = open(os.path.join(self.log_dir, f"out{self.runs}.txt"), "w")
        self.err_path = os.path.join(self.log_dir, f"err{self.runs}.txt")
        err = open(self.err_path, "w")
        self.proc = subprocess.Popen([self.binary, "--serve"], stdout=out, stderr=err, env=env,
                                     start_new_session=True)
        out_path = out.name
        for _ in range(600):
            with open(out_path) as f:
                m = re.search(r"serving at http://127\.0\.0\.1:(\d+)/", f.read())
            if m:
                self.port = int(m.group(1))
                break
            if self.proc.poll() is not None:
                sys.exit(f"the server ended at its start ({self.err_path})")
            time.sleep(0.1)
        else:
            sys.exit("the server printed no address")
        self.ipc("notify_ui_ready", {})

    def ipc(self, command, args, timeout=120):
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}/ipc/{command}", data=json.dumps(args).encode(),
                                     headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{command}: {e.code} {e.read()[:200]!r}") from None

    def kill9(self):
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        os.kill(self.proc.pid, signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            fail("the server did not end within 60 s of SIGTERM")
            self.kill9()


def listed_paths(server):
    """The library's photos, as the window's newest-first listing pages them."""
    out, offset = set(), 0
    while True:
        page = server.ipc("get_recent_photos", {"limit": 5000, "offset": offset, "pageSize": 5000})
        out.update(r["path"] for r in page["results"])
        offset += len(page["results"])
        if not page["hasMore"] or not page["results"]:
            return out


def wait_until(deadline, test, every=1.0):
    while True:
        result = test()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(every)


# --- the churn ------------------------------------------------------------------------------------

class Churn:
    def __init__(self, sources, stash, pictures, rng, protected, held):
        self.sources, self.stash, self.pictures, self.rng = sources, stash, pictures, rng
        self.protected = protected  # ids never edited by the churn: the script's own plan edits them
        self.held = held  # a folder the churn leaves alone until the plan has moved it
        self.counts = {"rename": 0, "move": 0, "copy": 0, "edit": 0}
        self.copies = 0

    def day_folders(self):
        out = []
        for source in self.sources:
            for folder, dirs, files in os.walk(source):
                if not dirs and files and not (self.held and folder.startswith(self.held + "/")):
                    out.append(folder)
        return out

    def some_photo(self):
        days = self.day_folders()
        if not days:
            return None
        day = self.rng.choice(days)
        names = [n for n in os.listdir(day) if n.endswith(".jpg")]
        return os.path.join(day, self.rng.choice(names)) if names else None

    def step(self):
        kind = self.rng.choices(["rename", "move", "copy", "edit"], weights=[5, 2, 1, 3])[0]
        if kind == "rename":
            p = self.some_photo()
            if not p:
                return
            base = os.path.splitext(os.path.basename(p))[0]
            to = os.path.join(os.path.dirname(p), f"{base}r.jpg")
            try:
                os.rename(p, to)
            except OSError:
                return
        elif kind == "move":
            days = self.day_folders()
            if not days:
                return
            day = self.rng.choice(days)
            src = next(s for s in self.sources if day.startswith(s + "/"))
            other = self.sources[1] if src == self.sources[0] else self.sources[0]
            to = os.path.join(other, os.path.relpath(day, src))
            if os.path.exists(to):
                to += f"-{self.rng.randrange(1 << 30)}"
            os.makedirs(os.path.dirname(to), exist_ok=True)
            try:
                os.rename(day, to)
            except OSError:
                return
        elif kind == "copy":
            names = sorted(os.listdir(self.stash))
            if not names:
                return
            day = names[self.copies % len(names)]
            self.copies += 1
            to = os.path.join(self.rng.choice(self.sources), "copied", f"{day}-{self.copies}")
            shutil.copytree(os.path.join(self.stash, day), to)
        else:
            p = self.some_photo()
            if not p or (read_trailer(p) or (None,))[0] in self.protected:
                return
            if not edit_by_rename(p, self.pictures, self.rng):
                return
        self.counts[kind] += 1


def churn_for(churn, seconds, pace):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        churn.step()
        time.sleep(pace)


# --- the checks -----------------------------------------------------------------------------------

def sql(db_path, query, args=()):
    con = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True, timeout=30)
    try:
        return con.execute(query, args).fetchall()
    finally:
        con.close()


def vector_of(vec_path, row):
    with open(vec_path, "rb") as f:
        f.seek(row * 1024)
        data = f.read(1024)
    return struct.unpack("<512e", data) if len(data) == 1024 else None


def close(a, b):
    return a is not None and b is not None and max(abs(x - y) for x, y in zip(a, b)) < 2e-3


def edited_photos_current(db_path, vec_path, on_disk):
    """The edited photos whose row or vector is not of their present picture."""
    rows = {p: (mtime, has, vec_row) for p, mtime, has, vec_row in
            sql(db_path, "SELECT path, mtime, has_embedding, vec_row FROM photos")}
    # A picture's vector, from a photo of it that was never edited.
    reference = {}
    for p, t in on_disk.items():
        if t and t[2] == 0 and t[1] not in reference and p in rows and rows[p][1] == 1:
            reference[t[1]] = vector_of(vec_path, rows[p][2])
    stale = []
    for p, t in on_disk.items():
        if not t or t[2] == 0:
            continue
        row = rows.get(p)
        if (not row or abs(row[0] - os.stat(p).st_mtime) > 1e-5 or row[1] != 1
                or not close(vector_of(vec_path, row[2]), reference.get(t[1]))):
            stale.append(p)
    return stale


def album_photo_faults(server, paths_by_id, protected):
    albums = server.ipc("sync_get_albums", {})["albums"]
    album = next((a for a in albums if a["id"] == "soak"), None)
    tags = server.ipc("sync_get_tags", {})["tags"]
    favourites = set(server.ipc("sync_get_favorites", {})["favorites"])
    paths = [paths_by_id.get(i) for i in protected]
    found = server.ipc("get_photos_by_paths", {"paths": [p for p in paths if p]})
    rated = {r["path"]: r.get("rating", (r.get("metadata") or {}).get("rating")) for r in found}
    faults = []
    for ident, p in zip(protected, paths):
        if p is None:
            faults.append(f"id {ident}: not on disk")
            continue
        missing = [what for what, ok in (("album", album and p in album["photos"]), ("tag", "soak" in tags.get(p, [])),
                                         ("favourite", p in favourites), ("rating", rated.get(p) == 4)) if not ok]
        if missing:
            faults.append(f"{p}: lost {', '.join(missing)}")
    return faults


def vanished_retries(err_paths, on_disk):
    """Paths no longer on disk that failed in the log more than once."""
    pattern = re.compile(r"(No such file|could not be decoded|无法解码|Failed|失败)")
    count = {}
    for err in err_paths:
        with open(err, errors="replace") as f:
            for line in f:
                if not pattern.search(line):
                    continue
                for p in re.findall(r"(/[^\s:,]+\.jpg)", line):
                    if p not in on_disk:
                        count[p] = count.get(p, 0) + 1
    return {p: n for p, n in count.items() if n > 1}


# --- the run --------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--photos", type=int, default=3000)
    ap.add_argument("--churn", type=float, default=90, help="seconds of changes before the kill")
    ap.add_argument("--after", type=float, default=30, help="seconds of changes after the restart")
    ap.add_argument("--bound", type=float, default=120, help="seconds after the churn for every check to hold")
    ap.add_argument("--pace", type=float, default=0.15, help="seconds between two changes")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    a = ap.parse_args()
    rng = random.Random(a.seed)
    work = tempfile.mkdtemp(prefix="qm-soak-")
    say(f"work folder {work}")
    data_home, config_home = os.path.join(work, "data"), os.path.join(work, "config")
    data = os.path.join(data_home, "quillmere")
    sources = [os.path.join(work, "Photos"), os.path.join(work, "Camera")]
    stash = os.path.join(work, "stash")
    for d in sources + [stash, config_home, os.path.join(data, "models")]:
        os.makedirs(d, exist_ok=True)
    subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tests/fixtures/gen_clip_models.py"), "tiny",
                    os.path.join(data, "models")], check=True, stdout=subprocess.DEVNULL)
    governor = os.path.join(data_home, "clip-quillmere", "tarnwick")
    os.makedirs(governor, exist_ok=True)
    shutil.copy(os.path.join(ROOT, "tests/e2e/governor_steady.json"), os.path.join(governor, "governor.json"))
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"image_dirs": sources, "auto_index_enabled": True, "auto_index_default_applied": True}, f)
    pictures = make_pictures(os.path.join(work, "pictures"))
    made = lay_out_library(sources, pictures, a.photos, rng)
    # Day folders to copy in: photos new to the library, ids of their own.
    for d in range(12):
        day = os.path.join(stash, f"day{d:02d}")
        os.makedirs(day)
        for k in range(6):
            with open(os.path.join(day, f"DSC_{d:02d}{k}.jpg"), "wb") as f:
                f.write(photo_bytes(pictures, 100_000 + d * 10 + k, (d + k) % PICTURES, 0))
    say(f"{made} photos in {len(sources)} sources")
    db_path, vec_path = os.path.join(data, "photo_db.sqlite"), os.path.join(data, "vec.f16")

    server = Server(a.binary, data_home, config_home, work)
    t0 = time.monotonic()
    server.start()
    on_disk = photos_on_disk(sources)
    if not wait_until(time.monotonic() + 600, lambda: listed_paths(server) >= set(on_disk)):
        fail("the start-up indexing did not list every photo within 600 s")
    first_index = time.monotonic() - t0
    say(f"start-up indexing listed {len(on_disk)} photos in {first_index:.1f} s")

    # The album's photos: two that will be edited and moved in the second of the kill (one with
    # brothers in its day folder, one alone in its day folder), and some that only move around.
    lone_day = os.path.join(sources[0], "2023", "05", "30")
    os.makedirs(lone_day)
    lone = os.path.join(lone_day, "IMG_LONE.jpg")
    with open(lone, "wb") as f:
        f.write(photo_bytes(pictures, 90_000, 5, 0))
    month_days = [os.path.join(sources[0], "2023", "05", d) for d in ("03", "11", "19", "27")]
    busy_day = max(month_days, key=lambda d: len(os.listdir(d)) if os.path.isdir(d) else 0)
    busy = sorted(os.path.join(busy_day, n) for n in os.listdir(busy_day))[0]
    others = rng.sample(sorted(p for p in on_disk if "/2023/05/" not in p), 30)
    album = [busy, lone] + others
    made_at = time.monotonic()
    if not wait_until(made_at + 60, lambda: lone in listed_paths(server)):
        sys.exit(f"FAIL: a photo added while the start-up backlog was indexed was not listed within 60 s (kept: {work})")
    say(f"a photo added during the start-up backlog was listed after {time.monotonic() - made_at:.1f} s")
    ids = [read_trailer(p)[0] for p in album]
    server.ipc("sync_set_albums", {"data": {"albums": [
        {"id": "soak", "name": "Soak", "photos": album, "createdAt": 1}]}})
    server.ipc("sync_set_tags", {"data": {"tags": {p: ["soak"] for p in album}}})
    server.ipc("sync_set_favorites", {"data": {"favorites": album}})
    for p in album:
        server.ipc("set_photo_rating", {"path": p, "rating": 4})

    month = os.path.join(sources[0], "2023", "05")
    churn = Churn(sources, stash, pictures, rng, set(ids[:2]), month)
    say(f"churn for {a.churn:.0f} s")
    churn_for(churn, a.churn / 2, a.pace)
    # The second of the kill: both edited, their month folder moved into the other source.
    edit_by_rename(busy, pictures, rng)
    edit_by_rename(lone, pictures, rng)
    os.makedirs(os.path.join(sources[1], "2023"), exist_ok=True)
    moved_month = os.path.join(sources[1], "2023", "05")
    if os.path.exists(moved_month):
        moved_month += "-moved"
    os.rename(month, moved_month)
    server.kill9()
    churn.held = None
    say("killed (-9) in the second of an edit and a move; starting again")
    restart = time.monotonic()
    server.start()
    churn_for(churn, a.churn / 2 + a.after, a.pace)
    churn_end = time.monotonic()
    say(f"churn over: {churn.counts}")

    # Caught up: every photo on disk listed, and nothing that is not on disk.
    on_disk = photos_on_disk(sources)
    want = set(on_disk)
    state = {}

    def caught_up():
        got = listed_paths(server)
        state["missing"], state["stale"] = want - got, got - want
        return not state["missing"] and not state["stale"]

    caught = wait_until(churn_end + a.bound, caught_up)
    catch_up = time.monotonic() - churn_end
    if caught:
        say(f"caught up {catch_up:.1f} s after the churn, {time.monotonic() - restart:.1f} s after the restart")
    else:
        fail(f"{len(state['missing'])} photos on disk not listed and {len(state['stale'])} listed paths not on disk "
             f"{a.bound:.0f} s after the churn (e.g. {sorted(state['missing'])[:3]} {sorted(state['stale'])[:3]})")
    edited = [p for p, t in on_disk.items() if t and t[2] > 0]
    stale = wait_until(churn_end + a.bound, lambda: not edited_photos_current(db_path, vec_path, on_disk)) \
        or edited_photos_current(db_path, vec_path, on_disk)
    if stale is not True:
        fail(f"{len(stale)} of {len(edited)} edited photos keep their old row or vector: {stale[:5]}")
    paths_by_id = {t[0]: p for p, t in on_disk.items() if t}
    faults = album_photo_faults(server, paths_by_id, ids)
    for f in faults:
        fail(f"album photo {f}")
    retried = vanished_retries([os.path.join(work, f"err{r}.txt") for r in (1, 2)], on_disk)
    if retried:
        fail(f"{len(retried)} vanished paths failed more than once, e.g. {sorted(retried.items())[:3]}")
    server.stop()
    unfinished = sql(db_path, "SELECT dir, status FROM source_dirs WHERE status <> 'done'")
    if unfinished:
        fail(f"after a clean stop the source folders read {unfinished}")
    print(f"photos: {made} at the start, {len(on_disk)} on disk at the end, {len(edited)} edited; changes {churn.counts}")
    print(f"start-up indexing: {first_index:.1f} s; churn {a.churn + a.after:.0f} s")
    print(f"album photos: {len(ids) - len(faults)} of {len(ids)} kept their album, tag, rating and favourite; "
          f"vanished paths failing twice: {len(retried)}")
    for r in (1, 2):
        with open(os.path.join(work, f"err{r}.txt"), errors="replace") as f:
            log = f.read()
        print(f"run {r}: {log.count('对账扫描完成')} reconciles, "
              f"{len(re.findall(r'对账删除清理完成', log))} of them purging; "
              f"{log.count('按内容跟随')} folder moves followed by content")
    print(f"listing: {len(state['missing'])} photos unlisted, {len(state['stale'])} stale paths; "
          + (f"caught up {catch_up:.1f} s after the churn" if caught else f"not caught up within {a.bound:.0f} s"))
    if not a.keep and not FAILS:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"kept: {work}")
    if FAILS:
        print(f"{len(FAILS)} check(s) failed")
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    try:
        main()
    finally:
        for s in RUNNING:
            if s.proc and s.proc.poll() is None:
                s.kill9()
