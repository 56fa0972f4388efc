#pragma once
// ResponseTextSet: the response texts of one brand: a parsed response file
// for each page kind and the string table. The gateways render the pages;
// the loading of a response file is theirs too, reached through
// g_responseFileLoader, which the web proxy installs at start-up.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class CCfgTree;
class FResponseFile;

// The page kinds, in file order; each is "<kind>.html".
enum ResponseKind : u32 {
    kRespUrlCategory,
    kRespDestCountry,
    kRespDestContinent,
    kRespGeneric,
    kRespNoUser,
    kRespUrlBlocked,
    kRespNoUrlFilter,
    kRespFileBlocked,
    kRespInfected,
    kRespNetworkError,
    kResp404,
    kRespFtp,
    kRespLockPage,
    kRespTransferLimit,
    kRespDcForm,
    kRespDcMail,
    kRespDcNoConfirm,
    kResponseKindCount
};

extern const char* const kResponseKindNames[kResponseKindCount];

// Parses response files. load returns null with error set on failure;
// release frees what load returned.
struct ResponseFileLoader {
    FResponseFile* (*load)(const char* path, bool bodyOnly, FString& error) = nullptr;
    void (*release)(FResponseFile* file) = nullptr;
};
extern ResponseFileLoader g_responseFileLoader;

struct ResponseTextSet {
    ResponseTextSet() = default;
    ~ResponseTextSet();
    ResponseTextSet(const ResponseTextSet&) = delete;
    ResponseTextSet& operator=(const ResponseTextSet&) = delete;

    // Loads every kind from brandDir (ends with "/"), falling back to
    // builtInDir, and the string table likewise. False with error set (the
    // response file's message, or the string table's) when a kind or the
    // string table is found in neither. Without an installed loader the
    // files are only checked to be readable.
    bool Load(const char* brandDir, const char* builtInDir, FString& error);

    // The string table's value of key; def when missing.
    const char* GetString(const char* key, const char* def) const;

    FResponseFile* files[kResponseKindCount] = {};
    CCfgTree* strings = nullptr;
    FString_G directory;  // the brand directory the set was loaded for
};
