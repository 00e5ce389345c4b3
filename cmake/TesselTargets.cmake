# Helpers shared by every component's CMakeLists.txt.
include(GoogleTest)

# Adds each listed subdirectory that holds a CMakeLists.txt.
function(tessel_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Adds every direct subdirectory of the current folder that holds a CMakeLists.txt.
function(tessel_add_all_subdirectories)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tessel_add_gtest(NAME <exe> SOURCES ... [LIBS ...] [LABELS ...] [ENV K=V ...]
#                  [ARGS ...] [MAIN] [WHOLE])
# Builds a googletest program. By default every test case runs in its own process
# (process-wide caches start fresh); WHOLE registers the program as one CTest entry.
# MAIN links googletest's stock main. Tests labelled 'concurrency' also run under
# ThreadSanitizer; with TESSEL_ONLY_CONCURRENCY_TESTS only those are registered.
function(tessel_add_gtest)
  cmake_parse_arguments(T "MAIN;WHOLE" "NAME" "SOURCES;LIBS;LABELS;ENV;ARGS" ${ARGN})
  if(TESSEL_ONLY_CONCURRENCY_TESTS AND NOT "concurrency" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  if(T_MAIN)
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main)
  endif()
  # An empty value would be dropped from the property list and shift its pairs.
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    # Through env(1) so that several variables reach discovered tests as well.
    set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "env;${T_ENV}")
  endif()
  if(T_WHOLE)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
    set_tests_properties(${T_NAME} PROPERTIES ${props})
  else()
    gtest_discover_tests(${T_NAME} EXTRA_ARGS ${T_ARGS} DISCOVERY_MODE PRE_TEST
                         PROPERTIES ${props})
  endif()
endfunction()

# tessel_add_benchmark(NAME <exe> SOURCES ... [LIBS ...])
# Builds a Google Benchmark program; CTest runs it once with a tiny minimum time so it
# keeps compiling and running. Figures come from full runs by hand.
function(tessel_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  add_test(NAME ${B_NAME} COMMAND ${B_NAME} --benchmark_min_time=0.001)
  set_tests_properties(${B_NAME} PROPERTIES LABELS bench TIMEOUT 300)
endfunction()
