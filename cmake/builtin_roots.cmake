# kavrin_builtin_roots(<target> <pem>): an object library that defines builtinRootCertificates()
# with the certificates of <pem>, remade whenever <pem> changes; an empty <pem> builds in none. The
# daemon's library leaves this definition to each executable, so the release daemon and the tests'
# daemons can embed different roots.
function(kavrin_builtin_roots target pem)
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  set(script "${PROJECT_SOURCE_DIR}/cmake/embed_roots.cmake")
  set(depends "${script}")
  if(pem STREQUAL "")
    set(comment "Building in no trusted roots")
  else()
    list(APPEND depends "${pem}")
    set(comment "Building in the trusted roots of ${pem}")
  endif()
  add_custom_command(OUTPUT "${source}"
    COMMAND ${CMAKE_COMMAND} -DPEM=${pem} -DOUTPUT=${source} -P ${script}
    DEPENDS ${depends}
    COMMENT "${comment}"
    VERBATIM)
  add_library(${target} OBJECT "${source}")
  target_link_libraries(${target} PRIVATE kavrin_relay)
endfunction()
