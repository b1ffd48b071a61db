# Header self-containment: every header of lib/, cm/, master/, peers/ and commands/ compiles alone, as the first include of a source of
# its own. It is included twice, so a header without #pragma once fails too. The sources are generated, one
# per header, and built as one object library that nothing links.
file(GLOB_RECURSE _ox_headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
     ${CMAKE_SOURCE_DIR}/lib/*.h ${CMAKE_SOURCE_DIR}/cm/*.h ${CMAKE_SOURCE_DIR}/master/*.h ${CMAKE_SOURCE_DIR}/peers/*.h
     ${CMAKE_SOURCE_DIR}/commands/*.h)
set(_ox_header_srcs)
foreach(header ${_ox_headers})
  # Included as the code includes it: "util/String.h" for lib/, "cm/cm.h" for cm/, "peers/Startd.h".
  string(REGEX REPLACE "^lib/" "" include ${header})
  string(REPLACE "/" "__" stem ${header})
  set(src ${CMAKE_BINARY_DIR}/header-check/${stem}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "#include \"${include}\"\n#include \"${include}\"\n")
  list(APPEND _ox_header_srcs ${src})
endforeach()
add_library(ox_header_check OBJECT ${_ox_header_srcs})
ox_set_options(ox_header_check)
target_link_libraries(ox_header_check PRIVATE cmlib)
if(TARGET masterlib)
  target_link_libraries(ox_header_check PRIVATE masterlib)
endif()
if(TARGET peerslib)
  target_link_libraries(ox_header_check PRIVATE peerslib)
endif()
if(TARGET commandslib)
  target_link_libraries(ox_header_check PRIVATE commandslib)
endif()
