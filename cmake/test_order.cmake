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
