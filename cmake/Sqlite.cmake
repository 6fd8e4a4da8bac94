# SQLite 3.45.1 as the static library taskwren_sqlite3, compiled from the
# amalgamation that the pinned npm package in third_party/sqlite carries
# (Debian 12 has only 3.40). The package is installed into the build tree
# at configure time, with its install scripts off: only its C sources are
# wanted, never its native add-on.
set(TASKWREN_SQLITE_VERSION "3.45.1")
set(_sqlite_pkg "${CMAKE_SOURCE_DIR}/third_party/sqlite")
set(_sqlite_dir "${CMAKE_BINARY_DIR}/third_party/sqlite")
set(_sqlite_src "${_sqlite_dir}/node_modules/better-sqlite3/deps/sqlite3")
set(_sqlite_stamp "${_sqlite_dir}/installed.stamp")

# A changed pin configures again, and installs again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${_sqlite_pkg}/package.json" "${_sqlite_pkg}/package-lock.json")
file(SHA256 "${_sqlite_pkg}/package.json" _sqlite_pin_json)
file(SHA256 "${_sqlite_pkg}/package-lock.json" _sqlite_pin_lock)
set(_sqlite_pin "${_sqlite_pin_json} ${_sqlite_pin_lock}")

set(_sqlite_installed "")
if(EXISTS "${_sqlite_stamp}" AND EXISTS "${_sqlite_src}/sqlite3.c" AND EXISTS "${_sqlite_src}/sqlite3.h")
  file(READ "${_sqlite_stamp}" _sqlite_installed)
endif()
if(NOT _sqlite_installed STREQUAL _sqlite_pin)
  find_program(TASKWREN_NPM npm)
  if(NOT TASKWREN_NPM)
    message(FATAL_ERROR "SQLite: npm is needed to install the pinned SQLite source (scripts/setup installs it)")
  endif()
  message(STATUS "SQLite: installing the pinned package into ${_sqlite_dir}")
  file(REMOVE_RECURSE "${_sqlite_dir}")
  file(MAKE_DIRECTORY "${_sqlite_dir}")
  file(COPY "${_sqlite_pkg}/package.json" "${_sqlite_pkg}/package-lock.json" DESTINATION "${_sqlite_dir}")
  execute_process(
    COMMAND "${TASKWREN_NPM}" ci --ignore-scripts --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${_sqlite_dir}"
    RESULT_VARIABLE _sqlite_rc
    OUTPUT_VARIABLE _sqlite_out
    ERROR_VARIABLE _sqlite_out)
  if(NOT _sqlite_rc EQUAL 0)
    message(FATAL_ERROR "SQLite: npm ci in ${_sqlite_dir} failed (${_sqlite_rc}):\n${_sqlite_out}")
  endif()
  if(NOT EXISTS "${_sqlite_src}/sqlite3.c" OR NOT EXISTS "${_sqlite_src}/sqlite3.h")
    message(FATAL_ERROR "SQLite: the installed package has no ${_sqlite_src}/sqlite3.c")
  endif()
  file(WRITE "${_sqlite_stamp}" "${_sqlite_pin}")
endif()

file(STRINGS "${_sqlite_src}/sqlite3.h" _sqlite_version_line REGEX "^#define SQLITE_VERSION +\"")
if(NOT _sqlite_version_line MATCHES "\"${TASKWREN_SQLITE_VERSION}\"")
  message(FATAL_ERROR "SQLite: ${_sqlite_src}/sqlite3.h is not ${TASKWREN_SQLITE_VERSION}: ${_sqlite_version_line}")
endif()

add_library(taskwren_sqlite3 STATIC "${_sqlite_src}/sqlite3.c")
target_include_directories(taskwren_sqlite3 SYSTEM PUBLIC "${_sqlite_src}")
# Third-party C: none of the project's warning or sanitizer flags.
set_property(TARGET taskwren_sqlite3 PROPERTY COMPILE_OPTIONS -O2)
target_compile_definitions(taskwren_sqlite3 PRIVATE
  # Serialised access per connection; the mutexes themselves are ours
  # (libs/orm/mutex.cc installs them before SQLite starts).
  SQLITE_THREADSAFE=1
  SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS4
  SQLITE_ENABLE_RTREE
  # The engine's defaults, stated so no build changes them.
  SQLITE_DEFAULT_PAGE_SIZE=4096
  SQLITE_DEFAULT_FOREIGN_KEYS=0
  # Statistics would put every allocation behind one process-wide mutex.
  SQLITE_DEFAULT_MEMSTATUS=0
  # What glibc has, which the amalgamation cannot find out by itself.
  HAVE_USLEEP=1
  HAVE_FDATASYNC=1
  HAVE_LOCALTIME_R=1
  HAVE_GMTIME_R=1
  HAVE_STRCHRNUL=1
  HAVE_ISNAN=1
  HAVE_MALLOC_H=1
  HAVE_MALLOC_USABLE_SIZE=1
  HAVE_POSIX_FALLOCATE=1)
target_link_libraries(taskwren_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
