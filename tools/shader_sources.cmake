# The shader packer's source reading and package writing, a library of its
# own so that the fuzz targets link it too; the fuzz build, which leaves out
# the tools, includes this file itself.
if(NOT TARGET shader_sources)
  add_library(shader_sources STATIC ${CMAKE_CURRENT_LIST_DIR}/shader_sources.cpp)
  target_include_directories(shader_sources PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(shader_sources PUBLIC platform_gpu runtime)
endif()
