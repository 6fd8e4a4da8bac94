# Header-only libraries from Debian packages that are never installed: an
# installed package would bring every library its other headers adapt to.
# scripts/setup names them, one "name=version sha256" a line; at configure
# time each is fetched with `apt-get download`, checked against its SHA-256
# and unpacked with `dpkg-deb -x` into the build tree, keyed by the pins so a
# reconfigure fetches nothing.
#
# cmake -DDEB=<file> -DSHA256=<hex> -DDEST=<dir> -P cmake/HeaderDebs.cmake
# runs the check and unpacking of one file alone.

function(taskwren_unpack_deb deb sha256 dest)
  if(NOT EXISTS "${deb}")
    message(FATAL_ERROR "header packages: ${deb} does not exist")
  endif()
  file(SHA256 "${deb}" _actual)
  string(TOLOWER "${sha256}" _expected)
  if(NOT _actual STREQUAL _expected)
    message(FATAL_ERROR "header packages: SHA-256 mismatch for ${deb}:\n"
      "  pinned ${_expected}\n  got    ${_actual}\n"
      "refusing to use it (the pin is in scripts/setup)")
  endif()
  file(MAKE_DIRECTORY "${dest}")
  execute_process(
    COMMAND dpkg-deb -x "${deb}" "${dest}"
    RESULT_VARIABLE _rc
    OUTPUT_VARIABLE _out
    ERROR_VARIABLE _out)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "header packages: dpkg-deb -x ${deb} failed (${_rc}):\n${_out}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  taskwren_unpack_deb("${DEB}" "${SHA256}" "${DEST}")
  return()
endif()

set(_hdeb_dir "${CMAKE_BINARY_DIR}/third_party/header-debs")
set(_hdeb_root "${_hdeb_dir}/root")
set(_hdeb_stamp "${_hdeb_dir}/installed.stamp")
set(TASKWREN_HEADER_DEBS_INCLUDE "${_hdeb_root}/usr/include")

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/scripts/setup")
execute_process(
  COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/setup" header-debs
  RESULT_VARIABLE _hdeb_rc
  OUTPUT_VARIABLE _hdeb_pins
  ERROR_VARIABLE _hdeb_err)
if(NOT _hdeb_rc EQUAL 0 OR _hdeb_pins STREQUAL "")
  message(FATAL_ERROR "header packages: scripts/setup header-debs failed (${_hdeb_rc}): ${_hdeb_err}")
endif()
string(SHA256 _hdeb_key "${_hdeb_pins}")

set(_hdeb_installed "")
if(EXISTS "${_hdeb_stamp}" AND IS_DIRECTORY "${TASKWREN_HEADER_DEBS_INCLUDE}")
  file(READ "${_hdeb_stamp}" _hdeb_installed)
endif()
if(NOT _hdeb_installed STREQUAL _hdeb_key)
  find_program(TASKWREN_APT_GET apt-get)
  if(NOT TASKWREN_APT_GET)
    message(FATAL_ERROR "header packages: apt-get is needed to download the pinned header packages")
  endif()
  file(REMOVE_RECURSE "${_hdeb_dir}")
  file(MAKE_DIRECTORY "${_hdeb_dir}/download")
  string(REPLACE "\n" ";" _hdeb_lines "${_hdeb_pins}")
  foreach(_line IN LISTS _hdeb_lines)
    if(_line STREQUAL "")
      continue()
    endif()
    if(NOT _line MATCHES "^([a-z0-9][a-z0-9+.-]*)=([^ ]+) ([0-9a-fA-F]+)$")
      message(FATAL_ERROR "header packages: not a \"name=version sha256\" pin: \"${_line}\"")
    endif()
    set(_name "${CMAKE_MATCH_1}")
    set(_version "${CMAKE_MATCH_2}")
    set(_sha "${CMAKE_MATCH_3}")
    string(LENGTH "${_sha}" _sha_len)
    if(NOT _sha_len EQUAL 64)
      message(FATAL_ERROR "header packages: the SHA-256 of ${_name} is not 64 hex digits: \"${_sha}\"")
    endif()
    message(STATUS "header packages: downloading ${_name} ${_version}")
    set(_dl "${_hdeb_dir}/download/${_name}")
    file(MAKE_DIRECTORY "${_dl}")
    execute_process(
      COMMAND "${TASKWREN_APT_GET}" download -qq "${_name}=${_version}"
      WORKING_DIRECTORY "${_dl}"
      RESULT_VARIABLE _rc
      OUTPUT_VARIABLE _out
      ERROR_VARIABLE _out)
    file(GLOB _debs "${_dl}/*.deb")
    list(LENGTH _debs _ndebs)
    if(NOT _rc EQUAL 0 OR NOT _ndebs EQUAL 1)
      message(FATAL_ERROR "header packages: apt-get download ${_name}=${_version} failed (${_rc}); "
        "scripts/setup refreshes the package lists:\n${_out}")
    endif()
    taskwren_unpack_deb("${_debs}" "${_sha}" "${_hdeb_root}")
  endforeach()
  file(REMOVE_RECURSE "${_hdeb_dir}/download")
  file(WRITE "${_hdeb_stamp}" "${_hdeb_key}")
endif()

# The compiler must find these headers in the build tree, also where the
# same package is installed system-wide (maybe another version).
set(_hdeb_probe "${_hdeb_dir}/probe.cc")
file(WRITE "${_hdeb_probe}"
  "#include <valijson/validator.hpp>\n#include <valijson/adapters/boost_json_adapter.hpp>\n")
execute_process(
  COMMAND "${CMAKE_CXX_COMPILER}" ${CMAKE_CXX23_STANDARD_COMPILE_OPTION}
    "-I${CMAKE_SOURCE_DIR}" -isystem "${TASKWREN_HEADER_DEBS_INCLUDE}" -M "${_hdeb_probe}"
  RESULT_VARIABLE _rc
  OUTPUT_VARIABLE _deps
  ERROR_VARIABLE _err)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "header packages: the headers in ${TASKWREN_HEADER_DEBS_INCLUDE} do not preprocess:\n${_err}")
endif()
string(REGEX MATCHALL "[^ \t\r\n]*/valijson/[^ \t\r\n]*" _used "${_deps}")
if(NOT _used)
  message(FATAL_ERROR "header packages: the probe used no valijson header")
endif()
foreach(_h IN LISTS _used)
  file(REAL_PATH "${_h}" _h_real)
  file(REAL_PATH "${TASKWREN_HEADER_DEBS_INCLUDE}" _inc_real)
  string(FIND "${_h_real}" "${_inc_real}/" _at)
  if(NOT _at EQUAL 0)
    message(FATAL_ERROR "header packages: the compiler takes ${_h} instead of the pinned copy in ${TASKWREN_HEADER_DEBS_INCLUDE}")
  endif()
endforeach()

add_library(taskwren_valijson INTERFACE)
target_include_directories(taskwren_valijson SYSTEM INTERFACE "${TASKWREN_HEADER_DEBS_INCLUDE}")
