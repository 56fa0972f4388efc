// Digests of a whole CMyStream and of a file by name: the members of the
// stream layer that need the digest code, kept here so the streams layer does
// not depend on codecs.

#include <cstdlib>

#include "codecs/digest/CMsgDigest.h"
#include "core/winport/FileHandles.h"
#include "streams/stream/CMyStreamHandle.h"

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

char* DigestFileToHex(const char* path, char* out, i32 algorithm) {
    // Read access, open existing only, sequential-scan hint.
    HANDLE file = CreateFileA(path, GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0x08000000, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        out[0] = 0;
        return out;
    }
    CMyStreamHandle stream(file, 0);  // owns the handle and closes it
    return stream.CalcDigestHex(out, algorithm);
}
