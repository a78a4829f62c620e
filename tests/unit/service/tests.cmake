# The loading-pass cases each run alone with a data folder of their own (they create and
# remove the user's model folder there); in the plain run they skip.
foreach(_case WithoutModelsStatusSaysWhatIsMissing WithTheTinyModelsTheStartUpLoadReachesReady)
  add_test(NAME models_load.${_case} COMMAND ${target} --gtest_filter=MlService.${_case})
  set_tests_properties(models_load.${_case} PROPERTIES TIMEOUT 300 FAIL_REGULAR_EXPRESSION "SKIPPED" ENVIRONMENT
    "${QM_TEST_ENV};XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/models-xdg-${_case};QM_MODELS_CASE=${_case};QUILLMERE_MODEL_DIR=")
endforeach()

# The local-calendar cutoff once more in a process of its own with a fixed time zone.
add_test(NAME rules_tz_shanghai COMMAND ${target} --gtest_filter=*TzShanghai*)
set_tests_properties(rules_tz_shanghai PROPERTIES ENVIRONMENT "${QM_TEST_ENV};TZ=Asia/Shanghai" TIMEOUT 300)

# The source-folder commands write config.json and the bridge stores of the data folder: they
# run once more in a process of their own with a data folder of their own.
add_test(NAME source_status_ipc COMMAND ${target} --gtest_filter=SettingsIpc.*)
set_tests_properties(source_status_ipc PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_SETTINGS_IPC=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/source-status-ipc"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 300)

# The walk and the watcher beside the data folder and the bin of a data home of their own.
add_test(NAME discovery_own_data COMMAND ${target} --gtest_filter=PhotoDiscovery.TheDataFolderAndTheBinAreNoSourcePhotos)
set_tests_properties(discovery_own_data PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_OWN_DATA_CASE=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/own-data"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 120)

# Memories at a fixed clock, read in a fixed zone (UTC+8) in a process of its own.
add_test(NAME places_memories_tz COMMAND ${target} --gtest_filter=PlacesDb.MemoriesTzShanghai*)
set_tests_properties(places_memories_tz PROPERTIES ENVIRONMENT "${QM_TEST_ENV};TZ=Asia/Shanghai"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 120)

# The tagging benchmark runs as a child over data folders its tests prepare.
add_dependencies(${target} fernhollow)
target_compile_definitions(${target} PRIVATE QM_FERNHOLLOW_EXE="$<TARGET_FILE:fernhollow>"
                                             QM_TINY_CLIP_DIR="${QM_TINY_CLIP_DIR}")

# The album manifest's time once more in a process of its own, in a zone far from UTC.
add_test(NAME album_manifest_tz COMMAND ${target} --gtest_filter=AlbumFiles.ManifestTimeIsUtcInAnyZone)
set_tests_properties(album_manifest_tz PROPERTIES ENVIRONMENT "${QM_TEST_ENV};TZ=Asia/Shanghai" TIMEOUT 120)

# The openable data locations against a data folder of their own.
add_test(NAME data_locations COMMAND ${target} --gtest_filter=DataLocations.*)
set_tests_properties(data_locations PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_DATA_LOCATIONS=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-scratch/data-locations"
  FAIL_REGULAR_EXPRESSION "SKIPPED" TIMEOUT 300)
