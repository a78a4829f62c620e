#!/usr/bin/env bash
# Albums and backups through one running quillmere --serve: the preset smart albums appear once
# whatever the number of starts, a bad rule stores nothing, an album exported to a dialog-chosen
# ZIP opens in unzip and imports under imported_albums, a deflated re-pack is refused, and a
# backup lands byte for byte at a dialog-chosen file or folder while other paths are refused.
source "$(dirname "$0")/lib.sh"

mkdir -p "$WORK/pics/a" "$WORK/pics/b" "$WORK/out" "$WORK/repack"
head -c 60000 /dev/urandom >"$WORK/pics/a/IMG_1.jpg"
head -c 60000 /dev/urandom >"$WORK/pics/b/IMG_1.jpg"
printf '{"version":1,"tags":{"猫":["/p/a.jpg"]}}' >"$WORK/backup-content.json"
content="$(cat "$WORK/backup-content.json")"
# The dialog answers in order: the photo folder, the archive to write, the archive to read, the
# re-packed archive, the backup file.
dialogs="[\"$WORK/pics\", \"$WORK/out/album.zip\", \"$WORK/out/album.zip\", \"$WORK/repack/deflated.zip\", \"$WORK/out/backup.json\"]"

check "serve starts" start_serve A QUILLMERE_IPC_TOKEN=alb "QUILLMERE_TEST_DIALOG=$dialogs"
P="$A_PORT"
count_presets() { [[ "$(ipc "$P" alb get_smart_albums '{}' | grep -o '"id"' | wc -l)" == "$1" ]]; }
check "four presets seeded" wait_for 30 count_presets 4
list="$(ipc "$P" alb get_smart_albums '{}')"
check "presets newest first, keys in their order" grep -q '^200 \[{"id":"[0-9a-f-]\{36\}","name":"未评分","icon":"circle","rule_json":"{\\"conditions\\":\[{\\"type\\":\\"rating_max\\",\\"value\\":0}\],\\"match_all\\":true}","cover":"","created_at":' <<<"$list"
r="$(ipc "$P" alb create_smart_album '{"name":"x","ruleJson":"{\"conditions\":[{\"type\":\"nope\"}]}"}')"
check "a bad rule answers the prefixed error" grep -q '^422 "规则 JSON 无效: ' <<<"$r"
check "and stores nothing" count_presets 4
check "preview of an empty library" test "$(ipc "$P" alb preview_smart_album '{"ruleJson":"{\"conditions\":[]}"}')" = "200 0"
id="$(ipc "$P" alb create_smart_album '{"name":"mine","ruleJson":"{\"conditions\":[]}"}' | sed -n 's/^200 "\(.*\)"$/\1/p')"
check "a good rule makes an album" test -n "$id"
check "its page" test "$(ipc "$P" alb get_smart_album_photos "{\"id\":\"$id\",\"limit\":5}")" = '200 {"photos":[],"total":0,"hasMore":false}'
check "unknown album" test "$(ipc "$P" alb get_smart_album_photos '{"id":"none"}')" = '422 "智能相册不存在"'
check "delete" test "$(ipc "$P" alb delete_smart_album "{\"id\":\"$id\"}")" = "200 null"

check "photo folder chosen" test "$(ipc "$P" alb 'plugin:dialog|open' '{"directory":true}')" = "200 \"$WORK/pics\""
check "archive target chosen" test "$(ipc "$P" alb 'plugin:dialog|save' '{}')" = "200 \"$WORK/out/album.zip\""
r="$(ipc "$P" alb export_album_zip "{\"path\":\"$WORK/out/album.zip\",\"albumName\":\"旅行\",\"photoPaths\":[\"$WORK/pics/a/IMG_1.jpg\",\"$WORK/pics/b/IMG_1.jpg\"],\"cover\":\"$WORK/pics/b/IMG_1.jpg\"}")"
check "export answers its counts" test "$r" = '200 {"written":2,"skipped":0,"requested":2}'
check "unzip tests the archive" unzip -tq "$WORK/out/album.zip"
unzip -Zv "$WORK/out/album.zip" >"$WORK/zipinfo.txt" 2>&1
check "entries are stored" test "$(grep -c 'compression method:.*none (stored)' "$WORK/zipinfo.txt")" = 3
unzip -Z1 "$WORK/out/album.zip" >"$WORK/names.txt"
check "entry names and manifest" test "$(tr '\n' ' ' <"$WORK/names.txt")" = "images/0001_IMG_1.jpg images/0002_IMG_1.jpg manifest.json "
r="$(ipc "$P" alb export_album_zip "{\"path\":\"$WORK/out/other.zip\",\"albumName\":\"x\",\"photoPaths\":[\"$WORK/pics/a/IMG_1.jpg\"]}")"
check "an export target no dialog chose is refused" test "$r" = "422 \"路径不在允许的范围内: $WORK/out/other.zip\""

check "archive to import chosen" test "$(ipc "$P" alb 'plugin:dialog|open' '{}')" = "200 \"$WORK/out/album.zip\""
r="$(ipc "$P" alb import_album_zip "{\"path\":\"$WORK/out/album.zip\"}")"
imported="$A_DIR/data/quillmere/imported_albums/旅行"
check "import answers its album" test "$r" = "200 {\"name\":\"旅行\",\"photos\":[\"$imported/0001_IMG_1.jpg\",\"$imported/0002_IMG_1.jpg\"],\"cover\":\"$imported/0002_IMG_1.jpg\"}"
check "imported bytes equal the originals" cmp "$imported/0002_IMG_1.jpg" "$WORK/pics/b/IMG_1.jpg"
(cd "$WORK/repack" && unzip -q "$WORK/out/album.zip" && zip -q -9 -r deflated.zip images manifest.json)
check "re-packed archive chosen" test "$(ipc "$P" alb 'plugin:dialog|open' '{}')" = "200 \"$WORK/repack/deflated.zip\""
r="$(ipc "$P" alb import_album_zip "{\"path\":\"$WORK/repack/deflated.zip\"}")"
check "a deflated archive is refused with the method text" grep -q '^422 "读取 manifest.json 失败: 不支持的压缩方式（method=8）' <<<"$r"

r="$(ipc "$P" alb write_backup_to_file "$(jq -n --arg p "$WORK/out/backup.json" --arg c "$content" '{path:$p,content:$c}')")"
check "a backup path no dialog returned is refused" test "$r" = "422 \"路径不在允许的范围内: $WORK/out/backup.json\""
check "backup file chosen" test "$(ipc "$P" alb 'plugin:dialog|save' '{}')" = "200 \"$WORK/out/backup.json\""
check "backup written" test "$(ipc "$P" alb write_backup_to_file "$(jq -n --arg p "$WORK/out/backup.json" --arg c "$content" '{path:$p,content:$c}')")" = "200 null"
check "backup file is the content sent" cmp "$WORK/out/backup.json" "$WORK/backup-content.json"
r="$(ipc "$P" alb write_backup_to_dir "$(jq -n --arg d "$WORK/out" --arg c "$content" '{dir:$d,content:$c}')")"
name="$(sed -n 's/^200 "\(quillmere-backup-[0-9]\{8\}-[0-9]\{6\}\.json\)"$/\1/p' <<<"$r")"
check "backup into a folder answers its file name" test -n "$name"
check "backup in the folder is the content sent" cmp "$WORK/out/$name" "$WORK/backup-content.json"
check "a missing folder is refused" test "$(ipc "$P" alb write_backup_to_dir "{\"dir\":\"$WORK/nope\",\"content\":\"x\"}")" = "422 \"目录不存在: $WORK/nope\""

# A second start on the same data folder seeds nothing.
kill -TERM "$A_PID"
check "first run exits" wait_gone "$A_PID" 10
check "second run starts" start_serve A QUILLMERE_IPC_TOKEN=alb
P="$A_PORT"
check "second run opened the library" wait_log "$A_DIR/err.txt" "[Startup] 只读元数据库已就绪" 30
library_open_with_four() { grep -qF "只读元数据库已就绪" "$A_DIR/err.txt" && count_presets 4; }
check "still four presets after a second start" wait_for 10 library_open_with_four
check "no second seeding logged" test "$(grep -c '已创建预置智能相册' "$A_DIR/err.txt")" = 0
kill -TERM "$A_PID"; wait_gone "$A_PID" 10
finish
