# Project functions: every target gets its warnings, sanitizers and checks here, once.

function(ox_set_options target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(OX_SANITIZE)
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                            -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
  if(OX_TSAN)
    target_compile_options(${target} PUBLIC -fsanitize=thread)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  endif()
  if(OX_LOCK_CHECK)
    target_compile_definitions(${target} PUBLIC OX_LOCK_CHECK=1)
  endif()
  if(OX_ASSERTIONS)
    target_compile_options(${target} PUBLIC -UNDEBUG)
  endif()
  if(OX_FUZZ)
    # libFuzzer's coverage in every object and the sanitizers that turn a fault into a crash; the fuzz
    # targets link the fuzzer's main (fuzz/CMakeLists.txt). Warnings are policed by the main build, so a
    # warning only clang gives does not stop the fuzzers.
    target_compile_options(${target} PRIVATE -Wno-error)
    target_compile_options(${target} PUBLIC -fsanitize=fuzzer-no-link,address,undefined
                                            -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  endif()
endfunction()

# ox_library(name [DEPS ...] [EXCLUDE ...] [SOURCES ...]): the library of the calling folder, from its .cpp
# files (less the EXCLUDE ones: a program's main), or from SOURCES alone when a folder holds several
# libraries, over the libraries it declares. Declare only the layers below (docs/architecture.md "Layers"):
# every library is also linked whole and alone with its declarations (ox_link_alone), so a call upward
# leaves a symbol undefined and fails the build.
function(ox_library name)
  cmake_parse_arguments(L "" "" "DEPS;EXCLUDE;SOURCES" ${ARGN})
  add_library(${name} STATIC)
  ox_set_options(${name})
  if(L_SOURCES)
    target_sources(${name} PRIVATE ${L_SOURCES})
  else()
    ox_library_sources(${name})
  endif()
  foreach(ex ${L_EXCLUDE})
    get_target_property(_srcs ${name} SOURCES)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
    set_property(TARGET ${name} PROPERTY SOURCES ${_srcs})
  endforeach()
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/lib ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_DEPS})
  set_property(GLOBAL APPEND PROPERTY OX_LIBRARIES ${name})
endfunction()

# Each library of ox_library linked whole and alone with the libraries it declares, into <name>_alone: an
# object that calls into a library it did not declare (a layer above) leaves an undefined symbol, and this
# link fails. Called once, after every folder is added. The sanitizer builds leave it out: the plain and
# Release builds make the same check, and a sanitized copy of every library weighs some 60 MB on disk.
function(ox_link_alone)
  if(OX_SANITIZE OR OX_TSAN)
    return()
  endif()
  get_property(_libs GLOBAL PROPERTY OX_LIBRARIES)
  foreach(lib ${_libs})
    add_executable(${lib}_alone ${CMAKE_SOURCE_DIR}/cmake/link_alone.cpp)
    ox_set_options(${lib}_alone)
    target_link_libraries(${lib}_alone PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()

# Adds every .cpp of the calling folder to the library target.
function(ox_library_sources target)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  target_sources(${target} PRIVATE ${_srcs})
endfunction()

# ox_program(name SOURCES ... [LIBS ...])
function(ox_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  ox_set_options(${name})
  target_link_libraries(${name} PRIVATE ${P_LIBS} oxapi)
endfunction()

# ox_test(name SOURCES ... [LIBS ...] [NEEDS_MUNGE] [TIMEOUT seconds]): one GoogleTest binary, discovered
# by CTest. NEEDS_MUNGE: the tests run with the private munged of the "munge" fixture (OX_TEST_MUNGE_SOCKET).
# TIMEOUT: each test's bound (120 s by default).
function(ox_test name)
  cmake_parse_arguments(T "NEEDS_MUNGE" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # An empty LABELS value would vanish from the list and shift every later property onto the wrong key.
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  if(T_NEEDS_MUNGE)
    list(APPEND _props FIXTURES_REQUIRED munge ENVIRONMENT "OX_TEST_MUNGE_SOCKET=${OX_TEST_MUNGE_DIR}/munge.socket")
  endif()
  add_executable(${name} ${T_SOURCES})
  ox_set_options(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} oxapi GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE OX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             OX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()

# One test binary per tests/ folder, from its *_test.cpp files (and tests/fakes), named by its path below
# tests/ (tests/cm/books: cm_books_tests); ARGN as for ox_test.
function(ox_test_folder)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB _fakes CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fakes/*.cpp)
  if(_srcs)
    file(RELATIVE_PATH _folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" _folder ${_folder})
    ox_test(${_folder}_tests SOURCES ${_srcs} ${_fakes} ${ARGN})
  endif()
endfunction()
