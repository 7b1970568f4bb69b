# The keys a keyed launcher trusts, checked when the build is configured so
# that a key pasted wrong fails the build instead of locking every player
# out. Two settings, never both:
#
#  - MANIFEST_PUBLIC_KEY: the publisher's keys, one or more key lines of
#    minisign public key files separated by blanks. A manifest signed by
#    any of them counts. Several keys let a deployment rotate its key: a
#    launcher that trusts the old and the new key ships first, the new key
#    signs once players have it.
#  - MANIFEST_ROOT_KEYS and MANIFEST_ROOT_THRESHOLD: root keys (key lines as
#    above, kept offline by their holders) and how many of them must sign
#    the keys document that names the release keys (default 1).
#
# morv_manifest_public_keys(TEXT OUTPUT_VARIABLE [SETTING]) stops the
# configuration when any key is not a key line (56 characters of base64
# starting with RW, as "Ed" encodes), naming SETTING (default
# MANIFEST_PUBLIC_KEY); OUTPUT_VARIABLE gets the keys joined by one blank
# (empty: none).
#
# morv_manifest_root_keys(ROOT_KEYS THRESHOLD PUBLIC_KEYS KEYS_OUTPUT
# THRESHOLD_OUTPUT) checks the root keys as above, and stops the
# configuration for a key given twice, a threshold that is not a whole
# number from 1 to the number of keys, a threshold other than 1 without
# root keys, and root keys beside public keys (with root keys, the keys
# document names the keys that sign manifests).
#
# As a script, it checks MANIFEST_PUBLIC_KEY (and MANIFEST_ROOT_KEYS and
# MANIFEST_ROOT_THRESHOLD when given) and prints the joined keys:
#   cmake -DMANIFEST_PUBLIC_KEY="RW... RW..." -P cmake/ManifestPublicKeys.cmake
#   cmake -DMANIFEST_ROOT_KEYS="RW... RW... RW..." -DMANIFEST_ROOT_THRESHOLD=2 -P cmake/ManifestPublicKeys.cmake
function(morv_manifest_public_keys text output)
  set(setting MANIFEST_PUBLIC_KEY)
  if(ARGC GREATER 2)
    set(setting ${ARGV2})
  endif()
  # A ";" would split CMake's list of keys where the text has no blank.
  if(text MATCHES ";")
    message(FATAL_ERROR "${setting} holds a ';': separate its keys with blanks, not '${text}'")
  endif()
  string(REGEX MATCHALL "[^ \t\r\n]+" keys "${text}")
  foreach(key IN LISTS keys)
    string(LENGTH "${key}" length)
    if(NOT key MATCHES "^RW[A-Za-z0-9+/]+$" OR NOT length EQUAL 56)
      message(FATAL_ERROR "${setting} must be the second line of a minisign public key file "
                          "(56 characters starting with RW), or several such lines separated by blanks; "
                          "'${key}' is not one")
    endif()
  endforeach()
  list(JOIN keys " " joined)
  set(${output} "${joined}" PARENT_SCOPE)
endfunction()

function(morv_manifest_root_keys text threshold public_keys keys_output threshold_output)
  morv_manifest_public_keys("${text}" joined MANIFEST_ROOT_KEYS)
  string(REGEX MATCHALL "[^ ]+" keys "${joined}")
  list(LENGTH keys count)
  if(NOT threshold MATCHES "^[0-9]+$")
    message(FATAL_ERROR "MANIFEST_ROOT_THRESHOLD must be a whole number, not '${threshold}'")
  endif()
  math(EXPR threshold "${threshold}")  # "02" is 2
  if(count EQUAL 0)
    if(NOT threshold EQUAL 1)
      message(FATAL_ERROR "MANIFEST_ROOT_THRESHOLD is ${threshold}, but MANIFEST_ROOT_KEYS names no root key")
    endif()
  else()
    if(NOT public_keys STREQUAL "")
      message(FATAL_ERROR "MANIFEST_PUBLIC_KEY and MANIFEST_ROOT_KEYS are both set: with root keys, the keys "
                          "document names the keys that sign manifests; leave MANIFEST_PUBLIC_KEY empty")
    endif()
    set(unique ${keys})
    list(REMOVE_DUPLICATES unique)
    list(LENGTH unique unique_count)
    if(NOT unique_count EQUAL count)
      message(FATAL_ERROR "MANIFEST_ROOT_KEYS names a key twice: each root key counts once towards the threshold")
    endif()
    if(threshold LESS 1 OR threshold GREATER count)
      message(FATAL_ERROR "MANIFEST_ROOT_THRESHOLD must be from 1 to the ${count} root keys, not ${threshold}")
    endif()
  endif()
  set(${keys_output} "${joined}" PARENT_SCOPE)
  set(${threshold_output} "${threshold}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  morv_manifest_public_keys("${MANIFEST_PUBLIC_KEY}" keys)
  if(DEFINED MANIFEST_ROOT_KEYS OR DEFINED MANIFEST_ROOT_THRESHOLD)
    if(NOT DEFINED MANIFEST_ROOT_THRESHOLD)
      set(MANIFEST_ROOT_THRESHOLD 1)
    endif()
    morv_manifest_root_keys("${MANIFEST_ROOT_KEYS}" "${MANIFEST_ROOT_THRESHOLD}" "${keys}" roots threshold)
    message("${roots} (threshold ${threshold})")
  else()
    message("${keys}")
  endif()
endif()
