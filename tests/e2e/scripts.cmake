# The end-to-end scripts: each runs the built quillmere --serve (or the window under Xvfb) on a
# private data folder and checks one road through the whole program.
function(qm_e2e_script name script)
  add_test(NAME ${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e/${script} $<TARGET_FILE:quillmere> ${ARGN})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" LABELS e2e)
endfunction()

# The whole road with the tiny models: index a generated folder twice.
qm_e2e_script(indexing.serve_e2e indexing_e2e.sh ${QM_TINY_CLIP_DIR})
set_tests_properties(indexing.serve_e2e PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
# The sync commands through a running server. Like the bridge commands below, this script
# starts a server without models and calls commands: it mostly waits, so it takes one processor.
qm_e2e_script(library.sync_e2e library_sync_e2e.sh)
set_tests_properties(library.sync_e2e PROPERTIES TIMEOUT 180 PROCESSORS 1)
# Thumbnails: indexing, serving, events, and the queue across a kill -9, a SIGTERM and a restart.
qm_e2e_script(media.thumbnails_e2e thumbnails_e2e.sh)
set_tests_properties(media.thumbnails_e2e PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
# The start-up load, with the tiny models and without any.
qm_e2e_script(models.serve_e2e models_e2e.sh ${QM_TINY_CLIP_DIR})
set_tests_properties(models.serve_e2e PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)
# Another image encoder: every vector made again over its own row, the file's size kept.
qm_e2e_script(models.change_e2e model_change_e2e.sh ${QM_TINY_CLIP_DIR})
set_tests_properties(models.change_e2e PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
# Search with the tiny colour-aware models: index, search, page, repeat within 30 s, composite
# rules and a refused rule; ratings, dates, colours and a pasted image on the same server.
qm_e2e_script(search.serve_e2e search_e2e.sh ${QM_TINY_CLIP_DIR})
set_tests_properties(search.serve_e2e PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
# Without any model (basic mode): index, list, sort, filter, and search by file name.
qm_e2e_script(search.basic_e2e basic_e2e.sh)
set_tests_properties(search.basic_e2e PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
# The bridge commands.
qm_e2e_script(settings.bridge_e2e bridge_e2e.sh)
set_tests_properties(settings.bridge_e2e PROPERTIES TIMEOUT 180 PROCESSORS 1)
# The shell: --serve, a headless browser, the window under Xvfb. The browser and the window
# start heavy processes: alone, they neither slow down other tests' timing nor get slowed down.
foreach(script serve_e2e browser_e2e window_e2e)
  qm_e2e_script(shell.${script} ${script}.sh)
  set_tests_properties(shell.${script} PROPERTIES TIMEOUT 180 RUN_SERIAL TRUE)
endforeach()
# Every object answer, event and channel message of a running server in its record's form.
qm_e2e_script(records.forms_e2e record_forms_e2e.sh ${QM_TINY_CLIP_DIR})
set_tests_properties(records.forms_e2e PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
# Places, memories, statistics and moments on one server with the tiny models.
qm_e2e_script(places.serve_e2e places_e2e.sh ${QM_TINY_CLIP_DIR})
set_tests_properties(places.serve_e2e PROPERTIES TIMEOUT 300 PROCESSORS 2)
# Library management without models: folders, exclusions, file facts, the recorded opener,
# rotation, deletion to the Trash, the purge and clearing. One server that mostly waits.
qm_e2e_script(library.management_e2e library_e2e.sh)
set_tests_properties(library.management_e2e PROPERTIES TIMEOUT 180 PROCESSORS 1)
# Thumbnail generation runs, cache clearing and display previews on one server (no models), then
# the idle fill-in after the text-recognition backfill over three starts of a second one.
qm_e2e_script(media.thumbgen_e2e thumbgen_e2e.sh)
set_tests_properties(media.thumbgen_e2e PROPERTIES TIMEOUT 560 PROCESSORS 2)
# Text recognition with the real models: on demand, search, the backfill with its events and a
# cancel, a worker killed mid-request. The workers recognise on both cores: run alone.
qm_e2e_script(ocr.serve_e2e ocr_e2e.sh ${CMAKE_SOURCE_DIR}/tests/fixtures/ocr)
set_tests_properties(ocr.serve_e2e PROPERTIES TIMEOUT 420 RUN_SERIAL TRUE)
# Smart albums, album archives and backups through one server without models: mostly waits.
qm_e2e_script(albums.serve_e2e albums_e2e.sh)
set_tests_properties(albums.serve_e2e PROPERTIES TIMEOUT 180 PROCESSORS 1)
# Automatic indexing with the tiny models: the watcher, one batch per burst, the filters, a
# deletion, and a kill -9 during a full scan followed by restarts. It mostly waits.
qm_e2e_script(indexing.autoindex_e2e autoindex_e2e.sh ${QM_TINY_CLIP_DIR})
set_tests_properties(indexing.autoindex_e2e PROPERTIES TIMEOUT 420 PROCESSORS 2)
# Renames and moves, live and while closed, keep each photo's rows, thumbnail and vector. It mostly waits.
qm_e2e_script(indexing.moves_e2e moves_e2e.sh ${QM_TINY_CLIP_DIR})
set_tests_properties(indexing.moves_e2e PROPERTIES TIMEOUT 420 PROCESSORS 2)
# Usage records, feedback, behaviour suggestions, the change log and the signed update from a
# loopback HTTPS feed, on one server without models that mostly waits.
qm_e2e_script(usage.serve_e2e usage_e2e.sh)
set_tests_properties(usage.serve_e2e PROPERTIES TIMEOUT 180 PROCESSORS 1)
# Clean-up with the tiny models: duplicates (scan, cache, verification, deletion to the Trash),
# blur scores, the blurry list and the smart pick on one server.
qm_e2e_script(cleanup.serve_e2e cleanup_e2e.sh ${QM_TINY_CLIP_DIR})
set_tests_properties(cleanup.serve_e2e PROPERTIES TIMEOUT 300 PROCESSORS 2)
# Hostile bodies for every command of the command table on one small library without models:
# clear errors, no crash or sanitizer report, and the user's stores unchanged. Mostly waits.
qm_e2e_script(ipc.hostile_sweep_e2e hostile_sweep_e2e.sh ${CMAKE_SOURCE_DIR}/src/app/ipc/ipc_command_table.cpp)
set_tests_properties(ipc.hostile_sweep_e2e PROPERTIES TIMEOUT 120 PROCESSORS 2)
