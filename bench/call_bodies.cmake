wexo_add_bench(call_bodies SOURCES call_bodies.cpp LIBS wexo_core framework_gtk)
