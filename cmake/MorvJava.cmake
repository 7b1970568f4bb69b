# morv_add_jar(TARGET <target> JAR <output.jar> SOURCES <files.java...>
#              [RESOURCES <folder>] [ALL] [COMMENT <text>])
#
# Compiles the Java sources for Java 17 (the runtimes we make are JDK 17)
# and packs the classes, and the files of RESOURCES when given, into JAR.
# The custom target TARGET builds it (by default with ALL).
function(morv_add_jar)
  cmake_parse_arguments(PARSE_ARGV 0 arg "ALL" "TARGET;JAR;RESOURCES;COMMENT" "SOURCES")
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET}-classes)
  set(resources)
  if(arg_RESOURCES)
    set(resources -C ${arg_RESOURCES} .)
  endif()
  get_filename_component(jar_folder ${arg_JAR} DIRECTORY)
  add_custom_command(
    OUTPUT ${arg_JAR}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${classes}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${jar_folder}
    COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -d ${classes} ${arg_SOURCES}
    COMMAND ${Java_JAR_EXECUTABLE} cf ${arg_JAR} -C ${classes} . ${resources}
    DEPENDS ${arg_SOURCES}
    COMMENT "${arg_COMMENT}"
    VERBATIM)
  if(arg_ALL)
    add_custom_target(${arg_TARGET} ALL DEPENDS ${arg_JAR})
  else()
    add_custom_target(${arg_TARGET} DEPENDS ${arg_JAR})
  endif()
endfunction()
