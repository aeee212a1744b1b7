# A self-signed certificate for the local test/demo web host, made once per build
# tree. Only the local variant of the program trusts it, and only for that host.
set(QUILLET_LOCAL_PORT 47831 CACHE STRING "Port of the local test/demo web host")
set(QUILLET_LOCAL_HOST "127.0.0.1:${QUILLET_LOCAL_PORT}")
set(QUILLET_LOCAL_TLS_DIR ${PROJECT_BINARY_DIR}/local-tls)
if(NOT EXISTS ${QUILLET_LOCAL_TLS_DIR}/cert.pem)
  file(MAKE_DIRECTORY ${QUILLET_LOCAL_TLS_DIR})
  execute_process(
    COMMAND openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1"
            -addext "subjectAltName=IP:127.0.0.1,DNS:localhost"
            -keyout ${QUILLET_LOCAL_TLS_DIR}/key.pem -out ${QUILLET_LOCAL_TLS_DIR}/cert.pem
    RESULT_VARIABLE tls_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT tls_result EQUAL 0)
    message(WARNING "openssl could not make the local test certificate; local builds will not load pages")
  endif()
endif()
