/* The built-in trusted roots, read only at the first TLS dial, at the end of the read-only data:
   the kernel maps a file's pages up to 64 KiB around each one touched, so next to the data every
   start-up reads they would come into memory with it. Added to the linker's default script. */
SECTIONS
{
  kavrin_builtin_roots : { KEEP(*(kavrin_builtin_roots)) }
}
INSERT AFTER .gcc_except_table;
