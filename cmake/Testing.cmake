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
