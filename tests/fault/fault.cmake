# The fault suite (label "fault"): the server killed at its fault points and at chosen times of
# indexing, thumbnail generation, text recognition, folder removal and compaction, then started
# again and compared with a clean run; indexing into a small file system that fills up and is
# freed; a read-only data folder. Each script starts its own servers on private data folders.
function(qm_fault_script name script)
  add_test(NAME ${name} COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fault/${script} $<TARGET_FILE:quillmere> ${ARGN})
  # The servers mostly wait on one another's starts: two processors each.
  # A script that cannot make its fault here (no root for a mount) exits 77: reported as skipped.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" LABELS fault PROCESSORS 2 TIMEOUT 420
                       SKIP_RETURN_CODE 77)
endfunction()

qm_fault_script(fault.crash_indexing crash_recovery.sh ${QM_TINY_CLIP_DIR} indexing)
qm_fault_script(fault.crash_thumbnails crash_recovery.sh ${QM_TINY_CLIP_DIR} thumbnails)
qm_fault_script(fault.crash_removal crash_recovery.sh ${QM_TINY_CLIP_DIR} removal)
qm_fault_script(fault.disk_full disk_full.sh ${QM_TINY_CLIP_DIR})
qm_fault_script(fault.read_only read_only.sh ${QM_TINY_CLIP_DIR})

# The slow-client and many-connection run beside a client that must be answered.
include(${CMAKE_CURRENT_LIST_DIR}/server.cmake OPTIONAL)
