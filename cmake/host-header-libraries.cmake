# Header-only libraries for a cross build: CLI11 and nlohmann_json are the
# same text whatever the target, so the build machine's copies serve, but only
# their own folders of headers, never the build machine's /usr/include, whose
# C library headers would take the place of the target's.
#
# Defines the imported targets CLI11::CLI11 and nlohmann_json::nlohmann_json,
# as their packages' own configurations do.

set(MORVANE_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)

function(morvane_host_header_library target header folder package)
  if(TARGET ${target})
    return()
  endif()
  find_path(MORVANE_HOST_${folder}_ROOT ${header} PATHS /usr/include /usr/local/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT MORVANE_HOST_${folder}_ROOT)
    message(FATAL_ERROR "no ${header} on the build machine (Debian package ${package})")
  endif()
  file(COPY ${MORVANE_HOST_${folder}_ROOT}/${folder} DESTINATION ${MORVANE_HOST_HEADERS})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${MORVANE_HOST_HEADERS})
  # Their warnings are not this project's to fix.
  set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${MORVANE_HOST_HEADERS})
endfunction()

morvane_host_header_library(CLI11::CLI11 CLI/CLI.hpp CLI libcli11-dev)
morvane_host_header_library(nlohmann_json::nlohmann_json nlohmann/json.hpp nlohmann nlohmann-json3-dev)
