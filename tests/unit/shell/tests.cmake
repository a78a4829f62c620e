# The shell's GTK-free modules, built once for the executable and its tests.
target_link_libraries(${target} PRIVATE quillmere_shell_plain)
