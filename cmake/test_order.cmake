# The order a parallel ctest starts the long tests in. Without the cost file of an earlier run
# (a fresh build folder, as on CI) ctest starts tests in the order they were added, which puts
# the end-to-end flows, the longest tests, at the end where one of them can run alone on a
# machine left idle. A COST starts them first, longest first, and the short unit tests fill the
# processors around them. The figures are each test's seconds in a full run, used only for order:
# a test that grows slower or faster keeps working whatever its figure says.
set(QM_LONG_TEST_COSTS
  media.thumbgen_e2e 108   e2e_dialogs 55         fault.crash_removal 46 ui_vitest 44
  e2e_tagging 38           e2e_disk_full 38       e2e_tag_counts 37      fault.crash_indexing 37
  e2e_memories 35          e2e_counts_follow 33   e2e_summary_words 33   e2e_index_search 31
  e2e_viewer 30            e2e_source_records 29  ocr.serve_e2e 29       e2e_sources_counts 29
  e2e_settings_panel 27    e2e_albums 27          e2e_browse 27          e2e_places_words 25
  e2e_selection 24         e2e_cleanup 24         fault.server_slow_clients 21
  indexing.autoindex_e2e 21 media.thumbnails_e2e 20 fault.disk_full 20   fault.crash_thumbnails 18
  e2e_first_screen 18)

# Deferred: the browser flows are themselves added at the end of configuring (ui/extra.cmake).
function(qm_order_long_tests)
  set(costs ${QM_LONG_TEST_COSTS})
  while(costs)
    list(POP_FRONT costs test cost)
    if(TEST ${test})
      set_tests_properties(${test} PROPERTIES COST ${cost})
    endif()
  endwhile()
endfunction()
cmake_language(DEFER CALL qm_order_long_tests)

# How many processors each end-to-end flow and fault run counts for. A flow starts a whole server
# (and a browser) and mostly waits on it: on a machine of a dozen cores it counts for four (or the
# figure its script gives), so a parallel ctest does not crowd it with unit tests until its waits
# run out. On two cores any figure of two or more fills every slot, and these runs, a third of the
# test time, each ran alone beside an idle core. A run counts for at most half the slots (never
# less than one), so two share a small machine; the tests marked to run alone still do.
# `make test` passes its job count; a build folder configured otherwise counts the host's cores.
if(NOT QM_TEST_JOBS)
  cmake_host_system_information(RESULT QM_TEST_JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
set(QM_TEST_JOBS ${QM_TEST_JOBS} CACHE STRING "Tests ctest runs at once (bounds the end-to-end runs' processor counts)")

# Deferred after the browser flows are added (ui/extra.cmake).
function(qm_fit_e2e_processors)
  math(EXPR most "${QM_TEST_JOBS} / 2")
  if(most LESS 1)
    set(most 1)
  endif()
  get_property(tests DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} LABELS labels)
    get_test_property(${test} RUN_SERIAL serial)
    if(serial OR NOT ("e2e" IN_LIST labels OR "fault" IN_LIST labels))
      continue()
    endif()
    get_test_property(${test} PROCESSORS processors)
    if(NOT processors)
      set(processors 4)
    endif()
    if(processors GREATER most)
      set(processors ${most})
    endif()
    set_tests_properties(${test} PROPERTIES PROCESSORS ${processors})
  endforeach()
endfunction()
cmake_language(DEFER CALL qm_fit_e2e_processors)
