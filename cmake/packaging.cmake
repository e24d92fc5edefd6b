# Installation beyond the program itself, and the Debian package.
#
#   cmake --install <build>   bin/bixbot, bin/bixbot-backup, bin/bixbot-web and
#                             bin/bixbot-admin, the man pages bixbot(1),
#                             bixbot-web(1) and bixbot-admin(1), the
#                             systemd units bixbot.service,
#                             bixbot-backup.service and bixbot-backup.timer,
#                             bixbot-web.service (not enabled), their
#                             environment files, the guides, the
#                             copyright and the changelog
#   cpack -G DEB              (in <build>) bixbot_<version>_<arch>.deb
#
# Paths written into the installed files (the unit's ExecStart and
# EnvironmentFile, the man page) are those of CMAKE_INSTALL_PREFIX at configure
# time, so configure with the prefix you install to. The Debian package needs
# -DCMAKE_INSTALL_PREFIX=/usr; cpack stops with a message otherwise.
include(GNUInstallDirs)

set(BIX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Directory of bixbot.service (relative: under CMAKE_INSTALL_PREFIX)")
set(BIX_PACKAGE_MAINTAINER "bixbot maintainers <bixbot@example.org>" CACHE STRING
  "Maintainer field of the Debian package")

# The environment file lives in the system configuration directory: /etc for
# the prefix /usr, <prefix>/etc otherwise (GNUInstallDirs' rule).
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}"
   OR NOT CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
  set(bix_sysconf_dest "${CMAKE_INSTALL_FULL_SYSCONFDIR}/bixbot")
else()
  set(bix_sysconf_dest "${CMAKE_INSTALL_SYSCONFDIR}/bixbot")
endif()
set(BIX_ENV_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/bixbot/bixbot.env")
set(BIX_UNIT_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/bixbot")
set(BIX_WEB_ENV_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/bixbot/bixbot-web.env")
set(BIX_WEB_UNIT_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/bixbot-web")
set(BIX_VERSION "${PROJECT_VERSION}")
set(bix_pkg_dir "${CMAKE_CURRENT_BINARY_DIR}/packaging")

# --- systemd units -----------------------------------------------------------
configure_file(packaging/bixbot.service.in "${bix_pkg_dir}/bixbot.service" @ONLY)
# The backup: a service run by a daily timer, which the package leaves disabled.
set(BIX_BACKUP_UNIT_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/bixbot-backup")
configure_file(packaging/bixbot-backup.service.in "${bix_pkg_dir}/bixbot-backup.service" @ONLY)
# The web page, which the package leaves disabled too.
configure_file(packaging/bixbot-web.service.in "${bix_pkg_dir}/bixbot-web.service" @ONLY)
install(FILES "${bix_pkg_dir}/bixbot.service" "${bix_pkg_dir}/bixbot-backup.service"
  packaging/bixbot-backup.timer "${bix_pkg_dir}/bixbot-web.service"
  DESTINATION "${BIX_SYSTEMD_UNIT_DIR}")

# --- environment file: root only, it holds the server password --------------
# Every setting, commented out, with this build's value (lists with commas).
bix_require_settings(${CMAKE_CURRENT_SOURCE_DIR}/packaging/bixbot.env "@BIX_NAME_ENV@")
foreach(s IN LISTS BIX_SETTINGS)
  list(JOIN BIX_${s} "," BIX_${s}_ENV)
endforeach()
configure_file(packaging/bixbot.env "${bix_pkg_dir}/bixbot.env" @ONLY)
install(FILES "${bix_pkg_dir}/bixbot.env" DESTINATION "${bix_sysconf_dest}"
  PERMISSIONS OWNER_READ OWNER_WRITE)
# The web page's settings hold no secret.
foreach(s IN ITEMS WEB_LISTEN NICK)
  set(BIX_${s}_ENV "${BIX_${s}}")
endforeach()
configure_file(packaging/bixbot-web.env "${bix_pkg_dir}/bixbot-web.env" @ONLY)
install(FILES "${bix_pkg_dir}/bixbot-web.env" DESTINATION "${bix_sysconf_dest}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# --- man page, with this build's settings filled in -------------------------
# roff: a backslash is written \e, and a dash \- so that it stays an ASCII
# hyphen-minus (host names are copied from man pages).
function(bix_roff out)
  set(items "")
  foreach(v IN LISTS ARGN)
    string(REPLACE "\\" "\\e" v "${v}")
    string(REPLACE "-" "\\-" v "${v}")
    list(APPEND items "${v}")
  endforeach()
  list(JOIN items ", " joined)
  if(joined STREQUAL "")
    set(joined "none")
  endif()
  set(${out} "${joined}" PARENT_SCOPE)
endfunction()
foreach(s IN LISTS BIX_SETTINGS ITEMS ENV_FILE WEB_ENV_FILE WEB_LISTEN)
  bix_roff(BIX_${s}_ROFF ${BIX_${s}})
endforeach()
# The man page describes every built-in setting, with this build's value.
bix_require_settings(${CMAKE_CURRENT_SOURCE_DIR}/packaging/bixbot.1 "@BIX_NAME_ROFF@")
bix_roff(BIX_DOC_DIR_ROFF "${CMAKE_INSTALL_FULL_DOCDIR}")
configure_file(packaging/bixbot.1 "${bix_pkg_dir}/bixbot.1" @ONLY)

configure_file(packaging/bixbot-web.1 "${bix_pkg_dir}/bixbot-web.1" @ONLY)
configure_file(packaging/bixbot-admin.1 "${bix_pkg_dir}/bixbot-admin.1" @ONLY)

find_program(BIX_GZIP gzip)
mark_as_advanced(BIX_GZIP)
foreach(page bixbot bixbot-web bixbot-admin)
  if(BIX_GZIP)
    add_custom_command(OUTPUT "${bix_pkg_dir}/${page}.1.gz"
      COMMAND "${BIX_GZIP}" -9 -n -c "${bix_pkg_dir}/${page}.1" > "${bix_pkg_dir}/${page}.1.gz"
      DEPENDS "${bix_pkg_dir}/${page}.1"
      COMMENT "Compressing the man page ${page}(1)"
      VERBATIM)
    add_custom_target(bix_man_${page} ALL DEPENDS "${bix_pkg_dir}/${page}.1.gz")
    install(FILES "${bix_pkg_dir}/${page}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  else()
    install(FILES "${bix_pkg_dir}/${page}.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
  endif()
endforeach()

# --- guides, copyright and changelog -------------------------------------------
install(FILES docs/operating.md docs/playing.md packaging/copyright
  DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# The changelog in Debian's format, its first entry this version's.
file(STRINGS packaging/changelog bix_changelog_top LIMIT_COUNT 1)
if(NOT bix_changelog_top MATCHES "^bixbot \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the first entry is \"${bix_changelog_top}\", "
    "not version ${PROJECT_VERSION}: add an entry for it")
endif()
if(BIX_GZIP)
  add_custom_command(OUTPUT "${bix_pkg_dir}/changelog.gz"
    COMMAND "${BIX_GZIP}" -9 -n -c "${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog"
            > "${bix_pkg_dir}/changelog.gz"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog"
    COMMENT "Compressing the changelog"
    VERBATIM)
  add_custom_target(bix_changelog ALL DEPENDS "${bix_pkg_dir}/changelog.gz")
  install(FILES "${bix_pkg_dir}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
else()
  install(FILES packaging/changelog DESTINATION "${CMAKE_INSTALL_DOCDIR}")
endif()

# --- Debian package ------------------------------------------------------------
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "bixbot")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${BIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BIX_PACKAGE_MAINTAINER}")
# "net": a network service (Debian keeps "games" for programs in /usr/games).
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "IRC game bot with coins, fights, crimes and leaderboards
bixbot keeps one TLS connection to an IRC server and plays a small text game
with the people in its channels: they mine and gamble bixcoins, fight, steal,
train and compete on five leaderboards. Every player record and cooldown
lives in one SQLite file. The package runs the bot as the systemd service
bixbot.service under a user of its own, with its data in /var/lib/bixbot,
and brings bixbot-backup with a daily timer (not enabled) for online copies.
It also ships bixbot-web, a small read-only web page of the leaderboards and
player pages, as bixbot-web.service (not enabled).")

# Run-time dependencies from the libraries the program links (dpkg-shlibdeps,
# from dpkg-dev); without that tool, the list for Debian 12.
find_program(BIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
mark_as_advanced(BIX_DPKG_SHLIBDEPS)
if(BIX_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6, libgcc-s1, libstdc++6, libsqlite3-0, libssl3, libfmt9, libutf8proc2, libmicrohttpd12")
endif()

# The environment file is a conffile: an operator's password survives
# upgrades, and dpkg --purge removes it. The maintainer scripts reload systemd
# and stop the service before its program is removed.
file(WRITE "${bix_pkg_dir}/conffiles" "${BIX_ENV_FILE}\n${BIX_WEB_ENV_FILE}\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${bix_pkg_dir}/conffiles"
  "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst"
  "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm"
  "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The paths inside the installed files were fixed at configure time; a package
# built with another prefix would point its unit at files it does not contain.
file(CONFIGURE OUTPUT "${bix_pkg_dir}/cpack-checks.cmake" CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT "@CMAKE_INSTALL_PREFIX@" STREQUAL "/usr")
  message(FATAL_ERROR "The Debian package needs a build configured with "
    "-DCMAKE_INSTALL_PREFIX=/usr (this one has @CMAKE_INSTALL_PREFIX@).")
endif()
]] @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${bix_pkg_dir}/cpack-checks.cmake")

include(CPack)
