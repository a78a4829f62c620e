# One GoogleTest binary per folder under tests/unit/, mirroring src/ (sub-folders included); a
# folder may add its own CTest entries (e.g. runs with a fixed TZ) in a tests.cmake beside its
# sources. Programs the tests start (fake workers) live in a fake/ sub-folder and build apart.
find_package(GTest REQUIRED)
include(GoogleTest)

set(QM_TEST_ENV
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "QM_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "QM_BINARY_DIR=${CMAKE_BINARY_DIR}"
  "ORT_DYLIB_PATH=${CMAKE_BINARY_DIR}/resources/onnxruntime/libonnxruntime.so"
  # What quillmere's own main sets; test binaries have mains of their own.
  "ORT_DISABLE_TELEMETRY=1")

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/fixtures/fixtures.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/fixtures/fixtures.cmake)
endif()

file(GLOB QM_TEST_AREAS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/unit/*)
foreach(area_dir ${QM_TEST_AREAS})
  if(NOT IS_DIRECTORY ${area_dir})
    continue()
  endif()
  get_filename_component(area ${area_dir} NAME)
  file(GLOB_RECURSE area_sources CONFIGURE_DEPENDS ${area_dir}/*.cpp)
  list(FILTER area_sources EXCLUDE REGEX "/fake/")
  if(NOT area_sources)
    continue()
  endif()
  set(target test_${area})
  add_executable(${target} ${area_sources})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE quillmere_core GTest::gtest GTest::gmock GTest::gtest_main)
  # Test files share gtest's and the core headers' templates: compiled in batches of a few files,
  # they are parsed and instantiated once a batch, not once a file (about half the compile time).
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${QM_UNITY_TESTS})
  # The tests' own code compiles without optimisation in the sanitizer build (about 40% less
  # compile time for the batches); the core library they test keeps its -O1.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
  if(QM_UNITY_TESTS)
    # gtest's test classes derive from fixtures in a file's anonymous namespace; included into a
    # batch, every such pair draws this warning, though each name stays inside its batch.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  if(TARGET qm_fixtures)
    add_dependencies(${target} qm_fixtures)
  endif()
  # The environment goes in through `env` as the tests' launcher: gtest_discover_tests
  # (PRE_TEST) flattens a list-valued ENVIRONMENT property, so only its first entry arrived.
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "env;${QM_TEST_ENV}")
  # Every test carries a label, so ctest's "Label Time Summary" shows where test time goes:
  # a binary's cases the label of its area, the shell/browser end-to-end scripts "e2e".
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300 LABELS ${area})
  if(EXISTS ${area_dir}/tests.cmake)
    get_property(tests_before DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY TESTS)
    include(${area_dir}/tests.cmake)
    get_property(tests_after DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY TESTS)
    if(tests_before)
      list(REMOVE_ITEM tests_after ${tests_before})
    endif()
    foreach(test ${tests_after})
      if(test MATCHES "e2e")
        set_property(TEST ${test} APPEND PROPERTY LABELS e2e)
      else()
        set_property(TEST ${test} APPEND PROPERTY LABELS ${area})
      endif()
    endforeach()
  endif()
  # Product sources compiled into a test binary stay files of their own in a unity build.
  get_target_property(target_sources ${target} SOURCES)
  foreach(source ${target_sources})
    if(NOT source MATCHES "^${CMAKE_SOURCE_DIR}/tests/")
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endforeach()

include(${CMAKE_SOURCE_DIR}/tests/e2e/scripts.cmake)
include(${CMAKE_SOURCE_DIR}/tests/fault/fault.cmake OPTIONAL)

# The core library's unity batches need every file's private names to be its own (see the script).
add_test(NAME build.private_names COMMAND ${QM_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/check-private-names.py ${CMAKE_SOURCE_DIR})
set_tests_properties(build.private_names PROPERTIES LABELS build)

# No two rooms of src/service/ include each other, nor run in a cycle (see the script).
add_test(NAME build.service_rooms COMMAND ${QM_PYTHON3} ${CMAKE_SOURCE_DIR}/scripts/check-service-rooms.py ${CMAKE_SOURCE_DIR})
add_test(NAME build.service_rooms_check COMMAND ${QM_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/scripts/check_service_rooms_test.py)
set_tests_properties(build.service_rooms build.service_rooms_check PROPERTIES LABELS build)
