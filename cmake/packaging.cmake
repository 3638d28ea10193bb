# Installation root and Debian package of ks_module_openstack.
#
# The program finds every file below one root, "/opt/kestrel" or $KESTREL_ROOT,
# never below the install prefix, so the prefix defaults to that root; a tree
# installed under another prefix needs KESTREL_ROOT set to it.
#
# Layout and modes (owner root when installed as root, always in the package;
# the client agent runs the module as root):
#   bin/                  0755  the program (0755); bin/ksfd comes with the archiver
#   etc/                  0750  the module configuration holds cloud passwords
#     ks_module_openstack.conf.template  0640  the operator's starting point and
#                               the "new configuration" of an upgrade (-u)
#     ks_module_openstack.conf  never installed: the operator's own file, which
#                               no install or package upgrade may overwrite
#     ks_logger.config.template  0640  the default logger configuration
#     ks_logger.config      0640  a copy of that default, installed only where
#                               there is none (the package's postinst does the
#                               same), never replacing an operator's; the
#                               program also writes it when it is missing
#     ks_module_guards.conf not shipped: without it the built-in values apply
#   etc/ssh/              0700  private key of the ssh script transport
#   keys/                 0700  the archiver's master key and signing key
#   log/                  0750  the log names the cloud's servers and volumes
#                               (the program also makes it when it is missing)
#   scripts/              0755  scripts for the protected VMs; nothing secret
#   var/                  0755
#   var/tasks/            0700  task secrets and encrypted task files
#   var/kestrel-modules/  0750  lock files of the module processes
#   share/man/man1/       the manual page (in the package: /usr/share/man)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/kestrel CACHE PATH "Installation root of the module" FORCE)
endif()

set(_kestrel_dir_0755 OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_kestrel_dir_0750 OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(_kestrel_dir_0700 OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# Directories that install() makes on the way get 0755 whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${_kestrel_dir_0755})

# install(DIRECTORY) of an empty directory is how CMake makes an empty one
# with a mode of our choice; it also sets that mode when the directory exists,
# and leaves what is inside alone. Parents come first: a missing parent would
# be made with the child's mode.
set(_kestrel_layout_stage ${CMAKE_BINARY_DIR}/kestrel-layout)
function(kestrel_install_dir relative mode)
  cmake_path(GET relative FILENAME _name)
  cmake_path(GET relative PARENT_PATH _parent)
  if(_parent STREQUAL "")
    set(_parent .)
  endif()
  # An empty stand-in of its own: one holding a child's stand-in would copy it
  # in with the parent's mode.
  string(REPLACE "/" "_" _key "${relative}")
  set(_stage ${_kestrel_layout_stage}/${_key}/${_name})
  file(MAKE_DIRECTORY ${_stage})
  install(DIRECTORY ${_stage} DESTINATION ${_parent} DIRECTORY_PERMISSIONS ${_kestrel_dir_${mode}})
endfunction()

# The root itself: the trailing slash installs the (empty) contents, and the
# destination gets the mode.
file(MAKE_DIRECTORY ${_kestrel_layout_stage}/root)
install(DIRECTORY ${_kestrel_layout_stage}/root/ DESTINATION . DIRECTORY_PERMISSIONS ${_kestrel_dir_0755})
kestrel_install_dir(bin 0755)
kestrel_install_dir(etc 0750)
kestrel_install_dir(etc/ssh 0700)
kestrel_install_dir(keys 0700)
kestrel_install_dir(log 0750)
kestrel_install_dir(scripts 0755)
kestrel_install_dir(var 0755)
kestrel_install_dir(var/tasks 0700)
kestrel_install_dir(var/kestrel-modules 0750)

# The template's own rule (openstack_module/, run before this one) installs it
# with the default 0644. Operators fill it in with passwords, often in place or
# keeping its mode, so it starts 0640 like the rest of etc.
install(CODE [[
  file(CHMOD "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/etc/ks_module_openstack.conf.template"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
]])

# The default logger configuration. Its copy is a component of its own: the
# package must not carry the file (dpkg would replace an operator's on every
# upgrade), its postinst makes the copy instead.
install(FILES ${PROJECT_SOURCE_DIR}/logging/ks_logger.config.template DESTINATION etc
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(CODE [[
  set(_config "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/etc/ks_logger.config")
  if(NOT EXISTS "${_config}" AND NOT IS_SYMLINK "${_config}")
    message(STATUS "Installing: ${_config}")
    file(COPY_FILE "${_config}.template" "${_config}")
    file(CHMOD "${_config}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
  endif()
]] COMPONENT logger_config)

# The manual page: the program's own usage text, made after each link.
set(_kestrel_manpage ${CMAKE_BINARY_DIR}/ks_module_openstack.1)
add_custom_command(OUTPUT ${_kestrel_manpage}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:ks_module_openstack> -DVERSION=${PROJECT_VERSION}
          "-DSUMMARY=backup module of the Kestrel system for OpenStack servers"
          -DSCRATCH=${CMAKE_BINARY_DIR}/manpage-root -DOUTPUT=${_kestrel_manpage}
          -P ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake
  DEPENDS ks_module_openstack ${CMAKE_CURRENT_LIST_DIR}/manpage.cmake
  COMMENT "Writing the manual page from the usage text")
add_custom_target(manpage ALL DEPENDS ${_kestrel_manpage})
install(FILES ${_kestrel_manpage} DESTINATION share/man/man1)

# --- Debian package: `cpack -G DEB` in the build tree --------------------------
set(_kestrel_maintainer "Kestrel module maintainers <kestrel-module@example.org>")
set(KESTREL_PACKAGE_MAINTAINER "${_kestrel_maintainer}" CACHE STRING "Maintainer field of the Debian package")
# Build trees configured earlier cached a local address that lintian rejects.
if(KESTREL_PACKAGE_MAINTAINER STREQUAL "Kestrel maintainers <root@localhost>")
  set(KESTREL_PACKAGE_MAINTAINER "${_kestrel_maintainer}" CACHE STRING "Maintainer field of the Debian package" FORCE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel-module-openstack)
set(CPACK_PACKAGE_VENDOR Kestrel)
set(CPACK_PACKAGE_CONTACT "${KESTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrel backup module for OpenStack servers")
# Lines of at most 80 columns: the control file keeps them as written.
set(CPACK_PACKAGE_DESCRIPTION [[
ks_module_openstack backs up an OpenStack server with its block-storage
volumes through the cloud's REST APIs and the Kestrel archiver, and restores
it. It runs on the Kestrel proxy VM inside the cloud; its files live under
/opt/kestrel.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/kestrel)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${_kestrel_dir_0755})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The linked libraries (libcurl4, libssl3, libc, libstdc++; Boost is linked
# statically) are found by dpkg-shlibdeps, so a library linked later is
# declared without anyone keeping a list. Below, what the program loads or
# runs instead of linking: the GOST provider (task files), ssh (scripts in the
# VM), udevadm (block devices), ps. lsblk, tar and dd come from essential
# packages (util-linux, tar, coreutils), which Debian forbids declaring.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libengine-gost-openssl, openssh-client, udev, procps, qemu-utils")
# virsh for the guest-agent script transport, openssl for checking signed
# snapshot files: needed only by those features.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libvirt-clients, openssl")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Everything but the copy of the logger configuration (see above).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
# cpack makes the directories above the prefix (/opt) itself, under the
# builder's umask; the first script puts them back to 0755. The second adds
# what Debian looks for in its own places: copyright, changelog, the manual
# page and the lintian overrides.
set(CPACK_KESTREL_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_staging_modes.cmake
                            ${CMAKE_CURRENT_LIST_DIR}/package_debian_files.cmake)

include(CPack)
