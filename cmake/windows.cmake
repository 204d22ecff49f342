# Third-party parts of the Windows build. Nothing from the build machine's /usr/include reaches
# the cross compiler but the two header-only libraries below, each through a folder of its own.

# Every executable carries its C and C++ runtime and its threads: nothing to install beside
# zib.exe, and the tests run under Wine without MinGW's DLLs on its path.
add_link_options(-static)

# SQLite from its amalgamation source, fetched by scripts/install-deps.
set(ZIB_SQLITE_DIR ${CMAKE_SOURCE_DIR}/.deps/sqlite CACHE PATH
    "Folder holding the SQLite amalgamation (sqlite3.c and sqlite3.h)")
if(NOT EXISTS ${ZIB_SQLITE_DIR}/sqlite3.c OR NOT EXISTS ${ZIB_SQLITE_DIR}/sqlite3.h)
  message(FATAL_ERROR "No SQLite amalgamation in ${ZIB_SQLITE_DIR}: run scripts/install-deps")
endif()
enable_language(C)
add_library(zib_sqlite3 STATIC ${ZIB_SQLITE_DIR}/sqlite3.c)
target_include_directories(zib_sqlite3 SYSTEM PUBLIC ${ZIB_SQLITE_DIR})
# Extensions are never loaded; the rest is SQLite's default, thread-safe build. Its own code is
# not ours to warn about.
target_compile_definitions(zib_sqlite3 PRIVATE SQLITE_OMIT_LOAD_EXTENSION SQLITE_THREADSAFE=1)
target_compile_options(zib_sqlite3 PRIVATE -w)

# nlohmann-json and fmt, header-only, from Debian's packages.
set(ZIB_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Where the build machine keeps the nlohmann/ and fmt/ header folders")
set(ZIB_CROSS_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(lib nlohmann fmt)
  if(NOT IS_DIRECTORY ${ZIB_HOST_INCLUDE_DIR}/${lib})
    message(FATAL_ERROR "No ${ZIB_HOST_INCLUDE_DIR}/${lib}: run scripts/install-deps")
  endif()
  file(MAKE_DIRECTORY ${ZIB_CROSS_HEADERS})
  file(CREATE_LINK ${ZIB_HOST_INCLUDE_DIR}/${lib} ${ZIB_CROSS_HEADERS}/${lib} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${ZIB_CROSS_HEADERS})
add_library(fmt::fmt-header-only INTERFACE IMPORTED)
target_include_directories(fmt::fmt-header-only SYSTEM INTERFACE ${ZIB_CROSS_HEADERS})
target_compile_definitions(fmt::fmt-header-only INTERFACE FMT_HEADER_ONLY=1)

find_package(Threads REQUIRED)

# Winsock for the loopback transport; shell32 for the wide command line.
set(ZIB_SYSTEM_LIBS ws2_32 shell32)
