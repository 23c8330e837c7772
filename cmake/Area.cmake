# remote_area(NAME DIR DEPS... [PRIVATE DEPS...])
#
# Builds the static library remote_NAME from DIR/*.cpp (tests and fuzz entry
# points excluded) and one test program per DIR/*_test.cpp. The dependencies
# before PRIVATE are those the area's headers expose to its users; those after
# it only its sources and its own tests use. A test file names
# its ctest labels in a line of the form
#     // test-labels: unit
# (unit when absent). Labels: unit, x11, audio, net, e2e, root.
function(remote_area name dir)
  set(deps ${ARGN})
  set(private_deps)
  list(FIND deps PRIVATE private_at)
  if(private_at GREATER -1)
    list(SUBLIST deps ${private_at} -1 private_deps)
    list(POP_FRONT private_deps)
    list(SUBLIST deps 0 ${private_at} deps)
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  set(target remote_${name})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${deps} PRIVATE ${private_deps})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${deps} ${private_deps})
  endif()
  foreach(test_source IN LISTS test_sources)
    remote_test(${test_source} ${target} ${private_deps})
  endforeach()
endfunction()

# remote_test(SOURCE LIBS...): one GoogleTest program registered with ctest.
function(remote_test source)
  get_filename_component(test_name ${source} NAME_WE)
  add_executable(${test_name} ${source})
  target_link_libraries(${test_name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  file(STRINGS ${source} label_lines REGEX "^// test-labels:")
  set(labels unit)
  if(label_lines)
    list(GET label_lines 0 label_line)
    string(REGEX REPLACE "^// test-labels:[ ]*" "" label_line "${label_line}")
    string(REPLACE " " ";" labels "${label_line}")
  endif()
  add_test(NAME ${test_name} COMMAND ${test_name})
  set_tests_properties(${test_name} PROPERTIES LABELS "${labels}" TIMEOUT 300
    ENVIRONMENT "REMOTE_TEST_DATA=${CMAKE_SOURCE_DIR}/testdata")
endfunction()
