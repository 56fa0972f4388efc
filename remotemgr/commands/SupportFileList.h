#pragma once
// The files that go into the support archive: collected below a directory,
// then thinned out by wildcard patterns. Paths are relative, with '/'
// separators, in directory order.

#include "core/containers/CMyStringListT.h"
#include "core/winport/WinTypes.h"

class SupportFileList {
public:
    static constexpr u32 kFiles = 1;
    static constexpr u32 kDirectories = 2;
    static constexpr u32 kRecurse = 4;
    static constexpr u32 kNamesOnly = 8;
    // Deepest directory nesting followed; deeper ones are left out.
    static constexpr u32 kMaxDepth = 16;

    // Adds the entries of directory (without trailing '/') whose names
    // match pattern ('*' and '?', case ignored). With kRecurse it descends
    // into subdirectories; symbolic links are never followed and only
    // regular files count as files. Returns the number added.
    u32 Add(const char* directory, const char* pattern, u32 flags);
    // Removes every path matching pattern without regard to case; '?' also
    // matches the '/' between directory and name. Returns the number removed.
    u32 Remove(const char* pattern);

    const CMyStringListT& Paths() const { return m_paths; }
    u64 Count() const { return m_paths.count; }

private:
    u32 AddBelow(const char* directory, const char* pattern, u32 flags, u32 depth);

    CMyStringListT m_paths;
};
