# One helper makes every component library, test and tool with the same standard and warnings.
include_guard(GLOBAL)

set(RAVO_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# The sanitizers' and the fuzzer's instrumentation defeat g++'s flow analysis: it reports variants
# and optionals as maybe uninitialized where the plain build proves them set. The plain build
# keeps the check.
if((RAVO_SANITIZE AND NOT RAVO_SANITIZE MATCHES "^(OFF|0)$") OR RAVO_FUZZ)
  list(APPEND RAVO_WARNINGS -Wno-maybe-uninitialized)
endif()
# Boost.Asio's handlers use std::atomic_thread_fence, which ThreadSanitizer does not model; g++
# says so for every handler. The handlers hand over through Asio's mutexes, which it does model.
if(RAVO_SANITIZE STREQUAL "thread")
  list(APPEND RAVO_WARNINGS -Wno-tsan)
endif()

function(ravo_options target)
  target_compile_features(${target} PUBLIC cxx_std_23)
  target_compile_options(${target} PRIVATE ${RAVO_WARNINGS})
endfunction()

# ravo_library(name [SOURCES ...] [DEPS ...])
# Without SOURCES every .cpp of the calling folder (not its sub-folders) is taken.
function(ravo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    ravo_options(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_compile_features(${name} INTERFACE cxx_std_23)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# ravo_test(name SOURCES ... [DEPS ...] [LABEL unit|integration|e2e] [TIMEOUT s])
function(ravo_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  ravo_options(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "RAVO_BUILD_DIR=${PROJECT_BINARY_DIR};RAVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# ravo_executable(name SOURCES ... [DEPS ...])
function(ravo_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  ravo_options(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# Adds every sub-folder of `dir` that holds a CMakeLists.txt (tests, tools and benchmarks are
# leaf folders and never add their own sub-folders).
function(ravo_add_leaf_dirs dir)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(d ${l} DIRECTORY)
    add_subdirectory(${d})
  endforeach()
endfunction()
