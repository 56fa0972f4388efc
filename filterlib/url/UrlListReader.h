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

    // Reads every list file that the path names or holds: a folder (or a
    // path that does not exist as a file) is walked as a tree, a plain file
    // is read as an archive. A path that names nothing, a folder without
    // list files, an unreadable file and a plain file that is not an archive
    // of a known type contribute nothing.
    void ReadSource(const char* path);

    // Reads the archive's items named "<category>/domains" or
    // "<category>/urls" ('/' or '\\'), with the source name
    // "<archive>-><item>".
    void ReadArchive(const char* path);

    // "domains" -> 1, "urls" -> 0, anything else -> -1.
    static int ListKind(const char* fileName);

    // Reads one list file; its category is the name of its folder.
    void ReadListFile(const char* path, bool domains);

private:
    UrlFilterEngine* m_engine;
};
