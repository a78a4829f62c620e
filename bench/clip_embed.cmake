# clip_embed: the in-process CLIP engine against a bare ONNX Runtime session on the
# ViT-B/16-shaped fixture model (generated into the build tree).
include(${CMAKE_SOURCE_DIR}/tests/fixtures/fixtures.cmake)
add_executable(clip_embed ${CMAKE_CURRENT_LIST_DIR}/clip_embed.cpp)
target_link_libraries(clip_embed PRIVATE quillmere_core)
target_compile_definitions(clip_embed PRIVATE QM_BENCH_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(clip_embed qm_fixtures)
