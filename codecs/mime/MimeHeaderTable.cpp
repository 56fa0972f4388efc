#include "codecs/mime/MimeHeaderTable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "core/containers/HeapCString.h"
#include "core/text/MimeWords.h"
#include "core/text/TextMatch.h"

namespace {

// Small start: both tables double their bucket arrays as entries come.
constexpr u64 kHeaderBuckets = 16;
constexpr u64 kParamBuckets = 16;

CMyHashTable* NewTextTable(u64 buckets) {
    CMyHashTable* table = new (std::nothrow) CMyHashTable;
    if (table == nullptr) return nullptr;
    if (!table->Init(buckets, 0, ~0ull, -1)) {
        delete table;
        return nullptr;
    }
    return table;
}

// An entry and the room for its parameter table in one allocation: a mail
// of many parts stores a few headers in each, and every allocation saved
// there counts. The name is the table's own key text (it lives as long as
// the entry's place in the table), so it is not copied either.
struct HeaderEntryBlock : MimeHeaderEntry {
    CMyHashTable paramTable;
};

HeaderEntryBlock* BlockOf(MimeHeaderEntry* entry) {
    return static_cast<HeaderEntryBlock*>(entry);
}

void FreeEntry(MimeHeaderEntry* entry) {
    if (entry == nullptr) return;
    FreeHeapString(&entry->value);
    delete BlockOf(entry);
}

} // namespace

CMyHashTable* NewHeaderTable() {
    return NewTextTable(kHeaderBuckets);
}

void FreeHeaderTable(CMyHashTable* table) {
    if (table == nullptr) return;
    for (CMyHashTable::Entry* e = table->GetFirst(); e != nullptr; table->GetNext(e))
        FreeEntry(static_cast<MimeHeaderEntry*>(e->value));
    delete table;
}

MimeHeaderEntry* FindHeaderEntry(const CMyHashTable* table, const char* name) {
    if (table == nullptr || name == nullptr) return nullptr;
    CMyHashTable::Entry* e = table->Find(name);
    return e ? static_cast<MimeHeaderEntry*>(e->value) : nullptr;
}

MimeHeaderEntry* GetOrAddHeaderEntry(CMyHashTable* table, const char* name) {
    if (table == nullptr || name == nullptr) return nullptr;
    MimeHeaderEntry* entry = FindHeaderEntry(table, name);
    if (entry != nullptr) return entry;
    HeaderEntryBlock* block = new (std::nothrow) HeaderEntryBlock;
    if (block == nullptr) return nullptr;
    entry = block;
    entry->value = g_SharedEmptyString;
    entry->params = nullptr;
    CMyHashTable::Entry* e = table->Set(name, entry, 0);
    if (e == nullptr) {
        FreeEntry(entry);
        return nullptr;
    }
    entry->name = e->Key();
    return entry;
}

bool RemoveHeaderEntry(CMyHashTable* table, const char* name) {
    if (table == nullptr || name == nullptr) return false;
    void* value = nullptr;
    // The entry's name goes with the table's entry: nothing reads it after.
    if (!table->Remove(name, &value)) return false;
    FreeEntry(static_cast<MimeHeaderEntry*>(value));
    return true;
}

const char* FindHeaderEntryParam(const MimeHeaderEntry* entry, const char* param) {
    if (entry == nullptr || entry->params == nullptr || param == nullptr) return nullptr;
    CMyHashTable::Entry* e = entry->params->Find(param);
    return e ? static_cast<const char*>(e->value) : nullptr;
}

const char* GetTableParam(const CMyHashTable* table, const char* name, const char* param,
                          const char* def) {
    MimeHeaderEntry* entry = FindHeaderEntry(table, name);
    if (entry == nullptr) return def;
    if (param == nullptr || *param == 0) return entry->value ? entry->value : def;
    const char* text = FindHeaderEntryParam(entry, param);
    return text ? text : def;
}

bool SetTableParam(CMyHashTable* table, const char* name, const char* param, const char* text) {
    MimeHeaderEntry* entry = GetOrAddHeaderEntry(table, name);
    if (entry == nullptr) return false;
    if (text == nullptr) text = "";
    if (param == nullptr || *param == 0) {
        // AssignCStringCopy keeps the old value when the heap fails.
        return strcmp(AssignCStringCopy(&entry->value, text), text) == 0;
    }
    if (entry->params == nullptr) {
        CMyHashTable* params = &BlockOf(entry)->paramTable;
        if (!params->Init(kParamBuckets, 0, ~0ull, -1)) return false;
        entry->params = params;
    }
    return entry->params->Set(param, text, strlen(text) + 1) != nullptr;
}

namespace {

// The end of the comment that opens at value ('(', nested, a backslash
// quoting the next character): after its closing parenthesis, or the end of
// the text.
const char* CommentEnd(const char* value) {
    int depth = 0;
    for (; *value != 0; value++) {
        if (*value == '\\' && value[1] != 0) {
            value++;
        } else if (*value == '(') {
            depth++;
        } else if (*value == ')' && --depth == 0) {
            return value + 1;
        }
    }
    return value;
}

// value past the blanks and comments before its first word: mail readers and
// IMAP servers read "(note) base64" as base64.
const char* SkipBlanksAndComments(const char* value) {
    for (;;) {
        while (*value == ' ' || *value == '\t' || *value == '\r' || *value == '\n') value++;
        if (*value != '(') return value;
        value = CommentEnd(value);
    }
}

}  // namespace

bool DropHeaderComments(char* value) {
    char* out = value;
    bool found = false;
    bool quoted = false;
    for (char* in = value; *in != 0;) {
        if (quoted) {
            if (*in == '\\' && in[1] != 0) *out++ = *in++;
            else if (*in == '"') quoted = false;
            *out++ = *in++;
            continue;
        }
        if (*in == '(') {
            found = true;
            in += CommentEnd(in) - in;
            // Blanks on both sides of a "/" beside the comment go too.
            char* next = in;
            while (*next == ' ' || *next == '\t') next++;
            if (*next == '/') {
                while (out > value && (out[-1] == ' ' || out[-1] == '\t')) out--;
                in = next;
            } else if (out > value && out[-1] == '/') {
                in = next;
            }
            continue;
        }
        if (*in == '"') quoted = true;
        *out++ = *in++;
    }
    *out = 0;
    return found;
}

bool HasHeaderComment(const char* value) {
    for (bool quoted = false; *value != 0; value++) {
        if (quoted && *value == '\\' && value[1] != 0) value++;
        else if (*value == '"') quoted = !quoted;
        else if (!quoted && *value == '(') return true;
    }
    return false;
}

int TransferEncodingCode(const char* value) {
    if (value == nullptr) value = "7BIT";
    value = SkipBlanksAndComments(value);
    // A name in quotes ("base64") is the name to readers that unquote it.
    if (*value == '"') value++;
    // Every name that mail readers decode: the uuencode ones ("x-uue" and
    // "uue" too), yEnc, gzip64 and BinHex.
    static const int kCodes[] = {kMimeEncBase64,   kMimeEncQuotedPrintable, kMimeEnc8Bit,     kMimeEnc7Bit,
                                 kMimeEncBinary,   kMimeEncUuencode,        kMimeEncUuencode, kMimeEncUuencode,
                                 kMimeEncUuencode, kMimeEncYenc,            kMimeEncYenc,     kMimeEncGzip64,
                                 kMimeEncBinHex};
    static const char* const kNames[] = {"BASE64",   "QUOTED-PRINTABLE", "8BIT",  "7BIT",    "BINARY",
                                         "X-UUENCODE", "UUENCODE",       "X-UUE", "UUE",     "X-YENCODE",
                                         "X-YENC",   "X-GZIP64",         "X-BINHEX"};
    // The name must end where the word does: "7bitContent-..." (a lone CR
    // dropped between two headers) names no encoding a reader knows.
    for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; i++) {
        const size_t n = strlen(kNames[i]);
        if (strncasecmp(value, kNames[i], n) == 0 && strchr(" \t\r\n;(\"", value[n]) != nullptr) return kCodes[i];
    }
    return kMimeEncUnknown;
}

bool IsUnknownTransferEncoding(const char* value) {
    return TransferEncodingCode(value) == kMimeEncUnknown && *SkipBlanksAndComments(value) != 0;
}

void CopyDecodedHeaderText(char* buffer, u32 size, const char* value, char* charset) {
    u64 n = strlen(value);
    if (n > size - 1) n = size - 1;
    memcpy(buffer, value, n);
    buffer[n] = 0;
    DecodeMimeWords(buffer, charset);
}

void DumpHeaders(const CMyHashTable* table) {
    if (table == nullptr) return;
    for (CMyHashTable::Entry* e = table->GetFirst(); e != nullptr; table->GetNext(e)) {
        const MimeHeaderEntry* entry = static_cast<const MimeHeaderEntry*>(e->value);
        printf("%s:%s\r\n", entry->name, entry->value);
        if (entry->params == nullptr) continue;
        for (CMyHashTable::Entry* p = entry->params->GetFirst(); p != nullptr;
             entry->params->GetNext(p))
            printf("  %s=%s\r\n", p->Key(), static_cast<const char*>(p->value));
    }
}
