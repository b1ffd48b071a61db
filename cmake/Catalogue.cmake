# Message catalogue: gather-messages collects every catalogue call of the sources into a gencat source, and
# gencat compiles it. Rebuilt whenever a source file of the given folders changes.

find_program(OX_GENCAT gencat REQUIRED)

if(NOT TARGET gather-messages)
  add_executable(gather-messages ${CMAKE_SOURCE_DIR}/scripts/gather-messages.cpp)
  ox_set_options(gather-messages)
endif()

# ox_message_catalogue(<target> CATALOGUE <file.cat> SOURCE <file.msg> DIRS <folder>... [ALLOW <set:number>...])
# Builds CATALOGUE from the catalogue calls found under DIRS; ALLOW lists the (set, number) pairs known to be
# used with more than one text (they stay out of the catalogue; any other such pair fails the build).
function(ox_message_catalogue target)
  cmake_parse_arguments(C "" "CATALOGUE;SOURCE" "DIRS;ALLOW" ${ARGN})
  set(_globs)
  foreach(dir ${C_DIRS})
    foreach(ext cpp cc c h hpp)
      list(APPEND _globs ${dir}/*.${ext})
    endforeach()
  endforeach()
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${_globs})
  set(_allow)
  foreach(pair ${C_ALLOW})
    list(APPEND _allow --allow ${pair})
  endforeach()
  get_filename_component(_msg_dir ${C_SOURCE} DIRECTORY)
  get_filename_component(_cat_dir ${C_CATALOGUE} DIRECTORY)
  add_custom_command(
    OUTPUT ${C_SOURCE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_msg_dir}
    COMMAND gather-messages --output ${C_SOURCE} ${_allow} ${C_DIRS}
    DEPENDS gather-messages ${_sources}
    COMMENT "Gathering catalogue texts into ${C_SOURCE}"
    VERBATIM)
  # gencat reads the texts in the locale's character set: C.UTF-8 keeps UTF-8 texts whatever the build's
  # locale. --new: never merge into a catalogue left from an earlier build.
  add_custom_command(
    OUTPUT ${C_CATALOGUE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_cat_dir}
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 ${OX_GENCAT} --new ${C_CATALOGUE} ${C_SOURCE}
    DEPENDS ${C_SOURCE}
    COMMENT "Compiling ${C_CATALOGUE}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${C_CATALOGUE})
endfunction()
