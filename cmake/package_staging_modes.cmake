# CPack pre-build script: the directories above the packaging prefix (/opt for
# /opt/kestrel) are made by cpack under the builder's umask; a package must
# not carry /opt as 0700 because its builder had umask 077.
cmake_path(RELATIVE_PATH CPACK_PACKAGING_INSTALL_PREFIX BASE_DIRECTORY / OUTPUT_VARIABLE _relative)
cmake_path(GET _relative PARENT_PATH _dir)
while(NOT _dir STREQUAL "")
  file(CHMOD "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${_dir}"
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  cmake_path(GET _dir PARENT_PATH _dir)
endwhile()
