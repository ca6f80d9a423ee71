# cmake -DPEM=<bundle> -DOUTPUT=<source.cpp> -P embed_roots.cmake
# Writes a C++ source that defines builtinRootCertificates(): every certificate of the PEM bundle,
# as DER back to back (three quarters of the PEM text, and nothing to decode until first use). An
# empty PEM defines none.
if(NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DPEM=<bundle or empty> -DOUTPUT=<source.cpp> -P embed_roots.cmake")
endif()

if(PEM STREQUAL "")
  file(WRITE "${OUTPUT}.tmp" "// Made at build time: no bundle was named, so no roots are built in.
#include \"relay/trusted_roots.hpp\"

namespace kavrin {

std::span<const unsigned char> builtinRootCertificates() { return {}; }

}  // namespace kavrin
")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

file(READ "${PEM}" text)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" blocks "${text}")
list(LENGTH blocks count)
if(count EQUAL 0)
  message(FATAL_ERROR "${PEM} holds no PEM certificate")
endif()

# The base64 bodies one after the other decode to the DER certificates one after the other; the
# size each body must decode to is checked against what the decoder gives.
set(bodies "")
set(expected 0)
foreach(block IN LISTS blocks)
  string(REGEX REPLACE "-----[A-Z ]+-----|[ \t\r\n]" "" body "${block}")
  string(LENGTH "${body}" length)
  string(REGEX MATCH "=+$" padding "${body}")
  string(LENGTH "${padding}" padding)
  math(EXPR expected "${expected} + ${length} / 4 * 3 - ${padding}")
  string(APPEND bodies "${body}")
endforeach()

set(b64 "${OUTPUT}.b64")
set(der "${OUTPUT}.der")
file(WRITE "${b64}" "${bodies}")
execute_process(COMMAND base64 -d INPUT_FILE "${b64}" OUTPUT_FILE "${der}" RESULT_VARIABLE failed)
file(SIZE "${der}" size)
if(failed OR NOT size EQUAL expected)
  message(FATAL_ERROR "decoding ${PEM} gave ${size} bytes instead of ${expected}")
endif()

file(READ "${der}" hex HEX)
file(REMOVE "${b64}" "${der}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 20 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp" "// Made at build time from ${PEM} (${count} certificates, ${size} bytes).
#include \"relay/trusted_roots.hpp\"

namespace kavrin {

namespace {
// A section of its own, which cmake/builtin_roots.ld places at the end of the read-only data.
__attribute__((section(\"kavrin_builtin_roots\"))) const unsigned char certificates[] = {
${bytes}
};
}  // namespace

std::span<const unsigned char> builtinRootCertificates() { return certificates; }

}  // namespace kavrin
")
# Only a changed bundle touches the source, so an unchanged one compiles nothing again.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
