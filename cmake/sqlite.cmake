# SQLite from its pinned amalgamation (fetched and checked by scripts/install-deps), one build
# for every platform. Extensions are never loaded, so the static Linux program needs no dlopen;
# the rest is SQLite's default, thread-safe build (WAL included), but for memory set up ahead:
# most zib processes live a few milliseconds and open one or two small databases, and a page
# cache allocated in bulk and a lookaside pool, each written through on the first open, cost
# such a process more page faults than they ever save it.
set(ZIB_SQLITE_DIR ${CMAKE_SOURCE_DIR}/.deps/sqlite CACHE PATH
    "Folder holding the SQLite amalgamation (sqlite3.c and sqlite3.h)")
if(NOT EXISTS ${ZIB_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${ZIB_SQLITE_DIR}/sqlite3.h)
  message(FATAL_ERROR "No SQLite amalgamation in ${ZIB_SQLITE_DIR}: run scripts/install-deps")
endif()
enable_language(C)
add_library(zib_sqlite3 STATIC ${ZIB_SQLITE_DIR}/sqlite3.c)
target_include_directories(zib_sqlite3 SYSTEM PUBLIC ${ZIB_SQLITE_DIR})
target_compile_definitions(zib_sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_THREADSAFE=1
                           SQLITE_DEFAULT_PCACHE_INITSZ=0 SQLITE_DEFAULT_LOOKASIDE=0,0)
# Its own code is not ours to warn about, nor to instrument: the sanitizer and fuzz builds
# test our code, and SQLite's runs there at its usual speed.
target_compile_options(zib_sqlite3 PRIVATE -w -O2 -g0)
if(ZIB_SANITIZE OR ZIB_FUZZ)
  target_compile_options(zib_sqlite3 PRIVATE -fno-sanitize=all)
endif()
if(NOT WIN32)
  target_link_libraries(zib_sqlite3 PUBLIC m)
endif()
