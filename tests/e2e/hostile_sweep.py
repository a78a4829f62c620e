#!/usr/bin/python3
"""Sends hostile bodies to every command of the command table on a running quillmere --serve.

Usage: hostile_sweep.py PORT TOKEN COMMAND_TABLE_CPP LIBRARY_DIR PHOTO SWEEP_PHOTO OUTSIDE_DIR BACKUP_DIR
                        OUTSIDE_PHOTO
(PHOTO carries the user's rating; SWEEP_PHOTO is the one the rating cases may rate; OUTSIDE_DIR
must stay empty; OUTSIDE_PHOTO is a photo beside the library, in no root of the scope.)

Every answer must be one the UI reads (200 with a JSON body, or 422 with the error text as a
JSON string) within the timeout; a case marked "refuse" must be the 422. After each command's
cases the server answers a plain read, and the user's stores read the same after the sweep as
before it. The commands come from the table itself: a command added there fails this sweep
until it is placed in one of the tables below. Exit 0 when every check held; each failure is
printed on stderr.
"""
import http.client
import json
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

PORT, TOKEN, TABLE_CPP, LIBRARY, PHOTO, PHOTO_RATED_BY_SWEEP, OUTSIDE, BACKUPS, OUTSIDE_PHOTO = sys.argv[1:10]
# Bounds a hung command only: an ASan build on a loaded machine answers slowly.
TIMEOUT = 30

REFUSE, ANY = "refuse", "any"


class Kind:
    """An argument's JSON type, the value the other arguments' cases carry, what becomes of the
    hostile values of its own type (strings for a string, numbers for a number), and cases of
    its own as (name, JSON text, expectation). An optional argument is absent from the other
    cases' bodies; null is its absence."""

    def __init__(self, json_type, base, own=ANY, extra=(), optional=False, wrong=REFUSE):
        self.json_type, self.base, self.own, self.extra = json_type, base, own, list(extra)
        self.optional, self.wrong = optional, wrong

    def based(self, base):
        return Kind(self.json_type, base, self.own, self.extra, self.optional, self.wrong)

    def plus(self, *extra):
        return Kind(self.json_type, self.base, self.own, self.extra + list(extra), self.optional, self.wrong)

    def opt(self):
        return Kind(self.json_type, self.base, self.own, self.extra, True, self.wrong)


def text(value):
    return json.dumps(value)


LONG = "a" * (1 << 20)
# Raw JSON text: the escapes must reach the server as written. Lone surrogates are no text.
SURROGATES = [("lone high surrogate", '"\\ud800"', REFUSE), ("lone low surrogate", '"x\\udc00y"', REFUSE),
              ("high surrogate without its low", '"\\ud800\\u0041"', REFUSE)]
WRONG_TYPES = {"string": '"7"', "number": "7", "object": '{"a":1}', "array": '[1,"a"]', "null": "null",
               "bool": "true"}
HUGE_NUMBERS = [("1e308", "1e308"), ("-1", "-1"), ("2^64", "18446744073709551616")]
STRINGS = [("1 MiB string", text(LONG)), ("control characters", text("a\u0000b\u0001\u001f\u007f\u2028c")),
           ("parent path", text("../../etc/passwd")), ("absolute path outside", text("/etc/passwd"))]


def cases_of(kind):
    """(name, JSON text, expectation) for one argument of this kind."""
    out = [(f"{name} for {kind.json_type}", frag, ANY if kind.optional and name == "null" else kind.wrong)
           for name, frag in WRONG_TYPES.items() if name != kind.json_type]
    if kind.json_type == "string":
        out += [(name, frag, kind.own) for name, frag in STRINGS] + SURROGATES
    elif kind.json_type == "number":
        out += [(name, frag, kind.own) for name, frag in HUGE_NUMBERS]
    elif kind.json_type == "array":
        out += [(f"list holding a {name}", f"[{frag}]", ANY) for name, frag in STRINGS]
    return out + kind.extra


def string_case(name, value, expected=ANY):
    return (name, text(value), expected)


# The largest integers a reader takes: a sum or product of them overflows.
LARGEST = [("2^64-1", "18446744073709551615", ANY), ("2^63-1", "9223372036854775807", ANY)]
FRACTION = ("fraction", "1.5", REFUSE)
WRONG_ITEMS = [("list of a number", "[1]", REFUSE), ("list of null", "[null]", REFUSE),
               ("list of an object", '[{"a":1}]', REFUSE)]

# Conditions of a rule or a query's filters with values at the edges of their types.
EDGE_CONDITIONS = [
    ("relative date 2^32-1 days", {"type": "relative_date", "days": 4294967295}),
    ("year 2^32-1", {"type": "year", "year": 4294967295}),
    ("year 0", {"type": "year", "year": 0}),
    ("month 2^32-1", {"type": "month", "year": 2024, "month": 4294967295}),
    ("month 0 of year 2^32-1", {"type": "month", "year": 4294967295, "month": 0}),
    ("date range of paths", {"type": "date_range", "start": "../../etc/passwd", "end": "\u0000"}),
    ("date range past any date", {"type": "date_range", "start": "99999-99-99", "end": "-1"}),
    ("colour tolerance 1e308", {"type": "color", "r": 255, "g": 0, "b": 0, "tolerance": 1e308}),
    ("colour tolerance -1", {"type": "color", "r": 255, "g": 0, "b": 0, "tolerance": -1}),
    ("rating at least 2^32-1", {"type": "rating_min", "value": 4294967295}),
    ("rating at most 2^32-1", {"type": "rating_max", "value": 4294967295}),
    ("tag with a NUL", {"type": "tag", "name": "a\u0000b"}),
]
BAD_CONDITIONS = [
    ("unknown condition", {"type": "nope"}),
    ("year -1", {"type": "year", "year": -1}),
    ("year 1e308", {"type": "year", "year": 1e308}),
    ("colour 256", {"type": "color", "r": 256, "g": 0, "b": 0, "tolerance": 1}),
    ("condition without its type", {"days": 1}),
]
QUERY_CASES = ([(f"filter: {n}", text({"filters": [c]}), ANY) for n, c in EDGE_CONDITIONS] +
               [(f"filter: {n}", text({"filters": [c]}), REFUSE) for n, c in BAD_CONDITIONS] +
               [("semantic of a number", text({"semantic": 5}), REFUSE),
                ("filters of a string", text({"filters": "x"}), REFUSE)])
RULE_CASES = ([string_case(f"rule: {n}", json.dumps({"conditions": [c]})) for n, c in EDGE_CONDITIONS] +
              [string_case(f"rule: {n}", json.dumps({"conditions": [c]}), REFUSE) for n, c in BAD_CONDITIONS])

TEXT = Kind("string", text("sweep"))
FILE = Kind("string", text(PHOTO), extra=[string_case("photo with a NUL and more", PHOTO + "\u0000/../../etc/passwd")])
# A command that reads or changes the file itself: a photo beside the library is out of its reach,
# named directly or through the library's folder.
SCOPED_FILE = FILE.plus(string_case("photo beside the library", OUTSIDE_PHOTO, REFUSE),
                        string_case("photo beside the library through ..",
                                    f"{LIBRARY}/../{os.path.relpath(OUTSIDE_PHOTO, os.path.dirname(LIBRARY))}",
                                    REFUSE))
DIR = Kind("string", text(LIBRARY), extra=[string_case("library with a NUL and more", LIBRARY + "\u0000/../../etc")])
# A save or open target only a dialog of this run may name: none did.
DIALOG = Kind("string", text(f"{OUTSIDE}/sweep.json"), REFUSE,
              [string_case("outside save target", f"{OUTSIDE}/sweep.json", REFUSE),
               string_case("outside archive", f"{OUTSIDE}/sweep.zip", REFUSE),
               string_case("NUL before an extension", "/etc/passwd\u0000.json", REFUSE)])
RULE = Kind("string", text('{"conditions":[]}'), REFUSE, RULE_CASES)
BASE64 = Kind("string", text("aGVsbG8="), REFUSE)
DIRECTION = Kind("string", text("left"), REFUSE)
# Any existing folder may take a backup (the automatic backup's folder was chosen in an earlier
# run); what is no folder, or holds a NUL, is refused.
BACKUP_DIR = Kind("string", text(BACKUPS), REFUSE, [string_case("folder with a NUL and more", BACKUPS + "\u0000/sub", REFUSE)])
DATE_PART = Kind("string", text("05"), REFUSE, [string_case("13", "13"), string_case("00", "00"),
                                               string_case("digits past any date", "99999999999999999999", REFUSE)])
COUNT = Kind("number", "1", REFUSE, [FRACTION] + LARGEST)
BYTE = Kind("number", "10", REFUSE, [FRACTION, ("256", "256", REFUSE)])
U32 = Kind("number", "256", REFUSE, [FRACTION, ("2^32-1", "4294967295", ANY), ("2^32", "4294967296", REFUSE)])
# Above 5 is stored as 5 (ratings.hpp): only the photo the sweep rates, never the user's, takes them.
RATING = Kind("number", "3", REFUSE, [FRACTION, ("6", "6", ANY), ("2^32-1", "4294967295", ANY),
                                      ("2^32", "4294967296", REFUSE)])
REAL = Kind("number", "0.5", ANY)
BOOL = Kind("bool", "false", REFUSE)
RECORD = Kind("object", "{}")
# The AI configuration and the close behaviour take any value, applying what they know of it and
# leaving the rest as it was (bridge/settings.hpp): a success there is their answer.
LENIENT_RECORD = Kind("object", "{}", wrong=ANY)
LIST = Kind("array", "[]", extra=WRONG_ITEMS[:2])
PATHS = Kind("array", text([PHOTO]), extra=WRONG_ITEMS)
DIRS = PATHS.based(text([LIBRARY]))


def records(*cases):
    """Records whose members have the wrong type: refused whole, nothing stored."""
    return RECORD.plus(*[(f"record: {text(c)[:40]}", text(c), REFUSE) for c in cases])


# Every required argument of a command, with its kind; optional ones (.opt()) are absent from
# the other cases' bodies.
REQUIRED = {
    "batch_set_rating": {"paths": PATHS.based(text([PHOTO_RATED_BY_SWEEP])), "rating": RATING},
    "composite_search": {"query": RECORD.based('{"semantic":"sweep"}').plus(*QUERY_CASES), "topK": COUNT,
                         "offset": COUNT.opt(), "pageSize": COUNT.opt()},
    "create_smart_album": {"name": TEXT, "ruleJson": RULE, "icon": TEXT.opt()},
    "debug_path_match": {"imagePath": FILE},
    "ensure_blurhashes": {"paths": PATHS},
    "export_album_zip": {"path": DIALOG, "albumName": TEXT, "photoPaths": PATHS, "cover": TEXT.opt()},
    "extract_ocr_on_demand": {"path": SCOPED_FILE},
    "get_blurhashes": {"paths": PATHS},
    "get_blurry_photos": {"threshold": REAL, "limit": COUNT.opt()},
    "get_dir_exclusions": {"dir": DIR},
    "get_dir_stats": {"dirs": DIRS},
    "get_image": {"path": FILE},
    "get_images_batch": {"paths": PATHS, "existingOnly": BOOL.opt()},
    "get_original_image": {"path": FILE},
    "get_photo_display_size": {"path": FILE},
    "get_photo_file_size": {"path": FILE},
    "get_photo_file_times": {"path": SCOPED_FILE},
    "get_photo_texts": {"path": FILE},
    "get_photos_by_paths": {"paths": PATHS},
    "get_photos_by_tag": {"tag": TEXT, "pageSize": COUNT.opt()},
    "get_preview_image": {"path": SCOPED_FILE, "background": BOOL, "targetPx": U32.opt()},
    "get_smart_album_photos": {"id": TEXT, "offset": COUNT.opt(), "limit": COUNT.opt()},
    "get_subdirs": {"dir": DIR},
    "get_tiny_image": {"path": SCOPED_FILE},
    "import_album_zip": {"path": DIALOG},
    "load_album_import": {"path": DIALOG},
    "prefetch_thumbnails": {"paths": PATHS},
    "prescan_dir": {"dir": DIR},
    "preview_smart_album": {"ruleJson": RULE},
    "record_behavior_events": {"events": LIST},
    "rotate_image": {"path": SCOPED_FILE, "direction": DIRECTION},
    "save_album_export": {"path": DIALOG, "data": TEXT},
    "save_analytics_events": {"events": LIST},
    "search": {"keyword": TEXT, "topK": COUNT, "offset": COUNT.opt(), "pageSize": COUNT.opt()},
    "search_by_color": {"r": BYTE, "g": BYTE, "b": BYTE, "limit": COUNT.opt()},
    "search_by_date": {"year": DATE_PART.based(text("2024")), "month": DATE_PART.opt(), "day": DATE_PART.opt(),
                       "limit": COUNT.opt(), "offset": COUNT.opt(), "pageSize": COUNT.opt()},
    "search_by_text": {"keyword": TEXT, "limit": COUNT.opt()},
    "search_next_page": {"searchId": COUNT, "page": COUNT.based("0")},
    "search_similar_from_base64": {"data": BASE64, "topK": COUNT.opt(), "pageSize": COUNT.opt()},
    "search_similar_images": {"imagePath": SCOPED_FILE, "topK": COUNT.opt(), "pageSize": COUNT.opt()},
    "search_suggest": {"prefix": TEXT, "limit": COUNT.opt()},
    "set_blurhash_paused": {"paused": BOOL},
    "set_dir_exclusions": {"dir": DIR, "excluded": LIST},
    "set_governor_config": {"config": records({"cpu_threshold": "x"}, {"cpu_threshold": 1e308},
                                              {"memory_threshold": -1})},
    "set_ml_config": {"computeBackend": TEXT, "modelDownloadUrl": TEXT},
    "set_photo_rating": {"path": FILE.based(text(PHOTO_RATED_BY_SWEEP)), "rating": RATING},
    "smart_pick": {"paths": PATHS},
    "submit_feedback": {"category": TEXT, "message": TEXT, "appVersion": TEXT, "screenshot": TEXT.opt()},
    # Only wrongly typed records are sent: a well-formed one would replace the user's set.
    "sync_set_ai_config": {"data": LENIENT_RECORD},
    "sync_set_albums": {"data": records({"albums": "x"}, {"albums": [1]}, {"albums": [{"id": 1}]})},
    "sync_set_behavior": {"data": LENIENT_RECORD},
    "sync_set_favorites": {"data": records({"favorites": "x"}, {"favorites": [1]})},
    "sync_set_page_memory": {"data": RECORD},
    "sync_set_rotations": {"data": records({"rotations": {PHOTO: "90"}}, {"rotations": {PHOTO: 1e308}},
                                           {"rotations": {PHOTO: 18446744073709551616}})},
    "sync_set_settings": {"data": records({"image_dirs": "x"}, {"image_dirs": ["../../etc"]},
                                          {"photos_per_page": -1}, {"photos_per_page": 1e308},
                                          {"language": 5})},
    "sync_set_tags": {"data": records({"tags": "x"}, {"tags": {PHOTO: "cat"}}, {"tags": {PHOTO: [1]}})},
    # A word outside the status vocabulary is replaced by the real counts' (source_status.hpp); the
    # error text and the stopped flag are stored as given, so they are left out.
    "update_source_status": {"dir": DIR, "status": TEXT, "total": COUNT.opt(), "indexed": COUNT.opt(),
                             "thumbnails": COUNT.opt()},
    "verify_dedup_deletions": {"intents": LIST},
    "write_backup_to_dir": {"dir": BACKUP_DIR, "content": TEXT},
    "write_backup_to_file": {"path": DIALOG, "content": TEXT},
}

# Commands whose arguments are all optional: an empty or typed body runs them for real, so they
# get only the bodies the server refuses before any command runs.
ALL_OPTIONAL = {
    "auto_categorize_apply": "sampleLimit; writes categories into the library",
    "auto_categorize_preview": "sampleLimit",
    "auto_classify": "threshold; runs the classification",
    "auto_tag": "topK, threshold; runs the tagging",
    "backfill_colors": "batchSize; writes colours",
    "backfill_ocr": "batchSize; runs text recognition",
    "embed_images_stream": "onProgress; indexes the library",
    "find_duplicates_all": "threshold, scope, onProgress; a whole-library scan",
    "generate_moments": "every parameter has a default; rewrites the moments",
    "get_recent_photos": "every paging argument has a default",
    "list_analytics_events": "days",
    "scan_blur_scores": "onProgress; scores every photo",
    "set_embed_batch": "value; absent resets the batch size",
}

# Commands that get nothing at all: what they do cannot be undone by the sweep or leaves the
# process (the hostile input would be refused, but a slip would cost the user or the machine).
NEVER = {
    "check_for_updates": "reaches the update feed over the network",
    "download_and_install_update": "downloads and installs, then restarts",
    "download_model": "downloads the models",
    "restart_app": "restarts the process",
    "resolve_close_behavior": "may exit the process",
    "open_image": "starts the desktop's opener",
    "open_in_explorer": "opens the file manager",
    "open_recycle_bin": "opens the file manager",
    "delete_image": "moves a photo to the Trash",
    "delete_images": "moves photos to the Trash",
    "delete_dir_index": "removes a folder's index",
    "delete_smart_album": "deletes a smart album",
    "purge_missing_photo": "removes a photo's rows",
    "forget_auto_tag": "removes an automatic tag from photos",
    "undo_auto_categorize": "removes applied categories",
    "dedup_photos": "removes duplicate photo rows",
    "dedup_index": "removes duplicate vectors",
    "clear_all_index": "clears the index",
    "clear_analytics": "clears the usage records",
    "clear_behavior_data": "clears the behaviour records",
    "clear_feedback": "clears the feedback",
    "clear_ocr_data": "clears the recognised texts",
    "clear_thumbnail_cache": "clears the thumbnail cache",
}

# Bodies the server refuses before any command runs: not JSON, or JSON that is no object, as
# (name, body, declared type).
JSON_TYPE, FORM_TYPE = "application/json", "application/x-www-form-urlencoded"
BAD_BODIES = [("not JSON", b"hello", JSON_TYPE), ("cut-off object", b'{"a":', JSON_TYPE),
              ("a list", b"[1,2]", JSON_TYPE), ("a string", b'"x"', JSON_TYPE), ("a number", b"42", JSON_TYPE),
              ("null", b"null", JSON_TYPE), ("nested 100000 deep", b"[" * 100000, JSON_TYPE),
              ("invalid UTF-8", b'{"a":"\xff\xfe"}', JSON_TYPE),
              ("a form past 8 KiB", b"a=" + b"b" * 9000, FORM_TYPE)]

# Read before and after the sweep: nothing the user made may change.
STORES = [("sync_get_albums", {}), ("sync_get_tags", {}), ("sync_get_favorites", {}),
          ("sync_get_rotations", {}), ("sync_get_sources", {}), ("sync_get_settings", {}),
          ("sync_get_behavior", {}), ("sync_get_page_memory", {}), ("sync_get_ai_config", {}),
          ("get_governor_config", {}), ("get_ml_config", {}), ("get_dir_exclusions", {"dir": LIBRARY}),
          ("get_photos_by_paths", {"paths": [PHOTO]})]

# QM_SWEEP_VERBOSE=1 lists the cases a command accepted, for a look at what it took.
VERBOSE = bool(os.environ.get("QM_SWEEP_VERBOSE"))
PASSWD_LINE = re.compile(rb"root:[^:\"]*:0:0:")

failures = []


def failed(message):
    failures.append(message)


def post(command, body, content_type=JSON_TYPE):
    """(status, body bytes), or (None, reason) when no HTTP answer came in time."""
    conn = http.client.HTTPConnection("127.0.0.1", int(PORT), timeout=TIMEOUT)
    try:
        conn.request("POST", f"/ipc/{command}", body=body,
                     headers={"Authorization": f"Bearer {TOKEN}", "Content-Type": content_type})
        answer = conn.getresponse()
        return answer.status, answer.read()
    except Exception as e:  # a timeout, a reset or a closed connection are all no answer
        return None, repr(e).encode()
    finally:
        conn.close()


def readable(status, body):
    """The reason the UI could not read this answer, or None."""
    if status is None:
        return f"no answer: {body.decode(errors='replace')[:200]}"
    if status not in (200, 422):
        return f"HTTP {status}"
    try:
        value = json.loads(body.decode("utf-8")) if body else None
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        return f"a body that is no JSON ({e})"
    if status == 422 and not (isinstance(value, str) and value):
        return "an error without its text"
    # A library's own exception text says nothing the user can act on.
    if status == 422 and "exception" in value:
        return f"an exception's text for an error: {value[:200]}"
    return None


def body_of(args):
    return ("{" + ",".join(f"{text(k)}:{v}" for k, v in args.items()) + "}").encode()


def command_cases(command):
    """(case name, body bytes, expectation, declared type) of one command."""
    out = [(f"body: {name}", body, REFUSE, content_type) for name, body, content_type in BAD_BODIES]
    kinds = REQUIRED.get(command, {})
    base = {key: kind.base for key, kind in kinds.items() if not kind.optional}
    for key, kind in kinds.items():
        if not kind.optional:
            out.append((f"{key} missing", body_of({k: v for k, v in base.items() if k != key}), REFUSE, JSON_TYPE))
        for name, frag, expected in cases_of(kind):
            out.append((f"{key}: {name}", body_of({**base, key: frag}), expected, JSON_TYPE))
    return out


def sweep(command):
    for name, body, expected, content_type in command_cases(command):
        status, answer = post(command, body, content_type)
        why = readable(status, answer)
        if why:
            failed(f"{command} [{name}]: {why}")
        elif expected == REFUSE and status != 422:
            failed(f"{command} [{name}]: answered {status} {answer[:200]!r} for input it must refuse")
        elif answer and PASSWD_LINE.search(answer):
            failed(f"{command} [{name}]: the answer holds /etc/passwd")
        elif status == 200 and VERBOSE:
            print(f"accepted: {command} [{name}]: {answer[:160]!r}")
    status, answer = post("get_index_state", b"{}")
    if status != 200:
        failed(f"after {command}: a plain read answered {status} {answer[:200]!r}")


def read_stores():
    out = {}
    for command, args in STORES:
        status, answer = post(command, json.dumps(args).encode())
        if command == "sync_get_sources" and status == 200:
            # A report of the folder done stamps its scan time again: the one member that may move.
            sources = json.loads(answer)
            for record in sources.get("sources", {}).values():
                record.pop("last_scan_at", None)
            answer = json.dumps(sources).encode()
        out[command] = (status, answer)
    return out


def table_commands():
    with open(TABLE_CPP, encoding="utf-8") as f:
        rows = re.findall(r'\{"(\w+)", Answer::\w+, "([^"]*)"\}', f.read())
    return {name: [a for a in args.split(",") if a] for name, args in rows}


def main():
    table = table_commands()  # a table whose rows no longer read leaves every command below unknown
    for command, kinds in REQUIRED.items():
        if command not in table:
            failed(f"{command} is no command of the table")
        elif not set(kinds) <= set(table[command]):
            failed(f"{command}: {sorted(set(kinds) - set(table[command]))} are none of its arguments")
    for command in list(ALL_OPTIONAL) + list(NEVER):
        if command not in table:
            failed(f"{command} is no command of the table")
    # "app" is the shell's handle, never a key of the body.
    unplaced = [c for c, args in table.items() if set(args) - {"app"} and c not in REQUIRED
                and c not in ALL_OPTIONAL and c not in NEVER]
    for command in unplaced:
        failed(f"{command} takes arguments but is in none of the sweep's tables")

    before = read_stores()
    for command, (status, answer) in before.items():
        if status != 200:
            failed(f"store read {command} answered {status} {answer[:200]!r} before the sweep")
    commands = [c for c in table if c not in NEVER]
    with ThreadPoolExecutor(max_workers=4) as pool:
        list(pool.map(sweep, commands))
    after = read_stores()
    for command in before:
        if after[command] != before[command]:
            failed(f"{command} changed: {before[command][1][:300]!r} -> {after[command][1][:300]!r}")
    cases = sum(len(command_cases(c)) for c in commands)
    print(f"swept {len(commands)} commands with {cases} bodies; {len(NEVER)} left out")
    for f in failures:
        print(f"FAIL: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
