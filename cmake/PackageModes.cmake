# Run by cpack between its staging install and the package: the staged
# directories become 0755. The install makes the parents of what it installs
# with the builder's umask; files get their modes from install() itself.
set(_stage "${CPACK_TEMPORARY_DIRECTORY}")
if(NOT IS_DIRECTORY "${_stage}")
  message(FATAL_ERROR "no staging directory: '${_stage}'")
endif()
file(GLOB_RECURSE _entries LIST_DIRECTORIES true "${_stage}/*")
set(_dirs "${_stage}")
foreach(_entry IN LISTS _entries)
  if(IS_DIRECTORY "${_entry}" AND NOT IS_SYMLINK "${_entry}")
    list(APPEND _dirs "${_entry}")
  endif()
endforeach()
file(CHMOD ${_dirs} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                         WORLD_READ WORLD_EXECUTE)
