# The Debian package of the launcher (script/package builds it with CPack):
# the documents a Debian package carries besides the targets' own install
# rules (manual pages, copyright, changelog), and the package's control
# fields. The deployment's URLs (MANIFEST_URL, WEBSITE_URL, WEBSITE_HOST) are
# compiled into the launcher; WEBSITE_URL is also the package's homepage.
include(GNUInstallDirs)

set(MORV_PACKAGE_NAME morv-radiza-launcher)
set(PACKAGE_MAINTAINER "Morv Radiza launcher maintainers <launcher@morv-radiza.example>"
    CACHE STRING "The Debian package's Maintainer field: a name and <e-mail address>")

set(morv_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(morv_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${MORV_PACKAGE_NAME})
set(morv_doc_build_dir ${PROJECT_BINARY_DIR}/packaging)

# The changelog's newest entry must name the version being packaged: a
# package whose changelog lags behind its version misleads its users.
file(STRINGS ${morv_packaging_dir}/changelog morv_changelog_head LIMIT_COUNT 1)
if(NOT morv_changelog_head MATCHES "^${MORV_PACKAGE_NAME} \\(([^)]+)\\)"
   OR NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog begins with '${morv_changelog_head}', "
                      "not with an entry for version ${PROJECT_VERSION}")
endif()

# Debian keeps manual pages and changelogs compressed with gzip -9n (no name,
# no time stamp: the same input gives the same bytes).
function(morv_gzip input output)
  execute_process(COMMAND gzip -9n -c INPUT_FILE ${input} OUTPUT_FILE ${output}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip could not compress ${input}")
  endif()
endfunction()

# The manual pages: the launcher's in section 6 (games), the publisher's
# tool's in section 1.
set(VERSION ${PROJECT_VERSION})
foreach(page MorvLauncher.6 morv-manifest.1)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${morv_doc_build_dir}/${page} @ONLY)
  morv_gzip(${morv_doc_build_dir}/${page} ${morv_doc_build_dir}/${page}.gz)
  string(REGEX REPLACE ".*\\." "man" section_dir "${page}")
  install(FILES ${morv_doc_build_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir})
endforeach()
morv_gzip(${morv_packaging_dir}/changelog ${morv_doc_build_dir}/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${morv_packaging_dir}/changelog)

install(FILES ${morv_packaging_dir}/copyright ${morv_doc_build_dir}/changelog.gz
        DESTINATION ${morv_doc_dir})

# A plain strip (`cmake --install --strip`, CPack's CPACK_STRIP_FILES) leaves
# the .comment and .note sections, which Debian's dh_strip removes too.
# Install rules run in the order they are declared (CMP0082), so this runs
# after the binaries are in place.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(binary \"${MORV_LAUNCHER_INSTALL_DIR}/MorvLauncher\" \"${CMAKE_INSTALL_BINDIR}/morv-manifest\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${binary}\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"strip failed on \${binary}\")
      endif()
    endforeach()
  endif()
")

# CPack: one binary package for the build machine's architecture, named
# morv-radiza-launcher_<version>_<architecture>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MORV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Morv Radiza")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "launcher and updater of the online game Morv Radiza")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Morv Radiza is an online game whose client is a Java program. The launcher
fetches the update manifest from the game's update server, keeps the Java
runtime and the chosen game client in the player's data folder current
(downloading only what changed), and then runs the game in its own process.
Its desktop entry has an action that shows the client chooser.
.
The package also holds morv-manifest, the publisher's tool that writes and
checks the update manifest of a release.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${WEBSITE_URL}")
# Depends is computed by dpkg-shlibdeps from the binaries' shared libraries,
# but for those that the launcher loads on first use (core/base/SharedLibrary.h:
# libcurl, libarchive), which its NEEDED entries do not name: for each, the
# dependency that its package's shlibs file gives for its soname.
get_property(morv_loaded_libraries GLOBAL PROPERTY MORV_LOADED_LIBRARIES)
set(morv_loaded_depends)
foreach(library IN LISTS morv_loaded_libraries)
  execute_process(COMMAND dpkg-query -S ${library} OUTPUT_VARIABLE owner RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND objdump -p ${library} OUTPUT_VARIABLE dump)
  string(REGEX MATCH "SONAME +([^ \n]+)" soname "${dump}")
  set(soname ${CMAKE_MATCH_1})
  string(REGEX REPLACE ": .*" "" owner "${owner}")
  set(shlibs /var/lib/dpkg/info/${owner}.shlibs)
  if(failed OR NOT EXISTS ${shlibs} OR NOT soname MATCHES "^(.+)\\.so\\.(.+)$")
    message(FATAL_ERROR "cannot tell which package provides ${library} (${soname}) for the package's Depends")
  endif()
  file(STRINGS ${shlibs} lines REGEX "^${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ")
  list(GET lines 0 line)
  string(REGEX MATCH "^[^ ]+ [^ ]+ (.+)$" depends "${line}")
  list(APPEND morv_loaded_depends "${CMAKE_MATCH_1}")
endforeach()
list(JOIN morv_loaded_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# Install with the real prefix (/usr) below a staging DESTDIR, so that what
# is written at install time (the desktop entry) names the installed paths.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Folders 0755 whatever the umask of the one who builds the package.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)

if(BUILD_TESTING)
  # The package as script/package makes it, here from this build's binaries
  # (no second build): control fields, what `dpkg -x` puts where, lintian.
  add_test(NAME Package.DebianPackageHoldsLauncherToolEntryAndDocuments
    COMMAND sh -c [=[
      for tool in dpkg-deb dpkg-shlibdeps; do
        command -v $tool >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
      done
      rm -rf "$3"
      "$1/script/package" --reuse-build "$2" --output "$3"
      status=$?
      rm -rf "$3"
      exit $status
    ]=] sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${PROJECT_BINARY_DIR}/package-test)
  set_tests_properties(Package.DebianPackageHoldsLauncherToolEntryAndDocuments PROPERTIES SKIP_RETURN_CODE 77)
endif()
