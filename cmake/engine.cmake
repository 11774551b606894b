# Helpers shared by every folder's CMakeLists.txt.
#
# engine_library(NAME DIR [DEPS ...]) builds one static library from every .cpp
# in src/DIR and its sub-folders (new files are picked up without editing any
# list); sources in a folder named "hooks" are left to programs that link them
# on purpose. A folder with no sources yet makes no library.
# engine_tests(NAME DIR [DEPS ...]) builds one GoogleTest program from every
# *_test.cpp in tests/DIR and its sub-folders plus tests/support, and registers
# its cases with CTest.

set(ENGINE_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

function(engine_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ENGINE_SRC_ROOT}/${dir}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/hooks/")
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${ENGINE_SRC_ROOT})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The engine's heaps take over malloc/free/new/delete in every program unless
# ENGINE_SYSTEM_MALLOC is set.
function(engine_use_heaps target)
  if(NOT ENGINE_SYSTEM_MALLOC)
    target_link_libraries(${target} PRIVATE engine_malloc)
  endif()
endfunction()

function(engine_tests name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${dir}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources} ${support})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  engine_use_heaps(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                       PROPERTIES LABELS ${dir})
endfunction()
