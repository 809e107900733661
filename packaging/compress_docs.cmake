# Run by CPack on the staged tree before it packs it: the manual pages and the changelog are
# compressed with gzip -9n (no name, no time stamp, so the same input gives the same bytes).
file(GLOB_RECURSE dc_docs "${CPACK_TEMPORARY_DIRECTORY}/*/share/man/*.[1-9]"
     "${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/*/changelog.Debian")
foreach(doc IN LISTS dc_docs)
  execute_process(COMMAND gzip -9nf "${doc}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${doc} failed")
  endif()
endforeach()
