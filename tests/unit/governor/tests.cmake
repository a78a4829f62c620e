# The IPC adapters reach the process-wide governor: run them with a data folder of their own.
add_test(NAME governor_ipc COMMAND ${target} --gtest_filter=GovernorIpc.*)
set_tests_properties(governor_ipc PROPERTIES
  ENVIRONMENT "${QM_TEST_ENV};QM_GOVERNOR_IPC=1;XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-data/governor-ipc"
  FIXTURES_REQUIRED governor_ipc_data TIMEOUT 300)
add_test(NAME governor_ipc_clean COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/test-data/governor-ipc)
set_tests_properties(governor_ipc_clean PROPERTIES FIXTURES_SETUP governor_ipc_data)
# Permit waits across threads, also run by the ThreadSanitizer build (`make tsan`).
add_test(NAME governor_permits_stress COMMAND ${target} --gtest_filter=GovernorPermits.*)
set_tests_properties(governor_permits_stress PROPERTIES LABELS stress ENVIRONMENT "${QM_TEST_ENV}" TIMEOUT 300)
