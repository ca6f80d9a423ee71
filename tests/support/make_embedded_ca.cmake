# cmake -DOPENSSL=<openssl command> -DDIR=<directory> -P make_embedded_ca.cmake
# Two throwaway CAs, made at build time for the tests' daemon to build in as its trusted roots
# (roots.pem). The one the tests sign pool certificates with (embedded-ca) comes second, so a
# daemon that read only the first built-in certificate would not trust those pools.
foreach(name other-ca embedded-ca)
  execute_process(
    COMMAND ${OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650
            -subj /CN=kavrin-test-${name} -keyout ${DIR}/${name}.key -out ${DIR}/${name}.crt
    RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "openssl req failed: ${errors}")
  endif()
  file(READ ${DIR}/${name}.crt certificate)
  string(APPEND roots "${certificate}")
endforeach()
file(WRITE ${DIR}/roots.pem "${roots}")
