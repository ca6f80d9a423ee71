# cmake -DINPUT=<page.html> -DOUTPUT=<source.cpp> -P embed_page.cmake
# Writes a C++ source that defines statusPageHtml(): the status page the package installs, served
# at / as it is, so the device and the package never show two different pages.
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DINPUT=<page.html> -DOUTPUT=<source.cpp> -P embed_page.cmake")
endif()
file(READ "${INPUT}" page)
string(FIND "${page}" ")statuspage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Made at build time from packaging/status.html.
#include \"control/status_page.hpp\"

namespace kavrin {

std::string_view statusPageHtml() {
  static constexpr std::string_view page = R\"statuspage(${page})statuspage\";
  return page;
}

}  // namespace kavrin
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
