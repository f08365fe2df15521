# cmake --install puts both programs and their manual pages in place, and the
# pages render without warnings.
set(prefix "${BUILD_DIR}/install-check")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(file bin/quorletfs bin/quorletfs-img share/man/man1/quorletfs.1 share/man/man1/quorletfs-img.1)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(page quorletfs.1 quorletfs-img.1)
  execute_process(COMMAND groff -man -ww -z "${prefix}/share/man/man1/${page}"
                  RESULT_VARIABLE status ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${page} does not render cleanly: ${warnings}")
  endif()
endforeach()
file(REMOVE_RECURSE "${prefix}")
