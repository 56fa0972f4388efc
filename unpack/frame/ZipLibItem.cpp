/*
 * Manages the heap memory behind an item record and normalises member names. SetName and
 * SetPrivateData make the new copy before they release the old one, so a failed allocation leaves
 * the record as it was. Both name setters end in MakeSafeItemName, which rewrites the text in
 * place.
 */
#include "unpack/frame/ZipLibItem.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/text/TextCopy.h"
#include "streams/stream/CMyStream.h"

namespace {

// Shared by unnamed records, so it must be neither written nor freed; the cast just fits the
// field's type.
wchar_t* EmptyName() { return const_cast<wchar_t*>(g_EmptyWideString); }

void FreeName(wchar_t** name) {
    if (*name != g_EmptyWideString) free(*name);
    *name = EmptyName();
}

}  // namespace

ZIPLIBITEM::ZIPLIBITEM() : name(EmptyName()) {}

// The derived part is already gone here, so the call names the base version outright.
ZIPLIBITEM::~ZIPLIBITEM() { ZIPLIBITEM::Clear(); }

void ZIPLIBITEM::Clear() {
    FreeName(&name);
    free(privateData);
    privateData = nullptr;
    privateLength = 0;
    delete attached;
    attached = nullptr;
    method = crc = attributes = internalAttributes = 0;
    flags = time = date = 0;
}

bool ZIPLIBITEM::SetName(const wchar_t* text) {
    wchar_t* old = name;
    name = EmptyName();
    CopyWideString(&name, text);
    // Text was given but no copy arrived, so the old name, not yet freed, goes back.
    if (text != nullptr && text[0] != 0 && name == g_EmptyWideString) {
        name = old;
        return false;
    }
    if (old != g_EmptyWideString) free(old);
    // An empty name returns at once there, so the shared empty text is not written to.
    MakeSafeItemName(name);
    return true;
}

bool ZIPLIBITEM::SetNameMultibyte(const char* text) {
    wchar_t* converted = EmptyName();
    AssignWideString(&converted, text);
    bool ok = SetName(converted);
    if (converted != g_EmptyWideString) free(converted);
    return ok;
}

bool ZIPLIBITEM::SetPrivateData(const void* bytes, u32 length) {
    if (length == 0) {
        free(privateData);
        privateData = nullptr;
        privateLength = 0;
        return true;
    }
    if (bytes == nullptr) return false;
    u8* copy = static_cast<u8*>(malloc(length));
    if (copy == nullptr) return false;
    memcpy(copy, bytes, length);
    free(privateData);
    privateData = copy;
    privateLength = length;
    return true;
}

// Components are dropped, not resolved: "C:\a\..\b\" becomes "a/b/", with "a" kept.
void MakeSafeItemName(wchar_t* name) {
    if (name == nullptr || name[0] == 0) return;
    size_t length = wcslen(name);
    // Noted now because the rewrite below overwrites the ending.
    bool directory = name[length - 1] == L'/' || name[length - 1] == L'\\';
    wchar_t* read = name;
    // A drive prefix such as "C:" anchors the name outside any directory.
    if (((read[0] | 0x20) >= L'a' && (read[0] | 0x20) <= L'z') && read[1] == L':') read += 2;
    wchar_t* write = name;
    while (*read != 0) {
        while (*read == L'/' || *read == L'\\') read++;
        if (*read == 0) break;
        wchar_t* start = read;
        while (*read != 0 && *read != L'/' && *read != L'\\') read++;
        size_t part = size_t(read - start);
        if ((part == 1 && start[0] == L'.') || (part == 2 && start[0] == L'.' && start[1] == L'.')) continue;
        // A later component had a separator before it in the input, so there is room for this '/'
        // and write does not pass start.
        if (write != name) *write++ = L'/';
        // The component moves down (or stays): memmove handles the overlap.
        memmove(write, start, part * sizeof(wchar_t));
        for (size_t i = 0; i < part; i++)
            if (write[i] == L'\\') write[i] = L'/';
        write += part;
    }
    // A name with nothing left, such as "../", becomes empty instead of "/".
    if (directory && write != name) *write++ = L'/';
    *write = 0;
}
