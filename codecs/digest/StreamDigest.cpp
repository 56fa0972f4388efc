// Digest of a whole CMyStream: the member of the stream class that needs the
// digest code, kept here so the streams layer does not depend on codecs.

#include <cstdlib>

#include "codecs/digest/CMsgDigest.h"
#include "streams/stream/CMyStream.h"

namespace {
constexpr u32 kPieceSize = 32768;
}

char* CMyStream::CalcDigestHex(char* out, i32 algorithm) {
    CMsgDigest digest;
    digest.Init(algorithm);
    u8* piece = static_cast<u8*>(malloc(kPieceSize));
    if (piece == nullptr) {
        // No digest rather than the digest of nothing.
        out[0] = 0;
        return out;
    }
    Seek(0, 0);
    // Read until nothing comes: a short piece is not the end of the data (a
    // Read refills at most once, and inner streams may return less).
    u32 n;
    while ((n = Read(piece, kPieceSize)) > 0) digest.Update(piece, n);
    free(piece);
    digest.Final();
    return digest.ToHex(out);
}
