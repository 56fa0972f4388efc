// DigestToHex: a digest's bytes as lower-case hex text, through the digest
// context's own hex writer.

#include "codecs/digest/DigestToHex.h"

#include <cstring>

#include "codecs/digest/CMsgDigest.h"

char* DigestToHex(const u8* digest, char* text, i32 algorithm) {
    static const u32 kLengths[] = {16, 20, 32, 48, 64};
    if (algorithm < 0 || algorithm >= static_cast<i32>(sizeof kLengths / sizeof kLengths[0])) return text;
    CMsgDigest d;
    d.m_algorithm = static_cast<u32>(algorithm);
    memcpy(d.m_digest, digest, kLengths[algorithm]);
    return d.ToHex(text);
}
