# kavrin_status_page(<output.cpp>): a rule that builds the status page into a C++ source, for the
# targets of the directory that calls it.
function(kavrin_status_page output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/packaging/status.html -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/status.html ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
    COMMENT "Building in the status page")
endfunction()
