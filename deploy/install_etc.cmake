# Part of the install (deploy/CMakeLists.txt): the systemd unit with the installed service program
# in its ExecStart, and the files of /etc/rovuzavevu that are missing. Runs at install time, so that
# the prefix and DESTDIR are those of the install (`cmake --install --prefix`, cpack).

# The unit: /lib/systemd/system for the prefix /usr (the package's layout, with the package's
# documentation), else /etc/systemd/system.
set(program "${CMAKE_INSTALL_PREFIX}/${ROVUZAVEVU_INSTALL_BINDIR}/rovuzavevu")
file(READ "${ROVUZAVEVU_DEPLOY_DIR}/rovuzavevu.service" unit)
set(shipped "\nExecStart=/usr/local/bin/rovuzavevu\n")
string(FIND "${unit}" "${shipped}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "deploy/rovuzavevu.service lacks the line ExecStart=/usr/local/bin/rovuzavevu")
endif()
string(REPLACE "${shipped}" "\nExecStart=${program}\n" unit "${unit}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The manual page of an installed program, made from its --help by help2man (the package's).
function(man_page program section summary)
  find_program(help2man help2man REQUIRED)
  set(page "${ROVUZAVEVU_DEPLOY_BUILD_DIR}/man/${program}.${section}")
  file(MAKE_DIRECTORY "${ROVUZAVEVU_DEPLOY_BUILD_DIR}/man")
  execute_process(
    COMMAND "${help2man}" --no-info --no-discard-stderr "--version-string=${ROVUZAVEVU_VERSION}"
      "--section=${section}" "--name=${summary}" "--output=${page}"
      "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ROVUZAVEVU_INSTALL_BINDIR}/${program}"
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${ROVUZAVEVU_GZIP}" -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
  file(INSTALL DESTINATION "/usr/share/man/man${section}" TYPE FILE PERMISSIONS ${readable}
    FILES "${page}.gz")
endfunction()

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir /lib/systemd/system)
  file(INSTALL DESTINATION /usr/share/doc/rovuzavevu TYPE FILE PERMISSIONS ${readable}
    FILES "${ROVUZAVEVU_DEPLOY_DIR}/debian/copyright"
          "${ROVUZAVEVU_DEPLOY_BUILD_DIR}/changelog.gz")
  file(INSTALL DESTINATION /usr/share/lintian/overrides TYPE FILE PERMISSIONS ${readable}
    FILES "${ROVUZAVEVU_DEPLOY_DIR}/debian/lintian-overrides" RENAME rovuzavevu)
  man_page(rovuzavevu 8 "request broker between face-recognition clients and Node Services")
  man_page(rovuzavevu-node 1 "reference Node Service of the Rovuzavevu")
  man_page(rovuzavevu-client 1 "command-line client of the Rovuzavevu")
else()
  set(unit_dir /etc/systemd/system)
endif()
# Written each time: it depends on the prefix, which file(INSTALL)'s time-stamp check ignores.
set(unit_file "$ENV{DESTDIR}${unit_dir}/rovuzavevu.service")
message(STATUS "Installing: ${unit_file}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${unit_dir}")
file(WRITE "${unit_file}" "${unit}")
file(CHMOD "${unit_file}" PERMISSIONS ${readable})
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_file}")

# The settings hold the database password: readable by their owner only. Files that exist are
# kept, so that an install over an earlier one never overwrites what the operator set.
function(install_when_missing source name)
  if(EXISTS "$ENV{DESTDIR}/etc/rovuzavevu/${name}")
    message(STATUS "Kept: $ENV{DESTDIR}/etc/rovuzavevu/${name}")
    return()
  endif()
  file(INSTALL DESTINATION /etc/rovuzavevu TYPE FILE PERMISSIONS ${ARGN}
    FILES "${ROVUZAVEVU_DEPLOY_DIR}/${source}" RENAME "${name}")
endfunction()
install_when_missing(registry.reg registry.reg OWNER_READ OWNER_WRITE)
install_when_missing(odbc.ini.template odbc.ini ${readable})
install_when_missing(odbcinst.ini.template odbcinst.ini ${readable})
