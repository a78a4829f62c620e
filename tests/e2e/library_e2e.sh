#!/usr/bin/env bash
# quillmere --serve without models, on a photo folder and a data folder on the same file
# system: folder suggestions, sub-folders and exclusions, file facts, the recorded opener,
# rotation, deletion to the freedesktop Trash, the purge of vanished photos (a fake mountinfo
# unplugs a drive), and clearing the index per folder and whole.
# Usage: library_e2e.sh QUILLMERE_BIN
source "$(dirname "$0")/lib.sh"
PHOTOS="$WORK/photos"
DRIVE="$WORK/drive"
USB="$WORK/media/usb/Photos"  # a drive under the (test) mount area, plugged or not by a fake mountinfo
ODD='odd name $(touch x) "q".jpg'
mkdir -p "$PHOTOS/Case" "$PHOTOS/case" "$PHOTOS/album.jpg" "$DRIVE" "$WORK/L/data/quillmere" "$WORK/L/config" \
  "$WORK/home/Bilder" "$WORK/home/Desktop"
photo() { convert -size 1024x768 xc:"$2" -attenuate 0.4 +noise Gaussian -quality 92 "$1"; }
photo "$PHOTOS/a.jpg" '#806040'
photo "$PHOTOS/b.jpg" '#408060'
photo "$PHOTOS/$ODD" '#604080'
photo "$PHOTOS/turn.jpg" '#a08060'
photo "$PHOTOS/Case/c.jpg" '#6080a0'
photo "$DRIVE/d.jpg" '#80a060'
mkdir -p "$USB" "$WORK/proc/proc/self"
photo "$USB/e.jpg" '#a0a060'
photo "$USB/f.jpg" '#60a0a0'
mountinfo() {  # mountinfo plugged|unplugged
  { echo "22 1 8:1 / / rw - ext4 /dev/sda1 rw"
    [[ $1 == plugged ]] && echo "40 22 8:17 / $WORK/media/usb rw - vfat /dev/sdb1 rw"; } >"$WORK/proc/proc/self/mountinfo"
}
mountinfo plugged
photo "$WORK/outside.jpg" '#a06080'
exiv2 -M'set Exif.Image.Orientation Short 1' "$PHOTOS/turn.jpg"
# Automatic indexing stays off: its watcher would purge a deleted photo on its own, racing the
# purge command this script checks.
printf '{"image_dirs":["%s","%s","%s"],"auto_index_enabled":false,"auto_index_default_applied":true}' "$PHOTOS" "$DRIVE" "$USB" >"$WORK/L/data/quillmere/config.json"
printf 'XDG_PICTURES_DIR="$HOME/Bilder"\nXDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOCUMENTS_DIR="$HOME/"\n' \
  >"$WORK/L/config/user-dirs.dirs"
OPENED="$WORK/opener.log"
TRASH="$WORK/L/data/Trash"

py() { /usr/bin/python3 -c "import json,sys,hashlib; d=json.loads(sys.stdin.read().split(' ',1)[1]); print($1)"; }
thumb_of() { echo "$L_DIR/data/quillmere/thumbnails/v3_$(printf '%s' "$1" | md5sum | cut -c1-12).jpg"; }
q() { /usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1]))' "$1"; }

check "instance starts" start_serve L QUILLMERE_IPC_TOKEN=l QUILLMERE_MODEL_DIR= HOME="$WORK/home" \
  QUILLMERE_TEST_OPENER_LOG="$OPENED" QUILLMERE_TEST_PROC_ROOT="$WORK/proc" QUILLMERE_TEST_MOUNT_AREA="$WORK/media"
ipc "$L_PORT" l notify_ui_ready '{}' >/dev/null
indexed="$(curl -s -m 200 -H 'Authorization: Bearer l' -H 'Content-Type: application/json' -d '{}' \
  "http://127.0.0.1:$L_PORT/ipc/embed_images_stream")"
check "indexing ran" test "$indexed" = '{"status":"started"}'
check "every photo has a row" test "$(ipc "$L_PORT" l get_photo_total '{}')" = "200 8"

# Folders.
check "suggestions: the known folders that exist, home itself left out" \
  test "$(ipc "$L_PORT" l suggest_image_dirs '{}')" = "200 [\"$WORK/home/Bilder\",\"$WORK/home/Desktop\"]"
subdirs="$(ipc "$L_PORT" l get_subdirs "{\"dir\":\"$PHOTOS\"}")"
check "sub-folders differing in case are both listed, in name order" \
  test "$(py "[s['name'] for s in d][0] + ' ' + ' '.join(sorted(s['name'] for s in d[1:]))" <<<"$subdirs")" = "album.jpg Case case"
check "a sub-folder's path joins with /" grep -qF "{\"name\":\"Case\",\"path\":\"$PHOTOS/Case\",\"has_images\":true}" <<<"$subdirs"
# The empty sub-folder: an excluded folder's photos leave the index at once.
check "exclusions are saved" test "$(ipc "$L_PORT" l set_dir_exclusions "{\"dir\":\"$PHOTOS/\",\"excluded\":[\"$PHOTOS/case\"]}")" = "200 null"
check "and come back as saved" test "$(ipc "$L_PORT" l get_dir_exclusions "{\"dir\":\"$PHOTOS\"}")" = "200 [\"$PHOTOS/case\"]"
check "the other case is another folder" test "$(ipc "$L_PORT" l get_dir_exclusions "{\"dir\":\"$WORK/Photos\"}")" = "200 []"

# File facts and opening.
size_a="$(stat -c %s "$PHOTOS/a.jpg")"
size_b="$(stat -c %s "$PHOTOS/b.jpg")"
check "file size" test "$(ipc "$L_PORT" l get_photo_file_size "{\"path\":\"$PHOTOS/a.jpg\"}")" = "200 $size_a"
touch -d '2021-06-01 00:00:00.5 UTC' "$PHOTOS/b.jpg"
check "file times" grep -qF '"modified":1622505600.5}' <<<"$(ipc "$L_PORT" l get_photo_file_times "{\"path\":\"$PHOTOS/b.jpg\"}")"
check "open_image answers null" test "$(ipc "$L_PORT" l open_image "{\"path\":$(q "$PHOTOS/$ODD")}")" = "200 null"
check "open_in_explorer answers null" test "$(ipc "$L_PORT" l open_in_explorer "{\"path\":$(q "$PHOTOS/$ODD")}")" = "200 null"
check "a folder opens itself" test "$(ipc "$L_PORT" l open_in_explorer "{\"path\":\"$PHOTOS/Case\"}")" = "200 null"
check "a file outside the library is not opened" grep -q '^422 ' <<<"$(ipc "$L_PORT" l open_image "{\"path\":\"$WORK/outside.jpg\"}")"
check "the Trash opens" test "$(ipc "$L_PORT" l open_recycle_bin '{}')" = "200 null"
expected_opener="$(/usr/bin/python3 -c '
import json,sys
for call, arg in [("open_path", sys.argv[1]), ("reveal_item_in_dir", sys.argv[1]), ("open_path", sys.argv[2]), ("open_url", "trash:///")]:
    print(json.dumps({"arg": arg, "call": call}, separators=(",", ":")))' "$PHOTOS/$ODD" "$PHOTOS/Case")"
check "the opener got one argument equal to the file, whatever its name" test "$(cat "$OPENED")" = "$expected_opener"
check "no shell ran the name" test ! -e "$WORK/L/x" -a ! -e x

# Rotation.
turn_thumb="$(thumb_of "$PHOTOS/turn.jpg")"
before="$(md5sum <"$PHOTOS/turn.jpg")"
cp "$PHOTOS/turn.jpg" "$WORK/turn.before"
check "rotate right answers null" test "$(ipc "$L_PORT" l rotate_image "{\"path\":\"$PHOTOS/turn.jpg\",\"direction\":\"right\"}")" = "200 null"
check "the orientation entry says 6" test "$(exiv2 -q -Pv -K Exif.Image.Orientation "$PHOTOS/turn.jpg")" = 6
check "only the orientation value changed" test "$(cmp -l "$WORK/turn.before" "$PHOTOS/turn.jpg" | wc -l)" = 1
check "its thumbnail is dropped" test ! -e "$turn_thumb"
check "no temp file is left" test -z "$(ls -A "$PHOTOS" | grep '^\.')"
for bad in "{\"path\":\"$PHOTOS/album.jpg\",\"direction\":\"left\"}" "{\"path\":\"$WORK/outside.jpg\",\"direction\":\"left\"}" \
  "{\"path\":\"$PHOTOS/turn.jpg\",\"direction\":\"up\"}"; do
  check "rotation refused: $bad" grep -q '^422 ' <<<"$(ipc "$L_PORT" l rotate_image "$bad")"
done
check "three more right turns restore the file" bash -c "for i in 1 2 3; do curl -s -o /dev/null -H 'Authorization: Bearer l' -H 'Content-Type: application/json' -d '{\"path\":\"$PHOTOS/turn.jpg\",\"direction\":\"right\"}' http://127.0.0.1:$L_PORT/ipc/rotate_image; done; test \"\$(md5sum <'$PHOTOS/turn.jpg')\" = '$before'"

# Deletion to the Trash.
deleted="$(ipc "$L_PORT" l delete_images "{\"paths\":[\"$PHOTOS/a.jpg\",\"$WORK/outside.jpg\",\"$PHOTOS/album.jpg\",\"$PHOTOS/b.jpg\"]}")"
check "delete answers its record" test "$deleted" = "200 {\"deleted\":[\"$PHOTOS/a.jpg\",\"$PHOTOS/b.jpg\"],\"failed\":[\"$WORK/outside.jpg\",\"$PHOTOS/album.jpg\"],\"db_removed\":2,\"freed_bytes\":$((size_a + size_b))}"
check "the files are in the Trash" test -f "$TRASH/files/a.jpg" -a -f "$TRASH/files/b.jpg"
check "with their .trashinfo records" grep -qF "Path=$PHOTOS/a.jpg" "$TRASH/info/a.jpg.trashinfo"
check "refused paths are untouched" test -f "$WORK/outside.jpg" -a -d "$PHOTOS/album.jpg"
check "their thumbnails are gone" test ! -e "$(thumb_of "$PHOTOS/a.jpg")"
check "their rows are gone" test "$(ipc "$L_PORT" l get_photo_total '{}')" = "200 6"
check "delete_image on a refused path answers false" test "$(ipc "$L_PORT" l delete_image "{\"path\":\"$WORK/outside.jpg\"}")" = "200 false"

# Purge.
check "a present file is not purged" test "$(ipc "$L_PORT" l purge_missing_photo "{\"path\":\"$PHOTOS/turn.jpg\"}")" = '200 {"status":"file_present","db_removed":0}'
rm "$PHOTOS/Case/c.jpg"
check "a vanished file on a present drive is purged" test "$(ipc "$L_PORT" l purge_missing_photo "{\"path\":\"$PHOTOS/Case/c.jpg\"}")" = '200 {"status":"purged","db_removed":1}'
rm "$DRIVE/d.jpg"
check "an empty source folder keeps its photo" test "$(ipc "$L_PORT" l purge_missing_photo "{\"path\":\"$DRIVE/d.jpg\"}")" = '200 {"status":"volume_unreachable","db_removed":0}'
rm "$USB/e.jpg"
mountinfo unplugged
check "a drive that mountinfo says is gone keeps its photo" test "$(ipc "$L_PORT" l purge_missing_photo "{\"path\":\"$USB/e.jpg\"}")" = '200 {"status":"volume_unreachable","db_removed":0}'
mountinfo plugged
check "the same drive plugged in loses it" test "$(ipc "$L_PORT" l purge_missing_photo "{\"path\":\"$USB/e.jpg\"}")" = '200 {"status":"purged","db_removed":1}'
check "so the kept rows stay" test "$(ipc "$L_PORT" l get_photo_total '{}')" = "200 4"

# Clearing.
check "delete_dir_index counts the folder's photos" test "$(ipc "$L_PORT" l delete_dir_index "{\"dir\":\"$DRIVE/\"}")" = "200 1"
check "the other folders keep their photos" test "$(ipc "$L_PORT" l get_photo_total '{}')" = "200 3"
check "clear_all_index counts what was left" test "$(ipc "$L_PORT" l clear_all_index '{}')" = "200 3"
check "the library is empty" test "$(ipc "$L_PORT" l get_photo_total '{}')" = "200 0"
check "the index state says cleared" grep -qF '"cleared":true' <<<"$(ipc "$L_PORT" l get_index_state '{}')"
check "the source folders stay" grep -qF "$DRIVE" "$L_DIR/data/quillmere/config.json"
kill -TERM "$L_PID"
check "exits on SIGTERM" wait_gone "$L_PID" 30
finish
