/*
 * Computes a SHA-256 over configuration lines so that two readings of a text can be compared. The
 * file variant runs the file through the remote manager's dot-block coding and back in memory,
 * then hands the lines to the same line digest, so equal lines give equal hex by either route.
 */
#include "remotemgr/ConfigTextDigest.h"

#include <string.h>

#include "codecs/digest/CMsgDigest.h"
#include "remotemgr/RemoteManagerBase.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"

const char kConfigBaseChangedRefusal[] = "The configuration was changed since it was read";

void DigestConfigLines(const CMyStringListT& lines, FString& hex) {
    CMsgDigest digest;
    digest.Init(CMsgDigest::kSha256);
    for (const CMyStringListT::Node* node = lines.head; node != nullptr; node = node->next) {
        const char* text = node->Text();
        digest.Update(text, strlen(text));
        // Keeps the line borders in the digest: without it the lines "ab", "c" and "a", "bc" would
        // hash alike.
        digest.Update("\n", 1);
    }
    digest.Final();
    char out[CMsgDigest::kMaxHexSize];
    hex.SetCStr(digest.ToHex(out));
}

bool DigestConfigFile(const char* path, FString& hex) {
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (!file.OpenSequentialRead(path)) return false;
    // Coded and decoded as the transfer does, so that long lines, lone CRs
    // and a last line without its end read as the client's lines do.
    CMyStreamBuf coded(0, CMyStreamBuf::kUnlimited, CMyStream::kReadBuffer, 65536, 0);
    char* line = new char[RemoteManagerBase::kLineBufferSize];
    CMyStringListT lines;
    bool ok = RemoteManagerBase::WriteDotBlock(&file, &coded, line);
    // The decoder reads the buffer just written, so it has to start again at the beginning.
    coded.Seek(0, 0);
    ok = ok && RemoteManagerBase::stream_DotDecoder(&coded, &lines, line);
    delete[] line;
    if (!ok) return false;
    DigestConfigLines(lines, hex);
    return true;
}
