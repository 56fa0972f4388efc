#pragma once
// AccessControl: the access-control part of a configuration snapshot: the
// graph built from the "access" section, private copies of the URL filter's
// name tables, and the response texts of every brand the rules name. Built
// once by the configuration load, read by every session of the snapshot,
// destroyed with the snapshot.

#include "access/acl/ACLobject.h"
#include "access/build/ResponseTextSet.h"
#include "access/names/UrlFilterNameTable.h"
#include "config/ConfigSnapshot.h"
#include "core/containers/CMyHashTable.h"
#include "core/strings/FString.h"

class CCfgTree;

namespace FAccessControl {

// Errors that fail the whole access configuration; printf-style messages.
class ParseError {
public:
    explicit ParseError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* GetText() const { return m_text.Data() != nullptr ? reinterpret_cast<const char*>(m_text.Data()) : ""; }

private:
    FString_G m_text;
};

class ConstructError {
public:
    explicit ConstructError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* GetText() const { return m_text.Data() != nullptr ? reinterpret_cast<const char*>(m_text.Data()) : ""; }

private:
    FString_G m_text;
};

}  // namespace FAccessControl

class AccessControl : public SnapshotPart {
public:
    // Copies the three published name tables and loads the response texts
    // of the empty brand. Throws FAccessControl::ConstructError when they
    // cannot be loaded, FX_NoMem.
    AccessControl();
    // Destroys the graph, the text sets and the name tables.
    ~AccessControl() override;

    // Builds the graph from the tree's "access" section. False with error
    // set when the section is missing or a rule is wrong. Warnings (rules
    // that match nothing; rules dropped for unknown category, country or
    // continent names when reportUnknownNames) are appended to warnings
    // (may be null) with their count added to *warningCount (may be null).
    // Builds are serialised by one lock.
    bool Init(CCfgTree* tree, FString& error, FString* warnings, int* warningCount, bool reportUnknownNames);

    // The text set of a brand, loaded on first use (during the build only).
    // Throws FAccessControl::ParseError with the loader's message.
    const ResponseTextSet* GetTextSet(const char* brand);

    FAccessControl::RootObject* root = nullptr;
    UrlFilterNameTable* categoryNames = nullptr;
    UrlFilterNameTable* countryNames = nullptr;
    UrlFilterNameTable* continentNames = nullptr;
    const ResponseTextSet* defaultTexts = nullptr;

    // Where brand directories and the built-in message files lie; the
    // defaults are "conf/messages/" and "image/messages/" (relative to the
    // installation directory the service runs in). Set before loads.
    static void SetMessageDirectories(const char* brandRoot, const char* builtIn);

private:
    void FreeParts();
    CMyHashTable m_textSets;  // brand (no case) -> ResponseTextSet*
};

// The access-control load hook: builds the snapshot's part. 0 on failure
// (message appended), else 1 + the number of warnings.
int InitAccessControl(ConfigSnapshot* snapshot, FString& messages);
