# reelvane_test(<target> LABEL unit|integration|e2e SOURCES ... LIBS ... [TIMEOUT s]
#               [RESOURCE_LOCK name...])
# One GoogleTest binary whose cases are registered with CTest one by one; CTest never
# runs two cases that share a lock side by side, so no case spends its time limit
# waiting for another. Tests that start or end programs by this build's image names share
# "image_names", so they never end each other's stand-ins; tests that start or end OBS,
# and the survival check that runs the OBS tests beside a user's OBS, share
# "obs_process".
include(GoogleTest)

function(reelvane_test target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK" ${ARGN})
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
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
  if(ARG_RESOURCE_LOCK)
    # Set once the cases are known: a list of locks does not survive the discovery
    # script's argument passing.
    set(lock_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_locks.cmake")
    file(WRITE "${lock_script}"
      "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES RESOURCE_LOCK \"${ARG_RESOURCE_LOCK}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${lock_script}")
  endif()
endfunction()
