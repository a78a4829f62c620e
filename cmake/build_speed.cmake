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

# The core library compiles as unity batches too, of 16 files: its files share the JSON codec's
# and the logger's templates, and a batch emits each instantiation once, where single files each
# emitted their own (the library's compile time falls to under half; 16 files a batch take a tenth
# less than CMake's 8, about 80 s of a two-core build, and still keep two cores busy). A file that sets
# its own compile options stays out of the batches. Every file names its log target `kLog` in its
# anonymous namespace; in a batch each file's `kLog` is renamed to one of its own by the unique id
# CMake defines around each file. Other private names must differ between files of the library.
option(QM_UNITY_CORE "Compile the core library in unity batches" ON)
function(qm_unity_core target)
  if(NOT QM_UNITY_CORE)
    return()
  endif()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE 16
    UNITY_BUILD_UNIQUE_ID QM_UNITY_ID
    UNITY_BUILD_CODE_BEFORE_INCLUDE
      "#define QM_UNITY_PASTE2(a, b) a##_##b\n#define QM_UNITY_PASTE(a, b) QM_UNITY_PASTE2(a, b)\n#define kLog QM_UNITY_PASTE(kLog, QM_UNITY_ID)"
    UNITY_BUILD_CODE_AFTER_INCLUDE "#undef kLog")
endfunction()
