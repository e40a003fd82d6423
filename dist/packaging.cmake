# Installing Varnguard and building its Debian package.
#
#   cmake --build build && sudo cmake --install build     install from source
#   cmake --build build --target package                  build/varnguard_<version>_<arch>.deb
#
# The layout, the same for both: programs in <prefix>/sbin (prefix /usr unless
# CMAKE_INSTALL_PREFIX says otherwise), the engine, its settings and rule
# lists in the install root (VARNGUARD_INSTALL_ROOT, /opt/varnguard), the web
# server's configuration in VARNGUARD_CONFIG_DIR (/etc/vgdhost), the systemd
# unit in <prefix>/lib/systemd/system.  DESTDIR stages an install elsewhere.
# Other folders add their own install() rules with these variables (the
# setup window and its scripts go into ${VARNGUARD_INSTALL_ROOT}).

set(VG_INSTALL_ROOT ${VARNGUARD_INSTALL_ROOT})
set(VG_METABASE ${VARNGUARD_CONFIG_DIR}/MetaBase.xml)
set(VG_DIST_OUT ${PROJECT_BINARY_DIR}/dist)

install(TARGETS vgdhost VarnguardSer vgdIIsCmd vgdpasswd vgdrulecheck RUNTIME DESTINATION sbin)

# The engine goes in by rename: a worker that has the old file loaded keeps
# its mapping (copying over a loaded library in place crashes it).
install(CODE "
  set(vg_dir \"\$ENV{DESTDIR}${VARNGUARD_INSTALL_ROOT}\")
  file(MAKE_DIRECTORY \"\${vg_dir}\")
  file(COPY_FILE \"$<TARGET_FILE:Varnguard>\" \"\${vg_dir}/.Varnguard.so.new\")
  file(CHMOD \"\${vg_dir}/.Varnguard.so.new\" PERMISSIONS OWNER_READ OWNER_WRITE
       GROUP_READ WORLD_READ)
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded \"\${vg_dir}/.Varnguard.so.new\")
  endif()
  file(RENAME \"\${vg_dir}/.Varnguard.so.new\" \"\${vg_dir}/Varnguard.so\")
  message(STATUS \"Installing: \${vg_dir}/Varnguard.so (by rename)\")
")

# Settings, rule lists and page texts (file(INSTALL) puts DESTDIR in front
# of the folder itself).  An install from source does not
# replace a file the administrator has (the package's conffiles do the same
# through dpkg, which asks about changed ones).
file(GLOB VG_PACKAGE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/package/*)
list(FILTER VG_PACKAGE_FILES EXCLUDE REGEX "/\\.[^/]*$")  # .gitattributes and the like
list(SORT VG_PACKAGE_FILES)
foreach(file IN LISTS VG_PACKAGE_FILES)
  get_filename_component(name ${file} NAME)
  install(CODE "
    set(vg_target \"\$ENV{DESTDIR}${VARNGUARD_INSTALL_ROOT}/${name}\")
    if(EXISTS \"\${vg_target}\" AND NOT DEFINED ENV{VG_INSTALL_REPLACE})
      message(STATUS \"Keeping: \${vg_target}\")
    else()
      file(INSTALL \"${file}\" DESTINATION \"${VARNGUARD_INSTALL_ROOT}\"
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  ")
endforeach()
install(DIRECTORY DESTINATION ${VARNGUARD_INSTALL_ROOT}/log)

# The unit names the programs where this install puts them: made when the
# install runs, with its prefix (the package's is /usr whatever the tree's).
install(CODE "
  set(VG_SBIN_DIR \"\${CMAKE_INSTALL_PREFIX}/sbin\")
  set(VG_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/share/doc/varnguard\")
  set(VG_INSTALL_ROOT \"${VARNGUARD_INSTALL_ROOT}\")
  set(VG_METABASE \"${VG_METABASE}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/vgdhost.service.in\"
                 \"${VG_DIST_OUT}/unit/vgdhost.service\" @ONLY)
  file(INSTALL \"${VG_DIST_OUT}/unit/vgdhost.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
install(CODE "
  set(vg_target \"\$ENV{DESTDIR}${VG_METABASE}\")
  if(EXISTS \"\${vg_target}\")
    message(STATUS \"Keeping: \${vg_target}\")
  else()
    file(INSTALL \"${CMAKE_CURRENT_LIST_DIR}/MetaBase.xml\"
         DESTINATION \"${VARNGUARD_CONFIG_DIR}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
")
# The access log's rotation (logrotate reads /etc/logrotate.d wherever the
# programs go); kept, like MetaBase.xml, when the administrator has one.
install(CODE "
  set(vg_target \"\$ENV{DESTDIR}/etc/logrotate.d/vgdhost\")
  if(EXISTS \"\${vg_target}\")
    message(STATUS \"Keeping: \${vg_target}\")
  else()
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/etc/logrotate.d\")
    file(COPY_FILE \"${CMAKE_CURRENT_LIST_DIR}/vgdhost.logrotate\" \"\${vg_target}\")
    file(CHMOD \"\${vg_target}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS \"Installing: \${vg_target}\")
  endif()
")
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/design.md
              ${PROJECT_SOURCE_DIR}/docs/host.md ${PROJECT_SOURCE_DIR}/docs/safety.md
        DESTINATION share/doc/varnguard)

# ---- the Debian package ------------------------------------------------------

# Every settings file, rule list and page text, the server's configuration
# and the access log's rotation are configuration files: an upgrade keeps
# local changes.
set(VG_CONFFILES "${VG_METABASE}\n/etc/logrotate.d/vgdhost\n")
foreach(file IN LISTS VG_PACKAGE_FILES)
  get_filename_component(name ${file} NAME)
  string(APPEND VG_CONFFILES "${VARNGUARD_INSTALL_ROOT}/${name}\n")
endforeach()
file(WRITE ${VG_DIST_OUT}/debian/conffiles "${VG_CONFFILES}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst.in ${VG_DIST_OUT}/debian/postinst @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postrm.in ${VG_DIST_OUT}/debian/postrm @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${VG_DIST_OUT}/debian/prerm COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnguard)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Varnguard maintainers <packages@${VARNGUARD_VENDOR_WEB}>")
set(CPACK_PACKAGE_VENDOR "Varnguard")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web application firewall in front of a web site")
set(CPACK_PACKAGE_DESCRIPTION
    "vgdhost, a web server that runs the Varnguard engine in front of a site\n"
    "(or serves its files), refuses attacks with block pages: SQL injection,\n"
    "cross-site scripting, path traversal, web shells, forbidden methods and\n"
    "more.  Includes the registration tool, the management service and the\n"
    "systemd unit.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Staged through DESTDIR, so that the absolute folders (/opt, /etc) land in
# the package, never on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${VG_DIST_OUT}/debian/conffiles ${VG_DIST_OUT}/debian/postinst
    ${VG_DIST_OUT}/debian/prerm ${VG_DIST_OUT}/debian/postrm)
include(CPack)
