// The generated character-set tables (gencharsets), embedded as read-only
// data between kCharsetTableBlob and kCharsetTableBlobEnd.

#include "filterlib/charset/CharsetConverter.h"

asm(".pushsection .rodata\n"
    ".balign 16\n"
    ".globl kCharsetTableBlob\n"
    ".hidden kCharsetTableBlob\n"
    "kCharsetTableBlob:\n"
    ".incbin \"" VX_CHARSET_BLOB "\"\n"
    ".globl kCharsetTableBlobEnd\n"
    ".hidden kCharsetTableBlobEnd\n"
    "kCharsetTableBlobEnd:\n"
    ".byte 0\n"
    ".popsection\n");
