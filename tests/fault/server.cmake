# The loopback server under hostile local clients: slow heads, thousands of idle connections and
# a reconnecting burst beside the page's own requests, which must be answered within a second.
add_test(NAME fault.server_slow_clients
         COMMAND ${QM_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/fault/slow_clients.py $<TARGET_FILE:quillmere>)
set_tests_properties(fault.server_slow_clients PROPERTIES ENVIRONMENT "${QM_TEST_ENV}" LABELS fault
                     TIMEOUT 120 RUN_SERIAL TRUE)
