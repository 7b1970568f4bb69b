# The publisher's keys that a keyed launcher trusts (MANIFEST_PUBLIC_KEY):
# one or more key lines of minisign public key files, separated by blanks.
# Several keys let a deployment rotate its key: a launcher that trusts the
# old and the new key ships first, the new key signs once players have it.
#
# morv_manifest_public_keys(TEXT OUTPUT_VARIABLE) stops the configuration
# when any key is not a key line (56 characters of base64 starting with RW,
# as "Ed" encodes), so that a key pasted wrong fails the build instead of
# locking every player out; OUTPUT_VARIABLE gets the keys joined by one
# blank (empty: manifests are not signed).
#
# As a script, it checks MANIFEST_PUBLIC_KEY and prints the joined keys:
#   cmake -DMANIFEST_PUBLIC_KEY="RW... RW..." -P cmake/ManifestPublicKeys.cmake
function(morv_manifest_public_keys text output)
  # A ";" would split CMake's list of keys where the text has no blank.
  if(text MATCHES ";")
    message(FATAL_ERROR "MANIFEST_PUBLIC_KEY holds a ';': separate its keys with blanks, not '${text}'")
  endif()
  string(REGEX MATCHALL "[^ \t\r\n]+" keys "${text}")
  foreach(key IN LISTS keys)
    string(LENGTH "${key}" length)
    if(NOT key MATCHES "^RW[A-Za-z0-9+/]+$" OR NOT length EQUAL 56)
      message(FATAL_ERROR "MANIFEST_PUBLIC_KEY must be the second line of a minisign public key file "
                          "(56 characters starting with RW), or several such lines separated by blanks; "
                          "'${key}' is not one")
    endif()
  endforeach()
  list(JOIN keys " " joined)
  set(${output} "${joined}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  morv_manifest_public_keys("${MANIFEST_PUBLIC_KEY}" keys)
  message("${keys}")
endif()
