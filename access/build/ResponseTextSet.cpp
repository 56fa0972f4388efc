/*
 * Loads the page files and string table of a brand, taking each item from the built-in directory
 * when the brand has no usable one. Load goes through the page kinds first and the string table
 * last, and stops at the first item that neither directory supplies. What was loaded until then
 * stays in the set and is released by the destructor.
 */
#include "access/build/ResponseTextSet.h"

#include <cstdio>

#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamHandle.h"

// Indexed by ResponseKind, so the order must follow the enum: Load builds each file name from its
// kind's entry.
const char* const kResponseKindNames[kResponseKindCount] = {
    "urlcategory", "destcountry", "destcontinent", "generic", "nouser",   "urlblocked",
    "nourlfilter", "fileblocked", "infected",      "networkerror", "404", "ftp",
    "lockpage",    "transferlimit", "dc_form",     "dc_mail",      "dc_noconfirm"};

ResponseFileLoader g_responseFileLoader;

namespace {

// Without a parser installed, a file only has to be readable.
bool Readable(const char* path, FString& error) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        error.Format("response-file '%s': Failed to open", path);
        return false;
    }
    fclose(f);
    return true;
}

// Without a loader the slot stays null even on success, so a null entry in files does not by
// itself mean a failure.
bool LoadOne(FResponseFile** slot, const char* path, bool bodyOnly, FString& error) {
    if (g_responseFileLoader.load == nullptr)
        return Readable(path, error);
    *slot = g_responseFileLoader.load(path, bodyOnly, error);
    return *slot != nullptr;
}

// Loads a string table; 1 loaded, 0 not there, -1 there but not parsable.
int LoadStrings(CCfgTree* tree, const char* path) {
    CMyStreamHandle stream(INVALID_HANDLE_VALUE, 0);
    if (!stream.OpenSequentialRead(path))
        return 0;
    return tree->LoadFromStream(&stream) ? 1 : -1;
}

}  // namespace

ResponseTextSet::~ResponseTextSet() {
    for (FResponseFile*& file : files) {
        // Files go back through the loader that made them, so it must still be installed when the
        // set is destroyed.
        if (file != nullptr && g_responseFileLoader.release != nullptr)
            g_responseFileLoader.release(file);
        file = nullptr;
    }
    delete strings;
}

bool ResponseTextSet::Load(const char* brandDir, const char* builtInDir, FString& error) {
    directory.SetCStr(brandDir);
    directory.CStr();
    FString_G path;
    for (u32 kind = 0; kind < kResponseKindCount; ++kind) {
        const bool bodyOnly = kind == kRespDcMail;
        path.Format("%s%s.html", brandDir, kResponseKindNames[kind]);
        // The brand's message is dropped, as a missing brand file is normal; only the built-in
        // failure is reported.
        FString_G ignored;
        if (LoadOne(&files[kind], path.CStr(), bodyOnly, ignored))
            continue;
        path.Format("%s%s.html", builtInDir, kResponseKindNames[kind]);
        error.Empty();
        if (!LoadOne(&files[kind], path.CStr(), bodyOnly, error))
            return false;
    }

    error.Empty();
    const char* const dirs[] = {brandDir, builtInDir};
    for (const char* dir : dirs) {
        path.Format("%sstrings.ini", dir);
        CCfgTree* tree = new CCfgTree();
        const int loaded = LoadStrings(tree, path.CStr());
        if (loaded == 1) {
            strings = tree;
            error.Empty();
            return true;
        }
        delete tree;
        // An absent table is passed over silently, but a malformed one leaves a line in error.
        // That line survives only if the other directory fails too, since success empties error.
        if (loaded < 0)
            error.AppendFormat("Parsing string-table '%s' failed\n", path.CStr());
    }
    error.AppendCString("Failed to load string-table");
    return false;
}

const char* ResponseTextSet::GetString(const char* key, const char* def) const {
    return strings != nullptr ? strings->GetString(key, def) : def;
}
