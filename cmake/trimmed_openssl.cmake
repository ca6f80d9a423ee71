# KAVRIN_TRIMMED_OPENSSL: link against a static OpenSSL built here from Debian's source package of
# the OpenSSL that libssl-dev is (scripts/install-deps.sh openssl-source fetches it), trimmed to a
# TLS client by scripts/build-openssl.sh. Built once per version, target and set of options, in
# the build tree; a Debian security update of OpenSSL is picked up at the next configure.
option(KAVRIN_TRIMMED_OPENSSL "Link a static OpenSSL trimmed to a TLS client, built from Debian's source" OFF)
if(NOT KAVRIN_TRIMMED_OPENSSL)
  # A build tree that had it on finds the system's OpenSSL again.
  if(OPENSSL_SSL_LIBRARY MATCHES "^${CMAKE_BINARY_DIR}/openssl-")
    unset(OPENSSL_INCLUDE_DIR CACHE)
    unset(OPENSSL_SSL_LIBRARY CACHE)
    unset(OPENSSL_CRYPTO_LIBRARY CACHE)
  endif()
  return()
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$")
  set(openssl_target linux-armv4)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(openssl_target linux-x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(openssl_target linux-aarch64)
else()
  message(FATAL_ERROR "KAVRIN_TRIMMED_OPENSSL: no OpenSSL target for processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(openssl_cross "")
if(CMAKE_CROSSCOMPILING)
  set(openssl_cross "${CMAKE_LIBRARY_ARCHITECTURE}-")
endif()

execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/install-deps.sh" openssl-source RESULT_VARIABLE fetched)
set(openssl_dsc "${PROJECT_SOURCE_DIR}/build-openssl-source/openssl.dsc")
if(NOT fetched EQUAL 0 OR NOT EXISTS "${openssl_dsc}")
  message(FATAL_ERROR "KAVRIN_TRIMMED_OPENSSL: Debian's source of the OpenSSL installed here could not be fetched "
                      "(scripts/install-deps.sh openssl-source says why). An older source would lack the system "
                      "library's security fixes: build without KAVRIN_TRIMMED_OPENSSL, or name a version on purpose "
                      "with KAVRIN_OPENSSL_SOURCE_VERSION in the environment.")
endif()
file(STRINGS "${openssl_dsc}" openssl_version REGEX "^Version: " LIMIT_COUNT 1)
string(REPLACE "Version: " "" openssl_version "${openssl_version}")

set(openssl_script "${PROJECT_SOURCE_DIR}/scripts/build-openssl.sh")
file(SHA256 "${openssl_script}" openssl_key)
string(SHA256 openssl_key "${openssl_key} ${openssl_target} ${openssl_cross}")
string(SUBSTRING "${openssl_key}" 0 12 openssl_key)
string(REPLACE "~" "_" openssl_dir "openssl-${openssl_version}-${openssl_target}-${openssl_key}")
set(openssl_dir "${CMAKE_BINARY_DIR}/${openssl_dir}")

if(NOT EXISTS "${openssl_dir}/lib/libssl.a")
  message(STATUS "OpenSSL: building Debian's ${openssl_version} for ${openssl_target}, trimmed to a TLS client")
  string(TIMESTAMP started "%s")
  execute_process(COMMAND "${openssl_script}" "${openssl_dsc}" ${openssl_target} "${openssl_cross}" "${openssl_dir}"
                  RESULT_VARIABLE built)
  if(NOT built EQUAL 0)
    file(REMOVE_RECURSE "${openssl_dir}")
    message(FATAL_ERROR "KAVRIN_TRIMMED_OPENSSL: building OpenSSL failed")
  endif()
  string(TIMESTAMP finished "%s")
  math(EXPR took "${finished} - ${started}")
  message(STATUS "OpenSSL: built in ${took} s")
endif()
message(STATUS "OpenSSL: Debian's ${openssl_version} for ${openssl_target}, trimmed, from ${openssl_dir}")

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_INCLUDE_DIR "${openssl_dir}/include" CACHE PATH "" FORCE)
set(OPENSSL_SSL_LIBRARY "${openssl_dir}/lib/libssl.a" CACHE FILEPATH "" FORCE)
set(OPENSSL_CRYPTO_LIBRARY "${openssl_dir}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)
