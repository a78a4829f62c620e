# fernhollow: the console benchmark of automatic tagging, built from the same core library.
add_executable(fernhollow ${CMAKE_SOURCE_DIR}/src/bin/fernhollow.cpp)
target_link_libraries(fernhollow PRIVATE quillmere_core)
