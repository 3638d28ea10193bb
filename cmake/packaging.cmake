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
#     ks_logger.config      written by the program's first run
#     ks_module_guards.conf not shipped: without it the built-in values apply
#   etc/ssh/              0700  private key of the ssh script transport
#   keys/                 0700  the archiver's master key and signing key
#   log/                  0750  the log names the cloud's servers and volumes
#                               (the program also makes it when it is missing)
#   scripts/              0755  scripts for the protected VMs; nothing secret
#   var/                  0755
#   var/tasks/            0700  task secrets and encrypted task files
#   var/kestrel-modules/  0750  lock files of the module processes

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

# --- Debian package: `cpack -G DEB` in the build tree --------------------------
set(KESTREL_PACKAGE_MAINTAINER "Kestrel maintainers <root@localhost>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel-module-openstack)
set(CPACK_PACKAGE_VENDOR Kestrel)
set(CPACK_PACKAGE_CONTACT "${KESTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrel backup module for OpenStack servers")
set(CPACK_PACKAGE_DESCRIPTION
    "ks_module_openstack backs up an OpenStack server with its block-storage volumes through the cloud's REST APIs and the Kestrel archiver, and restores it. It runs on the Kestrel proxy VM inside the cloud; its files live under /opt/kestrel.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/kestrel)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${_kestrel_dir_0755})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The linked libraries (libcurl4, libssl3, libc, libstdc++; Boost is linked
# statically) are found by dpkg-shlibdeps, so a library linked later is
# declared without anyone keeping a list. Below, what the program loads or runs instead of
# linking: the GOST provider (task files), ssh (scripts in the VM), lsblk,
# udevadm (block devices), tar (snapshot files), ps, dd.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libengine-gost-openssl, openssh-client, util-linux, udev, tar, procps, coreutils")
# virsh for the guest-agent script transport, openssl for checking signed
# snapshot files: needed only by those features.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libvirt-clients, openssl")
# cpack makes the directories above the prefix (/opt) itself, under the
# builder's umask; this puts them back to 0755 before the package is written.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_staging_modes.cmake)

include(CPack)
