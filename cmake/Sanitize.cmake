# QUILLET_SANITIZE=address,undefined (any -fsanitize= list) instruments every target of
# the build, tests and tools included. Errors are not recoverable, so the first report
# ends the run; halt_on_error in ASAN_OPTIONS/UBSAN_OPTIONS makes that explicit.
set(QUILLET_SANITIZE "" CACHE STRING "Sanitizers for the whole build, e.g. address,undefined (empty: none)")
if(QUILLET_SANITIZE)
  add_compile_options(-fsanitize=${QUILLET_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${QUILLET_SANITIZE})
  message(STATUS "Sanitizers: ${QUILLET_SANITIZE}")
endif()
