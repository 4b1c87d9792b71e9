# reelvane_test(<target> LABEL unit|integration|e2e SOURCES ... LIBS ... [TIMEOUT s]
#               [RESOURCE_LOCK name])
# One GoogleTest binary whose cases are registered with CTest one by one. Tests that
# start or end programs by image name share the lock "image_names", so they never
# end each other's stand-ins.
include(GoogleTest)

function(reelvane_test target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_LABEL)
    message(FATAL_ERROR "reelvane_test(${target}) needs a LABEL")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    REELVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    REELVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
    REELVANE_SHARED_DIR="${PROJECT_SOURCE_DIR}/../shared")
  set(properties LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()
