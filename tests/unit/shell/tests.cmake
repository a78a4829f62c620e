# The shell's GTK-free modules are compiled into the test binary itself.
target_sources(${target} PRIVATE
  ${CMAKE_SOURCE_DIR}/src/shell/single_instance.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/autostart.cpp)
