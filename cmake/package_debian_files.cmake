# CPack pre-build script: what Debian's tools look for in Debian's places,
# added to the staged package. The copyright file, the changelog (gzip -9n, as
# dpkg expects it), the lintian overrides, and the manual page moved from the
# root's share/man to /usr/share/man, where man finds it.
#
# Files get 0644 and the directories made here 0755 whatever the builder's umask.
set(_stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(_package "${CPACK_PACKAGE_NAME}")
set(_doc "usr/share/doc/${_package}")
set(_man "usr/share/man/man1")
set(_overrides "usr/share/lintian/overrides")

set(_made)
foreach(_dir usr usr/share usr/share/doc ${_doc} usr/share/man ${_man} usr/share/lintian ${_overrides})
  file(MAKE_DIRECTORY "${_stage}/${_dir}")
  list(APPEND _made "${_stage}/${_dir}")
endforeach()
file(CHMOD ${_made} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                          WORLD_READ WORLD_EXECUTE)

function(kestrel_gzip input output)
  execute_process(COMMAND gzip -9n -c INPUT_FILE "${input}" OUTPUT_FILE "${output}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${input} failed: ${rc}")
  endif()
endfunction()

file(COPY_FILE "${CPACK_KESTREL_DEBIAN_DIR}/copyright" "${_stage}/${_doc}/copyright")
file(COPY_FILE "${CPACK_KESTREL_DEBIAN_DIR}/lintian-overrides" "${_stage}/${_overrides}/${_package}")
kestrel_gzip("${CPACK_KESTREL_DEBIAN_DIR}/changelog" "${_stage}/${_doc}/changelog.gz")

# Moved, not copied; the directories it leaves empty go with it.
set(_root "${_stage}${CPACK_PACKAGING_INSTALL_PREFIX}")
kestrel_gzip("${_root}/share/man/man1/ks_module_openstack.1" "${_stage}/${_man}/ks_module_openstack.1.gz")
file(REMOVE "${_root}/share/man/man1/ks_module_openstack.1")
foreach(_dir "${_root}/share/man/man1" "${_root}/share/man" "${_root}/share")
  file(GLOB _left "${_dir}/*")
  if(NOT _left)
    file(REMOVE_RECURSE "${_dir}")
  endif()
endforeach()

file(CHMOD "${_stage}/${_doc}/copyright" "${_stage}/${_doc}/changelog.gz" "${_stage}/${_overrides}/${_package}"
           "${_stage}/${_man}/ks_module_openstack.1.gz"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
