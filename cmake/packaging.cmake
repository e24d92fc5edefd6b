# Installation beyond the programs themselves.
#
#   cmake --install <build>   bin/bixbot, bin/bixbot-backup, bin/bixbot-web and
#                             bin/bixbot-admin, the man pages bixbot(1),
#                             bixbot-web(1) and bixbot-admin(1), the
#                             systemd units bixbot.service,
#                             bixbot-backup.service and bixbot-backup.timer,
#                             bixbot-web.service, their environment files and
#                             the guides
#
# Two components, one per Debian package (debian/rules installs each into its
# package): bixbot-web, the web page's program, unit, environment file and man
# page; and bixbot, everything else (the default component, so a new program
# installed without a component lands there too).
#
# Paths written into the installed files (the unit's ExecStart and
# EnvironmentFile, the man page) are those of CMAKE_INSTALL_PREFIX at configure
# time, so configure with the prefix you install to (debian/rules: /usr).
include(GNUInstallDirs)

set(BIX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Directory of bixbot.service (relative: under CMAKE_INSTALL_PREFIX)")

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
  packaging/bixbot-backup.timer DESTINATION "${BIX_SYSTEMD_UNIT_DIR}")
install(FILES "${bix_pkg_dir}/bixbot-web.service" DESTINATION "${BIX_SYSTEMD_UNIT_DIR}"
  COMPONENT bixbot-web)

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
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT bixbot-web)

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
  set(component bixbot)
  if(page STREQUAL "bixbot-web")
    set(component bixbot-web)
  endif()
  if(BIX_GZIP)
    add_custom_command(OUTPUT "${bix_pkg_dir}/${page}.1.gz"
      COMMAND "${BIX_GZIP}" -9 -n -c "${bix_pkg_dir}/${page}.1" > "${bix_pkg_dir}/${page}.1.gz"
      DEPENDS "${bix_pkg_dir}/${page}.1"
      COMMENT "Compressing the man page ${page}(1)"
      VERBATIM)
    add_custom_target(bix_man_${page} ALL DEPENDS "${bix_pkg_dir}/${page}.1.gz")
    install(FILES "${bix_pkg_dir}/${page}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
      COMPONENT ${component})
  else()
    install(FILES "${bix_pkg_dir}/${page}.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
      COMPONENT ${component})
  endif()
endforeach()

# --- guides ------------------------------------------------------------------
# The copyright and the changelog are the Debian package's (debian/).
install(FILES docs/operating.md docs/playing.md DESTINATION "${CMAKE_INSTALL_DOCDIR}")
