#!/usr/bin/env python3
"""Bytes of a static binary by where they came from, from its GNU ld link map (-Wl,-Map=FILE):
libcrypto, libssl, libc (with libm, libdl and the start files), libstdc++ (with libgcc), Boost,
the built-in roots, and ours. Only what the linker kept and loads (.bss and debug sections left out).

    scripts/map-sizes.py build-dir/kavrin.map
"""
import re
import sys

# A kept input section: its name, then on the same or the next line address, size and input file.
SECTION = re.compile(r"^ (\.[^\s]+)\s*\n?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", re.M)
LOADED = (".text", ".rodata", ".data", ".init_array", ".fini_array", ".ARM.ex", ".eh_frame", ".gcc_except",
          ".tdata", ".rel", ".got", ".init", ".fini", ".note")


def part(name, source):
    if "libcrypto.a" in source: return "libcrypto"
    if "libssl.a" in source: return "libssl"
    if re.search(r"libstdc\+\+|libgcc|libsupc", source): return "libstdc++ (with libgcc)"
    if re.search(r"/lib(c|m|dl|pthread|resolv)\.a|crt[1in]\.o|crtbegin|crtend", source): return "libc"
    if "builtin_roots" in source: return "built-in roots"
    if "boost_sources" in source or "boost" in name: return "Boost"
    return "ours"


def main(path):
    text = open(path, errors="replace").read()
    text = text[text.index("Linker script and memory map"):]
    totals = {}
    for name, address, size, source in SECTION.findall(text):
        if int(address, 16) == 0 or not name.startswith(LOADED) or source.startswith("linker stubs"):
            continue
        key = part(name, source)
        totals[key] = totals.get(key, 0) + int(size, 16)
    for key, size in sorted(totals.items(), key=lambda item: -item[1]):
        print(f"{key:26} {size:>10,}")
    print(f"{'total':26} {sum(totals.values()):>10,}")


if __name__ == "__main__":
    main(sys.argv[1])
