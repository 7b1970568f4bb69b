# The Debian packages (script/package builds them with CPack), one per
# install component, all from this one build:
#   morv-radiza-launcher         component "launcher": the players' launcher
#   morv-manifest                component "tool": the publisher's tool
#   morv-radiza-archive-keyring  component "keyring": the apt repository's
#                                public key and source (architecture all)
# Here: the documents a Debian package carries besides the targets' own
# install rules (manual pages, copyright, changelog, the launcher's
# README.Debian and AppStream metadata), the keyring's files,
# and the packages' control fields. The deployment's URLs (MANIFEST_URL,
# WEBSITE_URL, WEBSITE_HOST) are compiled into the launcher; WEBSITE_URL is
# also the packages' homepage, REPOSITORY_URL the keyring's apt source.
include(GNUInstallDirs)

set(MORV_PACKAGE_NAME morv-radiza-launcher)
set(MORV_TOOL_PACKAGE_NAME morv-manifest)
set(MORV_KEYRING_PACKAGE_NAME morv-radiza-archive-keyring)
set(PACKAGE_MAINTAINER "Morv Radiza launcher maintainers <launcher@morv-radiza.example>"
    CACHE STRING "The Debian packages' Maintainer field: a name and <e-mail address>")
# The apt repository that script/package --repo fills, as players reach it.
set(REPOSITORY_URL "https://updates.morv-radiza.example/apt/"
    CACHE STRING "The URL of the launcher's apt repository, for the keyring package's apt source")
if(NOT REPOSITORY_URL MATCHES "^https?://[^ \t]+$")
  message(FATAL_ERROR "REPOSITORY_URL must be an http or https URL, not '${REPOSITORY_URL}'")
endif()
set(REPOSITORY_PUBLIC_KEY "" CACHE FILEPATH
    "The apt repository's public OpenPGP key(s), a file of `gpg --export`, for the keyring package "
    "(empty: script/package takes the public half of --repo-key)")

set(morv_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(morv_doc_build_dir ${PROJECT_BINARY_DIR}/packaging)
# script/package puts the keyring package's key here before packing: from
# REPOSITORY_PUBLIC_KEY, or the public half of the key that signs the
# repository. Without it, the keyring package is not built.
set(MORV_KEYRING_STAGED_KEY ${morv_doc_build_dir}/keyring/${MORV_KEYRING_PACKAGE_NAME}.gpg)

# The changelog's newest entry must name the version being packaged: a
# package whose changelog lags behind its version misleads its users. All
# three packages come from this one source and share its changelog.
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
foreach(page_and_component MorvLauncher.6:launcher morv-manifest.1:tool)
  string(REPLACE ":" ";" page_and_component ${page_and_component})
  list(GET page_and_component 0 page)
  list(GET page_and_component 1 component)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${morv_doc_build_dir}/${page} @ONLY)
  morv_gzip(${morv_doc_build_dir}/${page} ${morv_doc_build_dir}/${page}.gz)
  string(REGEX REPLACE ".*\\." "man" section_dir "${page}")
  install(FILES ${morv_doc_build_dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir}
          COMPONENT ${component})
endforeach()
morv_gzip(${morv_packaging_dir}/changelog ${morv_doc_build_dir}/changelog.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${morv_packaging_dir}/changelog)

# What the launcher is, for the package's description and its AppStream
# page alike.
set(MORV_LAUNCHER_ABOUT
"Morv Radiza is an online game whose client is a Java program. The launcher
fetches the update manifest from the game's update server, keeps the Java
runtime and the chosen game client in the player's data folder current
(downloading only what changed), and then runs the game in its own process.
Its desktop entry has an action that shows the client chooser.")

# The launcher's package also says what the build fetches and trusts, in
# README.Debian (written by morv-readme-debian from the settings the
# launcher was built with, and printed by script/package; in the package
# only), and gives
# software centres its page: AppStream metadata whose launchable is the
# desktop entry and whose screenshots are those of docs/, published by the
# deployment below its web site (the metadata needs URLs).
add_executable(morv-readme-debian ${morv_packaging_dir}/readme_debian.cpp)
target_link_libraries(morv-readme-debian PRIVATE MorvManifest)
add_custom_command(OUTPUT ${morv_doc_build_dir}/README.Debian
  COMMAND morv-readme-debian ${morv_doc_build_dir}/README.Debian
  DEPENDS morv-readme-debian VERBATIM)
add_custom_target(morv-package-documents ALL DEPENDS ${morv_doc_build_dir}/README.Debian)
install(FILES ${morv_doc_build_dir}/README.Debian
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${MORV_PACKAGE_NAME} COMPONENT launcher EXCLUDE_FROM_ALL)

set(MORV_APPSTREAM_ID ${MORV_BUNDLE_IDENTIFIER})
set(MORV_SCREENSHOTS_URL "${WEBSITE_URL}screenshots/")
execute_process(COMMAND dpkg-parsechangelog -l ${morv_packaging_dir}/changelog -STimestamp
                OUTPUT_VARIABLE morv_release_time OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(NOT failed)
  execute_process(COMMAND date -u -d @${morv_release_time} +%Y-%m-%d
                  OUTPUT_VARIABLE MORV_RELEASE_DATE OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
endif()
if(failed OR NOT MORV_RELEASE_DATE MATCHES "^[0-9]+-[0-9]+-[0-9]+$")
  message(FATAL_ERROR "cannot read the newest entry's date of packaging/changelog")
endif()
set(MORV_METAINFO ${MORV_APPSTREAM_ID}.metainfo.xml)
configure_file(${morv_packaging_dir}/morv-radiza-launcher.metainfo.xml.in ${morv_doc_build_dir}/${MORV_METAINFO} @ONLY)
install(FILES ${morv_doc_build_dir}/${MORV_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT launcher)

# Each package carries the copyright file and the changelog in a folder of
# its own name. The keyring's install rules (and with them its documents)
# are left out of a plain `cmake --install`: they write below /etc and are
# meant for the package only.
install(FILES ${morv_packaging_dir}/copyright ${morv_doc_build_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${MORV_PACKAGE_NAME} COMPONENT launcher)
install(FILES ${morv_packaging_dir}/copyright ${morv_doc_build_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${MORV_TOOL_PACKAGE_NAME} COMPONENT tool)
install(FILES ${morv_packaging_dir}/copyright ${morv_doc_build_dir}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${MORV_KEYRING_PACKAGE_NAME} COMPONENT keyring EXCLUDE_FROM_ALL)

# The keyring package: the key where apt's Signed-By finds it, and the
# repository's deb822 source naming it, both at the absolute paths the
# source file names.
configure_file(${morv_packaging_dir}/keyring/morv-radiza.sources.in
               ${morv_doc_build_dir}/keyring/morv-radiza.sources @ONLY)
install(FILES ${MORV_KEYRING_STAGED_KEY} DESTINATION /usr/share/keyrings COMPONENT keyring EXCLUDE_FROM_ALL)
install(FILES ${morv_doc_build_dir}/keyring/morv-radiza.sources DESTINATION /etc/apt/sources.list.d
        COMPONENT keyring EXCLUDE_FROM_ALL)
install(FILES ${morv_packaging_dir}/keyring/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME ${MORV_KEYRING_PACKAGE_NAME} COMPONENT keyring EXCLUDE_FROM_ALL)

# A plain strip (`cmake --install --strip`, CPack's CPACK_STRIP_FILES) leaves
# the .comment and .note sections, which Debian's dh_strip removes too.
# Install rules run in the order they are declared (CMP0082), so this runs
# after the binaries are in place.
foreach(binary_and_component "${MORV_LAUNCHER_INSTALL_DIR}/MorvLauncher:launcher"
                             "${CMAKE_INSTALL_BINDIR}/morv-manifest:tool")
  string(REPLACE ":" ";" binary_and_component ${binary_and_component})
  list(GET binary_and_component 0 binary)
  list(GET binary_and_component 1 component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${binary}\"
                      RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR \"strip failed on ${binary}\")
      endif()
    endif()
  " COMPONENT ${component})
endforeach()

# CPack: one Debian package per component, named
# <package>_<version>_<architecture>.deb; the launcher and the tool for the
# build machine's architecture, the keyring for all.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL launcher tool keyring)
set(CPACK_PACKAGE_NAME ${MORV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Morv Radiza")
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
# No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put that one synopsis
# above every package's description. Each description below begins with its
# own synopsis line.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${WEBSITE_URL}")
# Control files 0644 whatever the modes in the source tree.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends is computed by dpkg-shlibdeps from the binaries' shared libraries,
# but for those that the binaries load on first use (core/base/SharedLibrary.h:
# libcurl, libarchive), which their NEEDED entries do not name: for each, the
# dependency that its package's shlibs file gives for its soname. The
# launcher and the tool both link the layers that load them.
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
    message(FATAL_ERROR "cannot tell which package provides ${library} (${soname}) for the packages' Depends")
  endif()
  file(STRINGS ${shlibs} lines REGEX "^${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ")
  list(GET lines 0 line)
  string(REGEX MATCH "^[^ ]+ [^ ]+ (.+)$" depends "${line}")
  list(APPEND morv_loaded_depends "${CMAKE_MATCH_1}")
endforeach()
list(JOIN morv_loaded_depends ", " morv_loaded_depends)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME ${MORV_PACKAGE_NAME})
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION games)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_DEPENDS "${morv_loaded_depends}")
# Offered, not pulled in: a player who added the repository by hand
# (docs/deploying.md) has its key and source already, and a second source for
# it would clash.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SUGGESTS ${MORV_KEYRING_PACKAGE_NAME})
set(CPACK_DEBIAN_LAUNCHER_DESCRIPTION "launcher and updater of the online game Morv Radiza\n${MORV_LAUNCHER_ABOUT}")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${MORV_TOOL_PACKAGE_NAME})
set(CPACK_DEBIAN_TOOL_PACKAGE_SOURCE ${MORV_PACKAGE_NAME})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${morv_loaded_depends}")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
"publisher's tool for the update manifest of Morv Radiza
morv-manifest writes the update manifest that the Morv Radiza launcher
fetches from a release folder, checks a manifest against the files it names,
makes signing keys and signs manifests (in minisign's formats), and shows
what a new client jar costs players who patch the previous one.
.
Players do not need it: it is for those who publish the game's releases.")

set(CPACK_DEBIAN_KEYRING_PACKAGE_NAME ${MORV_KEYRING_PACKAGE_NAME})
set(CPACK_DEBIAN_KEYRING_PACKAGE_SOURCE ${MORV_PACKAGE_NAME})
set(CPACK_DEBIAN_KEYRING_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_KEYRING_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_KEYRING_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_KEYRING_PACKAGE_CONTROL_EXTRA ${morv_packaging_dir}/keyring/conffiles)
set(CPACK_DEBIAN_KEYRING_DESCRIPTION
"OpenPGP key and apt source of the Morv Radiza launcher's repository
This package adds the apt repository of the Morv Radiza launcher: its source
in /etc/apt/sources.list.d, and the public key that signs it in
/usr/share/keyrings. The source names that key with Signed-By, so apt trusts
the key for this repository only. New versions of the launcher, and of this
key, then come with the system's other updates.")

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

# The packages and their apt repository as a player's machine meets them
# (packaging/test-apt-repository says what each case does): the first packs
# this build's binaries (no second build), checks the packages and fills a
# signed repository, the fixture of the others. Not in the sanitizer build:
# none of them runs the launcher's code, and packages of sanitized binaries
# are never shipped.
if(BUILD_TESTING AND NOT MORV_SANITIZE)
  set(morv_apt_test ${PROJECT_SOURCE_DIR}/packaging/test-apt-repository)
  add_test(NAME Package.DebianPackagesPassTheirChecksIntoASignedRepository
    COMMAND ${morv_apt_test} package ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} $<TARGET_FILE:morv-nginx>)
  set_tests_properties(Package.DebianPackagesPassTheirChecksIntoASignedRepository PROPERTIES
    FIXTURES_SETUP AptRepository SKIP_RETURN_CODE 77)
  foreach(case_and_name
      trust:UpdateTrustsOnlyThePublishersKey
      versions:KeepsEveryVersionAndRefusesOtherBytes
      upgrade:InstallsAndUpgradesThroughAStaleCache)
    string(REPLACE ":" ";" case_and_name ${case_and_name})
    list(GET case_and_name 0 case)
    list(GET case_and_name 1 name)
    add_test(NAME AptRepository.${name}
      COMMAND ${morv_apt_test} ${case} ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} $<TARGET_FILE:morv-nginx>)
    set_tests_properties(AptRepository.${name} PROPERTIES FIXTURES_REQUIRED AptRepository SKIP_RETURN_CODE 77)
  endforeach()
  # It installs on this machine: one at a time within a run (the test also
  # takes a lock of the machine's against runs of other builds).
  set_tests_properties(AptRepository.InstallsAndUpgradesThroughAStaleCache PROPERTIES RESOURCE_LOCK host-dpkg)

  # script/package as a deployer runs it, with its own configure and build
  # (packaging/test-package says what it checks): minutes the first time,
  # then what each run's settings change.
  add_test(NAME Package.SettingsFromTheEnvironmentOrOptionsBuildTheSameLauncher
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/test-package ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  # Not beside the test that installs on this machine: script/package asks
  # dpkg what is installed, which that test changes meanwhile.
  set_tests_properties(Package.SettingsFromTheEnvironmentOrOptionsBuildTheSameLauncher PROPERTIES
    SKIP_RETURN_CODE 77 TIMEOUT 3600 LABELS package RESOURCE_LOCK host-dpkg)
endif()
