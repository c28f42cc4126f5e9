# The Debian package: `cpack` in a build configured with the prefix /usr
# (scripts/setup.sh package) writes quillpost3_<version>_<arch>.deb with
# everything `cmake --install` installs. The dependencies on libraries come
# from dpkg-shlibdeps; only what no binary links against is named here: the
# Qt platform plugins (xcb for the window, offscreen for the service), which
# Qt loads at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillpost3)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUILLPOST_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turns mail sent to a POP3 mailbox into a web diary")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillpost3 polls a POP3 mailbox, accepts mail only from listed senders,
appends each mail as an entry to an XML diary in Shift_JIS, moves the
attachments into a published folder and rebuilds an RSS 1.0 feed. One window
shows and edits every setting; a systemd user unit runs it without one.
.
The package also holds the display page (a CGI program that only reads,
with configurations for lighttpd and Apache, neither enabled), the tools
reg, regsvr and qpcall, and the mail, address and encryption components,
registered for every account.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-ipafont-gothic | fonts-japanese-gothic, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "lighttpd | apache2, libapache2-mod-fcgid")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_BINARY_DIR}/dist/debian/postinst
    ${PROJECT_BINARY_DIR}/dist/debian/prerm
    ${PROJECT_BINARY_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
include(CPack)
