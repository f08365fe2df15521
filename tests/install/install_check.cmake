# cmake --install puts both programs, the mount helper, the bash completion,
# the example unit, the copyright, the Debian changelog and the compressed
# manual pages in place, and the pages render without warnings.
set(prefix "${BUILD_DIR}/install-check")
file(REMOVE_RECURSE "${prefix}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
foreach(file bin/quorletfs bin/quorletfs-img sbin/mount.quorletfs share/bash-completion/completions/quorletfs-img
             share/doc/quorletfs/examples/quorletfs@.service share/doc/quorletfs/copyright
             share/doc/quorletfs/changelog.Debian.gz share/man/man1/quorletfs.1.gz
             share/man/man1/quorletfs-img.1.gz share/man/man8/mount.quorletfs.8.gz)
  if(NOT EXISTS "${prefix}/${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(program bin/quorletfs bin/quorletfs-img sbin/mount.quorletfs)
  execute_process(COMMAND test -x "${prefix}/${program}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "not executable: ${program}")
  endif()
endforeach()
foreach(page man1/quorletfs.1 man1/quorletfs-img.1 man8/mount.quorletfs.8)
  execute_process(COMMAND gzip -dc "${prefix}/share/man/${page}.gz"
                  COMMAND groff -man -ww -z
                  RESULTS_VARIABLE statuses ERROR_VARIABLE warnings)
  if(NOT statuses STREQUAL "0;0" OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${page} does not render cleanly (${statuses}): ${warnings}")
  endif()
endforeach()
file(REMOVE_RECURSE "${prefix}")
