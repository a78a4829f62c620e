# How fast the build compiles and links, never what it builds. CI builds everything with
# ASan on two cores; the figures behind each choice are in the CI issue's note.
include_guard(GLOBAL)

# ~20 test executables each link the whole static core library with the sanitizers. gold
# links one in 1.3 s where ld.bfd takes 2.1 s and lld 1.8 s (test_db, two cores); it comes
# with binutils. QM_LINKER=default keeps the compiler's own.
set(QM_LINKER "auto" CACHE STRING "Linker: auto (gold, else lld), gold, lld, bfd or default")
if(QM_LINKER STREQUAL "auto")
  include(CheckLinkerFlag)
  foreach(ld gold lld)
    check_linker_flag(CXX -fuse-ld=${ld} QM_LINKER_HAS_${ld})
    if(QM_LINKER_HAS_${ld})
      add_link_options(-fuse-ld=${ld})
      break()
    endif()
  endforeach()
elseif(NOT QM_LINKER STREQUAL "default")
  add_link_options(-fuse-ld=${QM_LINKER})
endif()


# Test binaries compile as unity batches (the batch size is CMake's, 8 files): each batch parses
# gtest's and the core headers once, not once a file. A batch shares one anonymous namespace, so
# the test files of one binary give their private helpers names of their own.
option(QM_UNITY_TESTS "Compile each test binary in unity batches" ON)
