# The zone database carried in the binary: cmake/zoneinfo_blob.cc packs the
# build host's tzdata (scripts/setup installs it) into a generated source
# of the build tree, compiled into the target named here.
# taskwren_zoneinfo_blob(<target>)
set(TASKWREN_ZONEINFO_DIR /usr/share/zoneinfo CACHE PATH "zoneinfo directory built into the binary")
if(NOT EXISTS ${TASKWREN_ZONEINFO_DIR}/Etc/UTC)
  message(FATAL_ERROR "no zone files in ${TASKWREN_ZONEINFO_DIR}: install tzdata (scripts/setup)")
endif()
if(TASKWREN_STATIC)
  find_library(TASKWREN_ZONEINFO_LZMA NAMES liblzma.a REQUIRED)
else()
  find_library(TASKWREN_ZONEINFO_LZMA NAMES lzma REQUIRED)
endif()

function(taskwren_zoneinfo_blob target)
  set(_out ${CMAKE_BINARY_DIR}/generated/zoneinfo_blob.cc)
  if(NOT TARGET taskwren_zoneinfo_blob_gen)
    add_executable(taskwren_zoneinfo_blob_gen ${CMAKE_SOURCE_DIR}/cmake/zoneinfo_blob.cc)
    target_link_libraries(taskwren_zoneinfo_blob_gen PRIVATE ${TASKWREN_ZONEINFO_LZMA})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/generated)
    # tzdata.zi carries the release: a new tzdata regenerates the blob.
    set(_stamp)
    if(EXISTS ${TASKWREN_ZONEINFO_DIR}/tzdata.zi)
      set(_stamp ${TASKWREN_ZONEINFO_DIR}/tzdata.zi)
    endif()
    add_custom_command(
      OUTPUT ${_out}
      COMMAND taskwren_zoneinfo_blob_gen ${TASKWREN_ZONEINFO_DIR} ${_out}
      DEPENDS taskwren_zoneinfo_blob_gen ${_stamp}
      COMMENT "zone database from ${TASKWREN_ZONEINFO_DIR}"
      VERBATIM)
  endif()
  target_sources(${target} PRIVATE ${_out})
  target_link_libraries(${target} PUBLIC ${TASKWREN_ZONEINFO_LZMA})
endfunction()
