# Helpers that give every layer, test program, benchmark and fuzz target the same shape.

set(TAVLO_WARNINGS -Wall -Wextra -Werror)

# tavlo_layer(NAME [DEPS layer...] [LIBS target...])
# Builds src/core/NAME/*.cpp into the static library tavlo_NAME.
function(tavlo_layer name)
  cmake_parse_arguments(L "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(deps)
  foreach(d IN LISTS L_DEPS)
    list(APPEND deps tavlo_${d})
  endforeach()
  if(sources)
    add_library(tavlo_${name} STATIC ${sources})
    target_include_directories(tavlo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(tavlo_${name} PRIVATE ${TAVLO_WARNINGS})
    target_link_libraries(tavlo_${name} PUBLIC ${deps} ${L_LIBS} Threads::Threads)
  else()
    add_library(tavlo_${name} INTERFACE)
    target_include_directories(tavlo_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(tavlo_${name} INTERFACE ${deps} ${L_LIBS} Threads::Threads)
  endif()
endfunction()

# tavlo_layer_tests(NAME [LIBS target...] [EXCLUDE file...])
# Builds tests/core/NAME/*.cpp, less the files EXCLUDE names (programs of their own), into the
# program test_NAME, one CTest test per test case.
function(tavlo_layer_tests name)
  cmake_parse_arguments(T "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(file IN LISTS T_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_compile_options(test_${name} PRIVATE ${TAVLO_WARNINGS})
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE tavlo_${name} tavlo_test_support ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 600 LABELS ${name})
endfunction()

# tavlo_benchmark(NAME LIBS target...): bench/NAME.cpp built as bench_NAME.
function(tavlo_benchmark name)
  cmake_parse_arguments(B "" "" "LIBS" ${ARGN})
  add_executable(bench_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(bench_${name} PRIVATE ${TAVLO_WARNINGS})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# tavlo_fuzzer(NAME LIBS target...): fuzz/NAME.cpp built as fuzz_NAME, seeds in fuzz/corpus/NAME.
function(tavlo_fuzzer name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_compile_options(fuzz_${name} PRIVATE ${TAVLO_WARNINGS})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# tavlo_app_library(NAME [DEPS target...]): Application/Classes/<dir>/*.cpp built into the
# static library tavlo_app_NAME; headers are included as "Foundation/...".
function(tavlo_app_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(tavlo_app_${name} STATIC ${sources})
  target_include_directories(tavlo_app_${name} PUBLIC ${PROJECT_SOURCE_DIR}/Application/Classes ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tavlo_app_${name} PRIVATE ${TAVLO_WARNINGS})
  target_compile_definitions(tavlo_app_${name} PUBLIC QT_NO_KEYWORDS)
  target_link_libraries(tavlo_app_${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# tavlo_app_tests(NAME [LIBS target...]): tests/app/<dir>/*.cpp built into test_app_NAME, one
# CTest test per test case, each run offscreen so no display is needed.
function(tavlo_app_tests name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_app_${name} ${sources})
  target_compile_options(test_app_${name} PRIVATE ${TAVLO_WARNINGS})
  target_include_directories(test_app_${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_app_${name} PRIVATE ${T_LIBS} tavlo_app_test_support GTest::gmock GTest::gtest)
  gtest_discover_tests(test_app_${name} DISCOVERY_TIMEOUT 120
    DISCOVERY_EXTRA_ARGS ""
    PROPERTIES TIMEOUT 600 LABELS app_${name} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  set_property(GLOBAL APPEND PROPERTY TAVLO_THREADED_TESTS test_app_${name})
endfunction()
