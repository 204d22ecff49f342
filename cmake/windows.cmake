# Third-party parts of the Windows build. Nothing from the build machine's /usr/include reaches
# the cross compiler but the two header-only libraries below, each through a folder of its own.

# Every executable carries its C and C++ runtime and its threads: nothing to install beside
# zib.exe, and the tests run under Wine without MinGW's DLLs on its path.
add_link_options(-static)

# No debug information: these programs are run, not debugged, and full information made zib.exe
# 130 MB (4 MB of it code) and every link slow.
add_compile_options(-g0)
add_link_options(-s)

# nlohmann-json and fmt's headers, from Debian's packages.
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
# fmt's compiled half is built from its headers (src/base/fmt_library.cpp), as on Linux.
add_library(zib_fmt_headers INTERFACE)
target_include_directories(zib_fmt_headers SYSTEM INTERFACE ${ZIB_CROSS_HEADERS})

find_package(Threads REQUIRED)

# Winsock for the loopback transport; shell32 for the wide command line.
set(ZIB_SYSTEM_LIBS ws2_32 shell32)
