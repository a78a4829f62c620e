#!/usr/bin/python3
"""Checks one JSON text (stdin) against a record's form, byte for byte where it matters.

Usage: record_forms.py FORM    (FORM: a record name below, "[Name]" for a list of it, or
"{Name}" for a map from text to it). Exit 0 when the text has the form; otherwise the first
difference on stderr and exit 1.

The text is read with its number tokens kept as written, so the check sees what the UI gets:
the object keys in their order, and each number's text. A 32-bit float must be the shortest
text that reads back to the same 32-bit value (0.85, never 0.8500000238418579); a 64-bit float
the shortest text of its double; either keeps a fraction or an exponent. Leaves may be null.
A key ending in "?" may be left out; every other key must be there, in the order given.
"""
import json
import sys

import numpy as np

S, U, I, B, F32, F64, ANY = "string", "unsigned", "integer", "bool", "f32", "f64", "any"


class Num:
    def __init__(self, text, is_float):
        self.text, self.is_float = text, is_float


class Obj:
    def __init__(self, pairs):
        self.pairs = pairs


SEARCH_RESULT = {"path": S, "similarity": F64, "datetime": S, "camera": S, "lens": S, "gps": S,
                 "location": S, "location_district": S, "width": U, "height": U, "rating": I}
EMBED_PROGRESS = {"is_running": B, "current": U, "total": U, "db_count": U, "status": S, "phase": S,
                  "error": S}
SOURCE_STATUS = {"status": S, "total": U, "indexed": U, "thumbnails": U, "last_scan_at": U,
                 "stopped_manually": B, "error": S, "skipped_non_utf8?": U, "reachable": B}

FORMS = {
    # watch states as their getters answer them: declared order
    "IndexState": {"db_count": U, "cleared": B, "auto_index_seq": U, "auto_index_status?": S,
                   "auto_index_new_count": U, "auto_index_current": U, "auto_index_total": U,
                   "auto_index_thumb_submitted": U, "auto_index_batch_size": U, "auto_index_last_error?": S},
    "ModelState": {"exists": B, "clip_ready": B, "model_dir": S, "inference_backend": S, "loading": B,
                   "init_hint": S},
    "PowerState": {"on_battery": B, "battery_percent": F32, "thermal_throttled": B},
    "SystemLoad": {"cpu_usage": F32, "memory_usage": F32, "process_memory_mb": F32, "total_memory_mb": F32,
                   "is_throttled": B, "max_concurrent": U, "active_permits": U, "active_workers": U,
                   "gpu_available": B, "gpu_memory_mb": U},
    "BackfillState": {"running": B, "done": U, "total": U, "status?": S},
    "ThumbnailGenState": {"running": B, "generated": U, "completed": U, "failed": U, "pending": U,
                          "processing": U, "total": U, "percent": F32, "speed_per_sec": F64, "status": S,
                          "done": B, "total_photos": U, "thumbnail_count": U},
    "AutoCategorizeState": {"running": B, "done": U, "applied": U, "status?": S},
    "MemoryPressureState": {"level": S},
    "EmbedProgress": EMBED_PROGRESS,
    "EmbedChannelMessage": {"id": I, "message": EMBED_PROGRESS},
    # status and settings answers
    "GovernorStatus": {"cpu_usage": F32, "process_memory_mb": F64, "total_memory_mb": F64, "memory_usage": F32,
                       "is_throttled": B, "active_permits": U, "max_concurrent": U, "active_workers": U},
    "ResourceGovernorConfig": {"cpu_threshold": F32, "memory_threshold": F32},
    "MlConfig": {"image_dirs": [S], "compute_backend": S, "model_download_url": S, "model_download_url_txt": S},
    "InferenceInfo": {"engine_name": S, "execution_provider": S, "clip_model_loaded": B, "image_count": U,
                      "model_dir": S},
    "ModelLoadResult": {"started": B, "loaded": B, "load_error": S},
    # search and listing answers
    "SearchResult": SEARCH_RESULT,
    "SearchPage": {"results": [SEARCH_RESULT], "hasMore": B, "searchId": U, "total": U, "totalMatches": U,
                   "capped": B, "incomplete": B},
    "PhotoDisplaySize": {"width": U, "height": U},
    "ColorMatch": {"path": S, "r": U, "g": U, "b": U, "distance": F64},
    "BatchProgress": {"processed": U, "total": U, "remaining": U},
    "FilterCandidates": {"cameras": [S], "locations": [S],
                         "locationTree": [{"city": S, "count": I, "districts": [{"name": S, "count": I}]}]},
    "PrescanResult": {"dir": S, "total_photos": U, "already_indexed": U, "already_thumbnailed": U,
                      "estimated_secs": U, "skipped_small": U, "min_photo_bytes": U},
    "DirCount": {"dir": S, "count": U},
    "ThumbnailRef": {"path": S},
    "BlurhashReady": {"items": [{"path": S, "hash": S}], "done": B},
    "SourceStatuses": {"sources": ("map", SOURCE_STATUS)},
    # the bridge's stores answer their value form: keys in byte order
    "AppSettings": {"image_dirs": [S], "language": S, "photos_per_page": U, "theme": S},
    "AiConfig": {"api_key": S, "chat_provider": S, "embedding_provider": S},
    "BehaviorState": {"close_action_prompted": B, "minimize_on_close": B, "show_tray_icon": B},
}


def digits(text):
    """The significant digits of a decimal text, without sign, point, exponent or edge zeros."""
    mantissa = text.lower().split("e")[0].lstrip("-").replace(".", "")
    return mantissa.strip("0") or "0"


def check_number(value, kind, where):
    if not isinstance(value, Num):
        return f"{where}: expected a number, got {value!r}"
    if kind in (U, I):
        if value.is_float:
            return f"{where}: expected an integer, got {value.text}"
        if kind == U and value.text.startswith("-"):
            return f"{where}: expected an unsigned integer, got {value.text}"
        return None
    if not value.is_float:
        return f"{where}: a float keeps its fraction, got {value.text}"
    if kind == F32:
        shortest = np.format_float_scientific(np.float32(value.text), unique=True)
    else:
        shortest = repr(float(value.text))
    if digits(value.text) != digits(shortest):
        return f"{where}: {value.text} is not the shortest {kind} text ({shortest})"
    return None


def check(value, form, where):
    if value is None:
        return None  # any leaf or record may be null where its record allows it
    if isinstance(form, tuple) and form[0] == "map":
        if not isinstance(value, Obj):
            return f"{where}: expected an object (map)"
        for key, item in value.pairs:
            problem = check(item, form[1], f"{where}.{key}")
            if problem:
                return problem
        return None
    if isinstance(form, dict):
        if not isinstance(value, Obj):
            return f"{where}: expected an object, got {value!r}"
        got = [k for k, _ in value.pairs]
        want = [k.rstrip("?") for k in form if not k.endswith("?") or k.rstrip("?") in got]
        if got != want:
            return f"{where}: keys {got}, the record's order is {want}"
        fields = {k.rstrip("?"): f for k, f in form.items()}
        for key, item in value.pairs:
            problem = check(item, fields[key], f"{where}.{key}")
            if problem:
                return problem
        return None
    if isinstance(form, list):
        if not isinstance(value, list):
            return f"{where}: expected a list, got {value!r}"
        for i, item in enumerate(value):
            problem = check(item, form[0], f"{where}[{i}]")
            if problem:
                return problem
        return None
    if form == ANY:
        return None
    if form == S:
        return None if isinstance(value, str) else f"{where}: expected a string, got {value!r}"
    if form == B:
        return None if isinstance(value, bool) else f"{where}: expected a boolean, got {value!r}"
    return check_number(value, form, where)


def whitespace_outside_strings(text):
    in_string = escaped = False
    for i, c in enumerate(text):
        if in_string:
            escaped, in_string = (False, True) if escaped else (c == "\\", c != '"')
        elif c == '"':
            in_string = True
        elif c in " \t\r\n":
            return f"not compact: whitespace at {i}"
    return None


def resolve(name):
    if name.startswith("[") and name.endswith("]"):
        return [resolve(name[1:-1])]
    if name.startswith("{") and name.endswith("}"):
        return ("map", resolve(name[1:-1]))
    return FORMS[name]


def main():
    name = sys.argv[1]
    text = sys.stdin.read()
    try:
        value = json.loads(text, object_pairs_hook=Obj, parse_float=lambda t: Num(t, True),
                           parse_int=lambda t: Num(t, False),
                           parse_constant=lambda t: Num(t, True))
    except ValueError as e:
        print(f"{name}: not one JSON text ({e}): {text[:200]}", file=sys.stderr)
        return 1
    problem = whitespace_outside_strings(text) or check(value, resolve(name), name)
    if problem:
        print(f"{problem}\n  text: {text[:400]}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
