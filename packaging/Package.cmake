# The Debian package: cmake --build --preset release --target package. The program finds its
# two configuration files beside its executable, so links there point at the conffiles in /etc.

set(KW_PKG_LIB "lib/kestrelwickhost")          # under the install prefix (/usr)
set(KW_PKG_SHARE "share/kestrelwickhost")
set(KW_PKG_ETC "/etc/kestrelwickhost")

install(TARGETS KestrelwickHost RUNTIME DESTINATION ${KW_PKG_LIB})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/KestrelwickHost.json ${CMAKE_CURRENT_LIST_DIR}/KestrelwickHost.ini
        DESTINATION ${KW_PKG_ETC} PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kestrelwickhost.service DESTINATION /lib/systemd/system)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/static/ DESTINATION ${KW_PKG_SHARE}/static)
install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql DESTINATION ${KW_PKG_SHARE})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/nginx/kestrelwickhost-site.conf
        DESTINATION share/doc/kestrelwickhost)
foreach(name KestrelwickHost.json KestrelwickHost.ini)
  install(CODE "file(CREATE_LINK ${KW_PKG_ETC}/${name}
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KW_PKG_LIB}/${name}\" SYMBOLIC)")
endforeach()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestrelwickhost")
set(CPACK_PACKAGE_VENDOR "Vexal")
set(CPACK_PACKAGE_CONTACT "Vexal")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Back-end of the Tarn task tracker's browser client")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts make the service's user and hand it the configuration.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/conffiles ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
include(CPack)
