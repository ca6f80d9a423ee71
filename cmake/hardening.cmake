# The hardening every Debian package of a network daemon gets, for every build of the daemon and
# its tests on both architectures: a stack protector, stack clash probes, glibc's checked string
# and print functions, format strings that cannot be a request's text, relocations read-only after
# start-up, and code at a random address. scripts/check-hardening.sh checks the shipped binaries.
include(CheckCXXSourceCompiles)

# Every object compiled for a position independent executable, and every executable linked as one:
# Debian's compiler does both unasked, a firmware's may not. Not CMake's POSITION_INDEPENDENT_CODE,
# which compiles the static libraries -fPIC: code meant for a shared library, reaching its own
# functions and data through the GOT.
add_compile_options(-fPIE)
add_link_options(-pie)
add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security)
# The checked functions need the optimiser's object sizes (glibc warns without -O). Sanitizers and
# libFuzzer check every access themselves and lose reports through the checked variants. A
# firmware toolchain that sets its own level keeps it.
if(NOT KAVRIN_SANITIZE AND NOT KAVRIN_FUZZ AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endif()
# Full RELRO: the GOT is bound at start and then made read-only, so it cannot be overwritten to
# redirect a call.
add_link_options(-Wl,-z,relro,-z,now)
# A PIE has every pointer in its data relocated at start. Packed (DT_RELR, read by glibc 2.36 and
# later) their relocations take a few KB, where one entry of 24 bytes each took half a MB of the
# static amd64 binary. GNU ld packs them for x86-64; for 32-bit ARM it only warns that it cannot,
# so ARM is not asked.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -Wl,-z,pack-relative-relocs KAVRIN_LINKER_PACKS_RELOCATIONS)
  if(KAVRIN_LINKER_PACKS_RELOCATIONS)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
endif()

# KAVRIN_STATIC_LINK: how a static executable is linked. A static PIE relocates itself at start, so
# the kernel places it at a random address like a dynamic one; it needs a glibc built for it
# (rcrt1.o), which Debian 12 has for amd64 but not for armhf (docs/deploy.md). Without it the
# binary is linked at a fixed address, and configure says so.
if(KAVRIN_STATIC)
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("int main() { return 0; }" KAVRIN_STATIC_PIE_LINKS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(KAVRIN_STATIC_PIE_LINKS)
    set(KAVRIN_STATIC_LINK -static-pie)
    message(STATUS "Static binaries: position independent (-static-pie)")
  else()
    set(KAVRIN_STATIC_LINK -static)
    message(STATUS "Static binaries: at a fixed address (-static): this glibc has no static PIE support (rcrt1.o)")
  endif()
endif()
