#include "codecs/mime/MimeExtendedParams.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs/mime/MimeHeaderTable.h"
#include "core/containers/CMyHashTable.h"

namespace {

// Longest parameter name that is looked at; longer starred names are only
// removed.
constexpr size_t kMaxBase = 200;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 32) >= 'a' && (c | 32) <= 'f') return (c | 32) - 'a' + 10;
    return -1;
}

// Appends text to out at *used, percent-decoded when `encoded`; out has room
// for strlen(text) more bytes (decoding never makes text longer).
void AppendPiece(char* out, size_t* used, const char* text, bool encoded) {
    for (const char* p = text; *p; p++) {
        int hi = encoded && p[0] == '%' ? HexValue(p[1]) : -1;
        int lo = hi >= 0 ? HexValue(p[2]) : -1;
        if (lo >= 0 && (hi | lo) != 0) {
            out[(*used)++] = static_cast<char>(hi * 16 + lo);
            p += 2;
        } else {
            out[(*used)++] = *p;
        }
    }
    out[*used] = 0;
}

// Skips "charset'language'" at the start of a first extended piece.
const char* SkipCharset(const char* text) {
    const char* q1 = strchr(text, '\'');
    const char* q2 = q1 ? strchr(q1 + 1, '\'') : nullptr;
    return q2 ? q2 + 1 : text;
}

// The decoded value of base from params, as a malloc'd string; null when
// base has no usable extended form or the heap fails (*noMemory set).
char* DecodeBase(const CMyHashTable* params, const char* base, bool* noMemory) {
    char key[kMaxBase + 16];
    snprintf(key, sizeof key, "%s*", base);
    if (const CMyHashTable::Entry* e = params->Find(key)) {
        const char* text = SkipCharset(static_cast<const char*>(e->value));
        char* out = static_cast<char*>(malloc(strlen(text) + 1));
        if (out == nullptr) {
            *noMemory = true;
            return nullptr;
        }
        size_t used = 0;
        AppendPiece(out, &used, text, true);
        return out;
    }
    // Numbered pieces: first the total length, then the bytes.
    size_t total = 0;
    u32 pieces = 0;
    for (;; pieces++) {
        const CMyHashTable::Entry* e = nullptr;
        snprintf(key, sizeof key, "%s*%u*", base, pieces);
        e = params->Find(key);
        if (e == nullptr) {
            snprintf(key, sizeof key, "%s*%u", base, pieces);
            e = params->Find(key);
        }
        if (e == nullptr) break;
        total += strlen(static_cast<const char*>(e->value));
    }
    if (pieces == 0) return nullptr;
    char* out = static_cast<char*>(malloc(total + 1));
    if (out == nullptr) {
        *noMemory = true;
        return nullptr;
    }
    size_t used = 0;
    out[0] = 0;
    for (u32 i = 0; i < pieces; i++) {
        snprintf(key, sizeof key, "%s*%u*", base, i);
        const CMyHashTable::Entry* e = params->Find(key);
        bool encoded = e != nullptr;
        if (!encoded) {
            snprintf(key, sizeof key, "%s*%u", base, i);
            e = params->Find(key);
        }
        const char* text = static_cast<const char*>(e->value);
        AppendPiece(out, &used, encoded && i == 0 ? SkipCharset(text) : text, encoded);
    }
    return out;
}

} // namespace

bool MergeExtendedParams(MimeHeaderEntry* entry, bool keepPlain, bool* conflict) {
    if (entry == nullptr || entry->params == nullptr) return true;
    CMyHashTable* params = entry->params;
    // The base names that have a starred form, each once.
    CMyHashTable bases;
    bool found = false;
    for (CMyHashTable::Entry* e = params->GetFirst(); e != nullptr; params->GetNext(e)) {
        const char* star = strchr(e->Key(), '*');
        if (star == nullptr) continue;
        if (!found) {
            if (!bases.Init(16, 0, ~0ull, -1)) return false;
            found = true;
        }
        size_t n = static_cast<size_t>(star - e->Key());
        if (n == 0 || n > kMaxBase) continue;
        char base[kMaxBase + 1];
        memcpy(base, e->Key(), n);
        base[n] = 0;
        if (bases.Set(base, nullptr, 0) == nullptr) return false;
    }
    if (!found) return true;

    bool ok = true;
    for (CMyHashTable::Entry* b = bases.GetFirst(); b != nullptr; bases.GetNext(b)) {
        bool noMemory = false;
        char* value = DecodeBase(params, b->Key(), &noMemory);
        if (noMemory) ok = false;
        if (value == nullptr) continue;
        const CMyHashTable::Entry* plain = params->Find(b->Key());
        const bool differs = plain != nullptr && strcmp(static_cast<const char*>(plain->value), value) != 0;
        if (differs && conflict != nullptr) *conflict = true;
        if ((plain == nullptr || !keepPlain) && params->Set(b->Key(), value, strlen(value) + 1) == nullptr) ok = false;
        free(value);
    }
    // Drop the starred names; the visited entry may go once the cursor moved on.
    CMyHashTable::Entry* e = params->GetFirst();
    while (e != nullptr) {
        CMyHashTable::Entry* at = e;
        params->GetNext(e);
        if (strchr(at->Key(), '*') != nullptr) params->Remove(at->Key(), nullptr);
    }
    return ok;
}
