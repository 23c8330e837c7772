# The helpers every CMakeLists.txt uses: one add_* per kind of target, and
# test_uses() for what a test (or bench) needs built beside it.
#
# Target names:
#   lib_<folder>          a static library: the code of one folder, '/' as '_'
#                         (lib_remote_engine, lib_toolkit, lib_app, lib_runner);
#   lib_<folder>_<part>   a library of some files of a folder (lib_admin_input_helper);
#   <file name>           a test program or bench: its source file's name
#                         (scripts/test builds a test by its ctest name);
#   installed name        a program (ombrix, zerav-probe, ZeravInput...) or app
#                         module (app.so).
#
#   add_area(FOLDER [DEPS...] [PRIVATE DEPS...] [EXCLUDE PATHS...])
#   add_area_part(PART SOURCES... [PUBLIC DEPS...] [PRIVATE DEPS...])
#   add_test_program(SOURCE [LIBS...])
#   add_test_rerun(NAME TEST ENV...)
#   add_program(NAME SOURCES... [LINKS LIBS...])
#   add_app_module(NAME SOURCES... [LINKS LIBS...])
#   add_bench(NAME [LIBS...])
#   add_fuzz_target(SOURCE)
#   test_uses(TARGET [MACRO...] [BUILDS TARGETS...] [LINKS LIBS...])
#   check_every_source_built(FOLDERS...)

# What every test program links besides its own libraries: GoogleTest and
# the shared test support (testing/: temporary folders, child processes, the
# test server and probe runs, and under LeakSanitizer the start-up quark table
# of GLib that GLib itself drops).
set(TEST_PROGRAM_LIBS lib_testing lib_testing_glib_quark_table GTest::gtest GTest::gtest_main GTest::gmock)

# The limit of one test program's run, only against a hang: 300 s, and in a
# sanitized build 900 s, where the same cases run several times slower
# (AddressSanitizer at -O0; password derivations and app start-ups take
# minutes there beside other work).
if(REMOTE_SANITIZE OR REMOTE_FUZZ)
  set(TEST_TIMEOUT 900)
else()
  set(TEST_TIMEOUT 300)
endif()

# What every program, test program, benchmark and fuzz target links (an
# object library, so that its constructor is always linked in): libcrypto
# initialised without its exit handler before any other code of the process
# runs (remote/common/openssl_setup.cpp).
set(PROGRAM_LIBS lib_remote_common_openssl_setup)

# add_area(FOLDER [DEPS...] [PRIVATE DEPS...] [EXCLUDE PATHS...])
#
# The static library lib_<FOLDER> ('/' as '_') from every *.cpp below FOLDER,
# subfolders included, and one test program per *_test.cpp below it. Left out:
# subfolders with their own CMakeLists.txt and the files or subfolders named
# after EXCLUDE (relative to FOLDER). The dependencies before PRIVATE are
# those the area's headers expose to its users; those after it only its
# sources and its own tests use. FOLDER is relative to the top of the source
# tree.
function(add_area folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PRIVATE;EXCLUDE")
  set(root ${CMAKE_SOURCE_DIR}/${folder})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${root}/*.cpp)
  file(GLOB_RECURSE own_lists CONFIGURE_DEPENDS ${root}/*/CMakeLists.txt)
  set(skipped)
  foreach(list_file IN LISTS own_lists)
    get_filename_component(sub ${list_file} DIRECTORY)
    list(APPEND skipped ${sub})
  endforeach()
  foreach(path IN LISTS arg_EXCLUDE)
    if(NOT EXISTS ${root}/${path})
      message(FATAL_ERROR "add_area(${folder}): EXCLUDE ${path} does not exist")
    endif()
    list(APPEND skipped ${root}/${path})
  endforeach()
  set(lib_sources)
  set(test_sources)
  foreach(source IN LISTS all_sources)
    set(keep TRUE)
    foreach(skip IN LISTS skipped)
      string(FIND "${source}/" "${skip}/" at)
      if(at EQUAL 0)
        set(keep FALSE)
      endif()
    endforeach()
    if(NOT keep)
    elseif(source MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${source})
    else()
      list(APPEND lib_sources ${source})
    endif()
  endforeach()
  string(REPLACE "/" "_" name ${folder})
  set(target lib_${name})
  _add_static_library(${target} "${lib_sources}" "${arg_UNPARSED_ARGUMENTS}" "${arg_PRIVATE}")
  foreach(test_source IN LISTS test_sources)
    add_test_program(${test_source} ${target} ${arg_PRIVATE})
  endforeach()
endfunction()

# add_area_part(PART SOURCES... [PUBLIC DEPS...] [PRIVATE DEPS...])
#
# The static library lib_<folder>_<PART> of some files of the current folder,
# for a folder that holds more than one library (the code of a program apart
# from its main(), so that tests link it). Its tests are added one by one
# with add_test_program().
function(add_area_part part)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PUBLIC;PRIVATE")
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name ${folder})
  _add_static_library(lib_${name}_${part} "${arg_UNPARSED_ARGUMENTS}" "${arg_PUBLIC}" "${arg_PRIVATE}")
endfunction()

function(_add_static_library target sources public_deps private_deps)
  if(sources)
    add_library(${target} STATIC ${sources})
    # libremote_engine.a rather than liblib_remote_engine.a.
    string(REGEX REPLACE "^lib_" "" output_name ${target})
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${output_name})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${public_deps} PRIVATE ${private_deps})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${public_deps} ${private_deps})
  endif()
endfunction()

# source_tag(VAR SOURCE TAG DEFAULT...)
#
# VAR is the list after "// TAG:" in the first such line of SOURCE (words
# split at spaces), or DEFAULT when SOURCE has no such line.
function(source_tag var source tag)
  file(STRINGS ${source} tag_lines REGEX "^// ${tag}:")
  set(value ${ARGN})
  if(tag_lines)
    list(GET tag_lines 0 tag_line)
    string(REGEX REPLACE "^// ${tag}:[ ]*" "" tag_line "${tag_line}")
    string(REPLACE " " ";" value "${tag_line}")
  endif()
  set(${var} ${value} PARENT_SCOPE)
endfunction()

# add_test_program(SOURCE [LIBS...])
#
# One GoogleTest program named after SOURCE's file name (relative to the
# current folder or absolute), linked with LIBS, registered with ctest under
# the same name. A test file names its ctest labels in a line of the form
#     // test-labels: unit
# (unit when absent). Labels: unit, x11, audio, net, e2e, root. A long
# program may split its cases over N ctest tests NAME_shard0..N-1, which ctest
# runs side by side, with a line
#     // test-shards: N
# (GoogleTest's own sharding: each case runs in exactly one of them).
function(add_test_program source)
  get_filename_component(source ${source} ABSOLUTE)
  get_filename_component(test_name ${source} NAME_WE)
  add_executable(${test_name} ${source})
  # The test's own code is built for a quick compile: -Og in an optimised
  # build. The code under test, in the libraries, keeps the build's level.
  target_compile_options(${test_name} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Og>)
  target_include_directories(${test_name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${test_name} PRIVATE ${PROGRAM_LIBS} ${ARGN} ${TEST_PROGRAM_LIBS})
  source_tag(labels ${source} test-labels unit)
  source_tag(shards ${source} test-shards 1)
  if(shards GREATER 1)
    math(EXPR last "${shards} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${test_name}_shard${index} COMMAND ${test_name})
      set_tests_properties(${test_name}_shard${index} PROPERTIES LABELS "${labels}" TIMEOUT ${TEST_TIMEOUT}
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index};REMOTE_TEST_DATA=${CMAKE_SOURCE_DIR}/testdata")
      set_property(TARGET ${test_name} APPEND PROPERTY CTEST_NAMES ${test_name}_shard${index})
    endforeach()
  else()
    add_test(NAME ${test_name} COMMAND ${test_name})
    set_tests_properties(${test_name} PROPERTIES LABELS "${labels}" TIMEOUT ${TEST_TIMEOUT}
      ENVIRONMENT "REMOTE_TEST_DATA=${CMAKE_SOURCE_DIR}/testdata")
    set_property(TARGET ${test_name} PROPERTY CTEST_NAMES ${test_name})
  endif()
endfunction()

# test_program_properties(TEST PROPERTY VALUE...)
#
# set_tests_properties for every ctest test of the test program TEST (its
# shards, when it has them).
function(test_program_properties test)
  get_target_property(names ${test} CTEST_NAMES)
  if(NOT names)
    message(FATAL_ERROR "test_program_properties(${test}): no test program ${test}")
  endif()
  set_tests_properties(${names} PROPERTIES ${ARGN})
endfunction()

# add_test_rerun(NAME TEST ENV...)
#
# The test program TEST run once more as the ctest NAME, with the same labels
# and the environment entries ENV (VAR=VALUE) added.
function(add_test_rerun name test)
  if(NOT TARGET ${test})
    message(FATAL_ERROR "add_test_rerun(${name}): no test program ${test}")
  endif()
  get_test_property(${test} LABELS labels)
  add_test(NAME ${name} COMMAND ${test})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${TEST_TIMEOUT}
    ENVIRONMENT "${ARGN};REMOTE_TEST_DATA=${CMAKE_SOURCE_DIR}/testdata")
endfunction()

# add_program(NAME SOURCES... [LINKS LIBS...])
#
# A program (tool, test stand-in or the product's own) named NAME; its
# install rule, if any, follows the call.
function(add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${PROGRAM_LIBS} ${arg_LINKS})
endfunction()

# add_app_module(NAME SOURCES... [LINKS LIBS...])
#
# A loadable app library NAME.so (no "lib" prefix), as the runner loads it.
function(add_app_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LINKS")
  add_library(${name} MODULE ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LINKS})
  set_target_properties(${name} PROPERTIES PREFIX "")
endfunction()

# add_bench(NAME [LIBS...]): the benchmark program NAME from NAME.cpp.
function(add_bench name)
  add_program(${name} ${name}.cpp LINKS ${ARGN})
endfunction()

# add_fuzz_target(SOURCE)
#
# One libFuzzer program named after SOURCE's file name, and its bounded ctest
# run under the label fuzz from the seed corpus seeds/<name>/ (written by the
# test fuzz_seed_corpus); new finds go to corpus/<name>/. SOURCE names the
# libraries it exercises in a line "// fuzz-links: lib_remote_lan"
# (lib_remote_lan when absent) and may lower its run with "// fuzz-runs: N"
# (200000 when absent) when one input costs milliseconds.
function(add_fuzz_target source)
  get_filename_component(name ${source} NAME_WE)
  source_tag(links ${source} fuzz-links lib_remote_lan)
  source_tag(runs ${source} fuzz-runs 200000)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${PROGRAM_LIBS} ${links})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
  set(seeds ${CMAKE_CURRENT_BINARY_DIR}/seeds/${name})
  file(MAKE_DIRECTORY ${corpus} ${seeds})
  # The time bound only guards a slow machine; the run count is the measure.
  add_test(NAME ${name} COMMAND ${name} -runs=${runs} -max_total_time=300 -max_len=4096 -rss_limit_mb=2048
           ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600 FIXTURES_REQUIRED fuzz_seeds)
endfunction()

# The programs and app modules a test can be given, by the macro under which
# its C++ code sees the built file's path: MACRO=target.
set(TEST_USES_PROGRAMS
  ZERAV_PROBE=zerav-probe
  ZERAV_TEST_SERVER=zerav-test-server
  OMBRIX_PROGRAM=ombrix
  OMBRIX_STAMP_V1=ombrix-stamp-v1
  OMBRIX_STAMP_V2=ombrix-stamp-v2
  APP_MODULE=app
  APP_LIBRARY=app
  OMBRIX_DRIVER_APP=ombrix_driver_app
  TOOLKIT_TEST_APP=toolkit_test_app
  TOOLKIT_TEST_APP_WITHOUT_ENTRY=toolkit_test_app_without_entry
  TWO_INSTANCE_DESK=two-instance-desk
  LINK_SHAPER=link-shaper
  ZERAV_INPUT_HELPER=zerav_input_helper
  ZERAV_INPUT_SERVICE=ZeravInput
  ZERAV_INPUT_SERVICE_HARNESS=zerav_input_service_harness
  ADMIN_OWNER_STANDIN=admin_owner_standin
  ADMIN_HELPER_STANDIN=admin_helper_standin)

# test_uses(TARGET [MACRO...] [BUILDS TARGETS...] [LINKS LIBS...])
#
# What the test (or bench) TARGET runs beside it: for each MACRO of
# TEST_USES_PROGRAMS the program or module is built before TARGET and
# TARGET's code sees its path as MACRO (a string literal), e.g.
#     test_uses(server_api_test ZERAV_TEST_SERVER ZERAV_PROBE)
# BUILDS names targets that are only built first (the test finds them itself);
# LINKS adds libraries beyond the test's area.
function(test_uses target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "BUILDS;LINKS")
  if(NOT TARGET ${target})
    message(FATAL_ERROR "test_uses(${target}): no such target")
  endif()
  foreach(macro IN LISTS arg_UNPARSED_ARGUMENTS)
    set(program)
    foreach(entry IN LISTS TEST_USES_PROGRAMS)
      if(entry MATCHES "^${macro}=(.*)$")
        set(program ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(NOT program)
      message(FATAL_ERROR "test_uses(${target}): unknown ${macro} (see TEST_USES_PROGRAMS in cmake/Area.cmake)")
    endif()
    add_dependencies(${target} ${program})
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
  endforeach()
  if(arg_BUILDS)
    add_dependencies(${target} ${arg_BUILDS})
  endif()
  if(arg_LINKS)
    target_link_libraries(${target} PRIVATE ${arg_LINKS})
  endif()
endfunction()

# check_every_source_built(FOLDERS...)
#
# Stops the configuration when a *.cpp below one of FOLDERS (relative to the
# top) is no source of any target, so that a file in a new subfolder fails
# loudly instead of never being compiled. Call it last.
function(check_every_source_built)
  set(built)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        get_filename_component(source ${source} ABSOLUTE BASE_DIR ${source_dir})
        list(APPEND built ${source})
      endforeach()
    endforeach()
  endwhile()
  set(missing)
  foreach(folder IN LISTS ARGN)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    foreach(source IN LISTS sources)
      if(NOT source IN_LIST built)
        file(RELATIVE_PATH source ${CMAKE_SOURCE_DIR} ${source})
        list(APPEND missing ${source})
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " missing)
    message(FATAL_ERROR "Sources that no target builds (add them to a target, or "
      "to an area with add_area, in the folder's CMakeLists.txt):\n  ${missing}")
  endif()
endfunction()
