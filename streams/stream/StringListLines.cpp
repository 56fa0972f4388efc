// CMyStringListT::AddLinesFromStream and WriteToFile: the members of the
// string list that need a stream, kept here so the containers do not depend
// on streams.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {
constexpr u64 kLineBuffer = 8192;
}

u64 CMyStringListT::AddLinesFromStream(CMyStream* stream) {
    // The line, then room for the skipped rest of a line too long for it.
    char* line = static_cast<char*>(malloc(2 * kLineBuffer));
    if (line == nullptr)
        return 0;
    char* rest = line + kLineBuffer;
    u64 added = 0;
    i32 r;
    while ((r = stream->ReadLine(line, true, false, kLineBuffer)) != CMyStream::kLineNone) {
        if (r == CMyStream::kLineTooLong) {
            // The reader leaves the rest of the line for the next call: skip
            // it, so one long line never becomes two entries.
            i32 skipped;
            do
                skipped = stream->ReadLine(rest, true, false, kLineBuffer);
            while (skipped == CMyStream::kLineTooLong);
        } else if (r < 0) {
            break;
        }
        if (AddTail(line) != nullptr)
            added++;
    }
    free(line);
    return added;
}

bool CMyStringListT::WriteLines(CMyStream* out) {
    for (Node* n = head; n != nullptr; n = n->next) {
        u32 length = static_cast<u32>(strlen(n->Text()));
        if (out->Write(n->Text(), length) != length || !out->PutChar('\n')) return false;
    }
    return true;
}

u64 CMyStringListT::WriteToFile(const char* path) {
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (path == nullptr || !CMyStream::CreateFile(&file, path)) return 0;
    bool ok = WriteLines(&file);
    // On the disk before the caller counts it written (a store file is
    // renamed over its predecessor right after this).
    ok = ok && file.FlushWriteBuffer() >= 0 && fsync(static_cast<int>(reinterpret_cast<intptr_t>(file.m_handle))) == 0;
    ok = file.Close() && ok;
    return ok ? count : 0;
}
