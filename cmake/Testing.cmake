include(GoogleTest)

# quillet_unit_test(name SOURCES ... LIBS ... [LABEL unit|gui|e2e] [TIMEOUT s] [ENVIRONMENT ...])
# One test binary is one CTest entry, with a label and a timeout, so suites stay
# separately runnable (ctest -L unit) and a hang can never stall CI.
function(quillet_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main quillet_warnings)
  # Shared harnesses and helpers: #include "support/..."
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE QUILLET_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QUILLET_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# Desktop tests (the built program driven from outside on a private X display) also
# share fixed parts of the machine: the local web host's port and the single-instance
# socket under /tmp. Where each test can have a mount and network namespace of its own
# (root: CI), tests/e2e/isolate gives it its own /tmp and loopback and the tests run side
# by side; elsewhere they take turns through a CTest resource lock.
if(NOT DEFINED QUILLET_ISOLATE_DESKTOP_TESTS)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/isolate --probe ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
                  WORKING_DIRECTORY ${PROJECT_BINARY_DIR} RESULT_VARIABLE quillet_isolate_probe OUTPUT_QUIET ERROR_QUIET)
  if(quillet_isolate_probe EQUAL 0)
    set(quillet_isolate_default ON)
  else()
    set(quillet_isolate_default OFF)
  endif()
  option(QUILLET_ISOLATE_DESKTOP_TESTS "Run each desktop test in its own mount and network namespace (root)"
         ${quillet_isolate_default})
endif()
message(STATUS "Desktop tests in namespaces of their own (side by side): ${QUILLET_ISOLATE_DESKTOP_TESTS}")

# quillet_desktop_test(name LABEL gui|e2e TIMEOUT s COMMAND program args...)
function(quillet_desktop_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "COMMAND" ${ARGN})
  if(QUILLET_ISOLATE_DESKTOP_TESTS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/isolate ${T_COMMAND})
  else()
    add_test(NAME ${name} COMMAND ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK quillet_local_web_host)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
