#pragma once
// The place of each key of a configuration text, as the loader reads it:
// the sections open around its line and its own name, compared in any case.
// The loader keeps the first line that sets a place and drops the others
// without a word, so two lines that come to one place set one key twice; it
// also drops a key named like a section opened before in the same section
// (the name is the section's).
//
// The caller reads the lines itself (blanks stripped, comments and empty
// lines skipped) and hands over each section line and value line in order.
// Reads texts that administrators, uploads and peers write: names are kept
// whole, nesting stops at the loader's limit.

#include "core/containers/CMyHashTable.h"
#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "streams/config/CCfgTree.h"

class CConfigKeyPaths {
public:
    enum Status { kFirst, kSetAgain, kNamesSection, kNoMemory };

    CConfigKeyPaths();
    CConfigKeyPaths(const CConfigKeyPaths&) = delete;
    CConfigKeyPaths& operator=(const CConfigKeyPaths&) = delete;

    // Splits a value line in place into key and value as the loader does: a
    // quoted key runs to its closing quote (to the end of the line when there
    // is none), any other key to the first blank or tab; the value starts
    // after the blanks that follow.
    static void SplitValueLine(char* text, char** key, char** value);

    // Opens the section of a section line that starts at line; name is what
    // the loader takes for it, from after "<" up to ">". False, nothing
    // opened, when kMaxDepth sections are open already (the loader fails).
    // The first line that opens a place is kept for NoteKey.
    bool OpenSection(const char* name, u32 length, u32 line);
    // Closes the innermost section; false when none is open.
    bool CloseSection();

    u32 Depth() const { return m_depth; }
    // Section i (0 the outermost, below Depth()) and the line that opened it.
    const char* SectionName(u32 i) const { return reinterpret_cast<const char*>(m_names[i].Data()); }
    u32 SectionLine(u32 i) const { return m_lines[i]; }

    // Notes that line sets key in the open sections: kFirst the first time,
    // kSetAgain with *firstLine the line that set it first, kNamesSection
    // with *firstLine the line that opened a section of that name there
    // before (the loader drops the key), kNoMemory when it cannot be noted.
    Status NoteKey(const char* key, u32 line, u32* firstLine);

    // "SECTION/.../key", the open sections and key as written, for messages.
    void KeyPath(const char* key, FString& path) const;

private:
    // What the table holds for a place: the first line that named it, and
    // whether that line opened a section there.
    struct Place {
        u32 line;
        u32 section;
    };
    // m_place = the open sections and name, joined with line feeds.
    void PlaceOf(const char* name, u32 length);

    // Each zero-terminated when opened.
    FString_G m_names[CCfgTree::kMaxDepth];
    u32 m_lines[CCfgTree::kMaxDepth] = {};
    u32 m_depth = 0;
    // The place of every key noted and section opened, to its first line.
    CMyHashTable m_keys;
    bool m_ready = false;
    FString_G m_place;
};
