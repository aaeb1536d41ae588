wexo_add_bench(shell_window SOURCES shell_window.cpp LIBS wexo_core framework_gtk)
