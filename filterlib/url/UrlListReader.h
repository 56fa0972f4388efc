#pragma once
// Finds the administrator's list files for a URL engine: files named
// "domains" or "urls" (any case) inside a folder named after their category,
// in folders given directly, in trees walked below them, or matched by a
// wildcard in the last component of a path.

#include "core/winport/WinTypes.h"

class UrlFilterEngine;

// Longest list line keyed; longer lines are skipped.
constexpr u32 kMaxListLine = 8192;

class UrlListReader {
public:
    explicit UrlListReader(UrlFilterEngine* engine) : m_engine(engine) {}

    // Reads every list file that the path names or holds. A path that does
    // not exist, a folder without list files, an unreadable file and a plain
    // file that is not in a category folder contribute nothing.
    void ReadSource(const char* path);

    // "domains" -> 1, "urls" -> 0, anything else -> -1.
    static int ListKind(const char* fileName);

    // Reads one list file; its category is the name of its folder.
    void ReadListFile(const char* path, bool domains);

private:
    UrlFilterEngine* m_engine;
};
