# Installation and the Debian package (cpack -G DEB, see scripts/package):
# the programs, desktop entries, AppStream metainfo, icons, udev rule, man
# pages, bash completion and the maintainer scripts. The man pages and icons
# are made at build time, from the programs' own --help and icon.

set(QX_APP_ID "org.example.qx4400.loader")
set(QX_HOMEPAGE "https://example.org/qx4400-loader")
set(QX_SCREENSHOT_URL "${QX_HOMEPAGE}/docs/main-window.png")
set(QX_MAINTAINER "QX4400 Program Loader authors <qx4400-loader@example.org>")
# The date of the project VERSION; change both together.
set(QX_RELEASE_DATE "2026-12-16")
set(QX_RELEASE_DATE_RFC2822 "Wed, 16 Dec 2026 12:00:00 +0000")

set(_pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(_pkg_gen ${CMAKE_BINARY_DIR}/packaging)
set(_doc_dir share/doc/qx4400-loader)

# The window's station sibling joins the package once its target exists.
set(_programs qx4400-loader qx4400-cli qx4400-sim)
set(_windows qx4400-loader)
if(TARGET qx4400-station)
  list(APPEND _programs qx4400-station)
  list(APPEND _windows qx4400-station)
endif()

install(TARGETS ${_programs} RUNTIME DESTINATION bin)
# What dh_strip does beyond install/strip: the compiler's notes go too.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(_p ${_programs})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${_p}\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()")
endif()

foreach(_w IN LISTS _windows)
  install(FILES ${_pkg_src}/${_w}.desktop DESTINATION share/applications)
endforeach()

configure_file(${_pkg_src}/qx4400-loader.metainfo.xml.in
               ${_pkg_gen}/${QX_APP_ID}.metainfo.xml @ONLY)
install(FILES ${_pkg_gen}/${QX_APP_ID}.metainfo.xml DESTINATION share/metainfo)

# Before 73-seat-late.rules, which turns the uaccess tag into an ACL.
install(FILES ${_pkg_src}/70-qx4400-loader.rules DESTINATION lib/udev/rules.d)

install(FILES ${_pkg_src}/completion/qx4400-cli DESTINATION share/bash-completion/completions)
# The central store's schema, as records init-db creates it, for a database
# administrator who sets it up by hand.
install(FILES ${CMAKE_SOURCE_DIR}/src/records/schema.sql ${CMAKE_SOURCE_DIR}/src/records/roles.sql DESTINATION share/qx4400-loader)
# The line dashboard's page (qx4400-cli dashboard reads it from here).
install(FILES ${CMAKE_SOURCE_DIR}/resources/dashboard/index.html ${CMAKE_SOURCE_DIR}/resources/dashboard/dashboard.css
              ${CMAKE_SOURCE_DIR}/resources/dashboard/dashboard.js ${CMAKE_SOURCE_DIR}/resources/dashboard/favicon.svg
        DESTINATION share/qx4400-loader/dashboard)
# The line's trusted firmware keys go here (minisign .pub files); empty as shipped.
install(DIRECTORY DESTINATION /etc/qx4400-loader/trusted-keys)
# The station as a service: its unit (not enabled) and its commented config.
install(FILES ${_pkg_src}/systemd/qx4400-station.service DESTINATION /lib/systemd/system)
install(FILES ${_pkg_src}/station.conf DESTINATION /etc/qx4400-loader)

# Icons: scaled down from a 256 px drawing of the program's icon (see
# resources/icons/make_icon.py).
set(_icon_outputs)
foreach(_size 16 22 24 32 48 64 128 256)
  set(_dir ${_pkg_gen}/icons/${_size}x${_size}/apps)
  add_custom_command(
    OUTPUT ${_dir}/qx4400-loader.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND qx4400-icon-scale ${CMAKE_SOURCE_DIR}/resources/icons/icon256.png ${_size}
            ${_dir}/qx4400-loader.png
    DEPENDS qx4400-icon-scale ${CMAKE_SOURCE_DIR}/resources/icons/icon256.png
    VERBATIM)
  list(APPEND _icon_outputs ${_dir}/qx4400-loader.png)
  install(FILES ${_dir}/qx4400-loader.png DESTINATION share/icons/hicolor/${_size}x${_size}/apps)
endforeach()
add_custom_target(qx4400-icons ALL DEPENDS ${_icon_outputs})

# Man pages: help2man reads each program's --help (with its subcommands'
# options) and --version through packaging/man/help-view, and adds the
# hand-written sections of packaging/man.
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(HELP2MAN AND GZIP)
  set(_man_outputs)
  foreach(_p IN LISTS _programs)
    set(_includes -i ${_pkg_src}/man/${_p}.h2m)
    if(NOT _p STREQUAL "qx4400-sim")
      list(APPEND _includes -i ${_pkg_src}/man/ports.h2m)
    endif()
    set(_page ${_pkg_gen}/man/${_p}.1)
    add_custom_command(
      OUTPUT ${_page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_gen}/man
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ${HELP2MAN} --no-info
              ${_includes} --output=${_page} "${_pkg_src}/man/help-view $<TARGET_FILE:${_p}>"
      COMMAND ${GZIP} -9nf ${_page}
      DEPENDS ${_p} ${_pkg_src}/man/help-view ${_pkg_src}/man/${_p}.h2m ${_pkg_src}/man/ports.h2m
      VERBATIM)
    list(APPEND _man_outputs ${_page}.gz)
  endforeach()
  add_custom_target(qx4400-man ALL DEPENDS ${_man_outputs})
  install(FILES ${_man_outputs} DESTINATION share/man/man1)
else()
  message(STATUS "help2man or gzip not found: no man pages, no package (scripts/install-deps)")
  install(CODE "message(FATAL_ERROR \"The man pages need help2man and gzip: scripts/install-deps\")")
endif()

# The package's documentation: copyright, and the changelog lintian asks of
# a native package.
configure_file(${_pkg_src}/debian/changelog.in ${_pkg_gen}/changelog @ONLY)
add_custom_command(
  OUTPUT ${_pkg_gen}/changelog.gz
  COMMAND ${GZIP} -9nkf ${_pkg_gen}/changelog
  DEPENDS ${_pkg_gen}/changelog
  VERBATIM)
add_custom_target(qx4400-changelog ALL DEPENDS ${_pkg_gen}/changelog.gz)
install(FILES ${_pkg_src}/debian/copyright ${_pkg_gen}/changelog.gz DESTINATION ${_doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qx4400-loader)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The QX4400 Program Loader authors")
set(CPACK_PACKAGE_CONTACT "${QX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware loader for the QX4400 over a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "The QX4400 Program Loader puts new firmware into a QX4400 (first generation
or V2) over a serial line and reads back its firmware versions, voltage and
tuning value. It comes as a window (qx4400-loader), a command line for scripts
and production lines (qx4400-cli), a production station window that programs
each unit as it is plugged in (qx4400-station), and a simulated device
(qx4400-sim) to try it without hardware.")
# The windows start only with a platform plugin (xcb, wayland), which the Qt
# libraries merely recommend.
# adduser makes the service's system user; libsystemd0 comes from shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, adduser")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QX_HOMEPAGE}")
# dpkg-shlibdeps finds the libraries the programs link (Qt, libudev, libpq5
# for the central store) and makes them the package's dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_pkg_src}/debian/postinst ${_pkg_src}/debian/postrm
    ${_pkg_src}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
