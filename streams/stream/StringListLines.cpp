// CMyStringListT::AddLinesFromStream: the member of the string list that
// needs a stream, kept here so the containers do not depend on streams.

#include <cstdlib>

#include "core/containers/CMyStringListT.h"
#include "streams/stream/CMyStream.h"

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
