#include "access/auth/InternalUserStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "codecs/digest/CMsgDigest.h"
#include "core/containers/CMyStringListT.h"
#include "core/errors/FX_Exceptions.h"
#include "core/strings/AsciiCase.h"
#include "core/text/Base64.h"
#include "service/log/FZvLogD.h"
#include "streams/ffile/FMutexHold.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kMaxLine = 8192;
constexpr u32 kBase64Limit = 765;
const char kFileName[] = "vxpasswd";
const char kNewFileName[] = "vxpasswd-new";

void Sha1(const char* text, size_t length, u8* digest) {
    CMsgDigest md;
    md.Init(CMsgDigest::kSha1);
    md.Update(text, length);
    md.Final();
    memcpy(digest, md.m_digest, InternalUserStore::kDigestSize);
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool SameDigest(const u8* a, const u8* b) {
    u8 difference = 0;
    for (u32 i = 0; i < InternalUserStore::kDigestSize; ++i)
        difference |= static_cast<u8>(a[i] ^ b[i]);
    return difference == 0;
}

void LowerName(const char* name, FString& out) {
    out.SetCStr(name != nullptr ? name : "");
    out.MakeLower();
}

int HexValue(u8 c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = AsciiToLower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// 40 hex digits into 20 bytes; a pair with a non-hex character counts only
// the digits before it.
void DecodeDigest(const char* hex, u8* digest) {
    for (u32 i = 0; i < InternalUserStore::kDigestSize; ++i) {
        const int high = HexValue(static_cast<u8>(hex[2 * i]));
        const int low = high < 0 ? -1 : HexValue(static_cast<u8>(hex[2 * i + 1]));
        digest[i] = static_cast<u8>(high < 0 ? 0 : low < 0 ? high : high * 16 + low);
    }
}

// Splits a line into at most two elements at ":" (a leading double quote
// runs the element to the next double quote; empty elements, quoted or
// not, are skipped).
u32 SplitLine(const char* line, FString& first, FString& second) {
    u32 count = 0;
    const char* p = line;
    while (*p != '\0' && count < 2) {
        const char* start = p;
        const char* end;
        if (*p == '"') {
            start = p + 1;
            const char* quote = strchr(start, '"');
            end = quote != nullptr ? quote : start + strlen(start);
            p = quote != nullptr ? quote + 1 : end;
            const char* colon = strchr(p, ':');
            p = colon != nullptr ? colon + 1 : p + strlen(p);
            // An empty quoted element is skipped like an empty plain one:
            // a user without a name could not be written back.
            if (end == start)
                continue;
        } else {
            const char* colon = strchr(p, ':');
            end = colon != nullptr ? colon : p + strlen(p);
            p = colon != nullptr ? colon + 1 : end;
            if (end == start)
                continue;
        }
        (count == 0 ? first : second).Assign(start, static_cast<u32>(end - start));
        ++count;
    }
    return count;
}

// Names that would break the file's line format are refused: a ":" or a
// double quote would split or shift the elements, a line break would let
// the name add a line of its own.
bool NameFitsFile(const char* name) {
    return name != nullptr && name[0] != '\0' && strpbrk(name, ":\"\r\n") == nullptr;
}

bool WriteAll(int fd, const void* data, size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

InternalUserStore::InternalUserStore() : m_users(NewTable()), m_memoryUsers(NewTable()) {
    snprintf(m_directory, sizeof m_directory, "conf/");
}

InternalUserStore::~InternalUserStore() {
    delete m_users;
    delete m_memoryUsers;
}

CMyHashTable* InternalUserStore::NewTable() {
    auto* table = new CMyHashTable();
    if (!table->Init(1024, 1, ~u64(0), -1)) {
        delete table;
        throw FX_NoMem();
    }
    return table;
}

void InternalUserStore::SetDirectory(const char* directory) {
    FMutexHold hold(m_fileLock);
    const size_t length = strlen(directory);
    snprintf(m_directory, sizeof m_directory, "%s%s", directory,
             length > 0 && directory[length - 1] != '/' ? "/" : "");
}

bool InternalUserStore::ReadFile(CMyHashTable& table) {
    char path[1100];
    snprintf(path, sizeof path, "%s%s", m_directory, kFileName);
    FILE* file = fopen(path, "rb");
    if (file == nullptr)
        return false;
    char line[kMaxLine];
    u32 number = 0;
    FString_G name, digestText;
    while (fgets(line, sizeof line, file) != nullptr) {
        size_t length = strlen(line);
        const bool whole = length > 0 && line[length - 1] == '\n';
        if (!whole && !feof(file)) {
            // Longer than a line may be: the rest of it is skipped.
            int c;
            while ((c = fgetc(file)) != EOF && c != '\n') {
            }
        }
        ++number;
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r'))
            line[--length] = '\0';
        const char* problem = nullptr;
        if (SplitLine(line, name, digestText) < 2)
            problem = "Need at least 2 elements in line";
        else if (digestText.Length() != 2 * kDigestSize)
            problem = "Invalid digest-size";
        if (problem != nullptr) {
            g_zvlogGlobal.Print(LOGT_ALERT, "Internal-Authentication: vxpasswd:%u: %s", number, problem);
            continue;
        }
        u8 digest[kDigestSize];
        DecodeDigest(digestText.CStr(), digest);
        name.MakeLower();
        table.Set(name.CStr(), digest, kDigestSize);
    }
    fclose(file);
    return true;
}

void InternalUserStore::Install(CMyHashTable* table) {
    CMyHashTable* oldUsers = m_users;
    CMyHashTable* oldMemory = m_memoryUsers;
    CMyHashTable* memory = NewTable();
    {
        FMutexHold hold(m_lock);
        m_users = table;
        m_memoryUsers = memory;
    }
    delete oldUsers;
    delete oldMemory;
}

void InternalUserStore::Load() {
    FMutexHold hold(m_fileLock);
    CMyHashTable* table = NewTable();
    if (!ReadFile(*table)) {
        delete table;
        return;
    }
    Install(table);
}

u32 InternalUserStore::Check(const char* user, const char* password) {
    FString_G name;
    LowerName(user, name);
    u8 digest[kDigestSize];
    const char* pw = password != nullptr ? password : "";
    Sha1(pw, strlen(pw), digest);
    FMutexHold hold(m_lock);
    const CMyHashTable::Entry* entry = m_users->Find(name.CStr());
    if (entry == nullptr)
        entry = m_memoryUsers->Find(name.CStr());
    if (entry == nullptr || entry->valueSize < static_cast<i32>(kDigestSize))
        return kUnknownUser;
    return SameDigest(static_cast<const u8*>(entry->value), digest) ? kAccepted : kWrongPassword;
}

bool InternalUserStore::WriteFile(const CMyHashTable& table) {
    char path[1100], newPath[1100];
    snprintf(path, sizeof path, "%s%s", m_directory, kFileName);
    snprintf(newPath, sizeof newPath, "%s%s", m_directory, kNewFileName);
    const int fd = open(newPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The file holds password digests: readable by the service only.
    bool ok = fchmod(fd, 0600) == 0;
    FString_G text;
    CMyHashTable::Entry* cursor = table.GetFirst();
    for (CMyHashTable::Entry* e = cursor; ok && e != nullptr;) {
        char hex[2 * kDigestSize + 1];
        const u8* digest = static_cast<const u8*>(e->value);
        for (u32 i = 0; i < kDigestSize; ++i)
            snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        const char* quote = strchr(e->Key(), ':') != nullptr ? "\"" : "";
        text.AppendFormat("%s%s%s:%s\r\n", quote, e->Key(), quote, hex);
        e = table.GetNext(cursor) ? cursor : nullptr;
    }
    ok = ok && WriteAll(fd, text.Data(), text.Length());
    // On disk before the rename: a crash leaves the old file or the new one.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(newPath);
        return false;
    }
    if (rename(newPath, path) != 0) {
        unlink(newPath);
        return false;
    }
    const int dir = open(m_directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

bool InternalUserStore::Change(const char* user, const u8* digest) {
    FString_G name;
    LowerName(user, name);
    FMutexHold hold(m_fileLock);
    // Start from the file as it is now, so that edits made to it since the
    // last load are kept.
    CMyHashTable* table = NewTable();
    bool fromFile = ReadFile(*table);
    if (!fromFile) {
        FMutexHold tables(m_lock);
        CMyHashTable::Entry* cursor = m_users->GetFirst();
        for (CMyHashTable::Entry* e = cursor; e != nullptr;) {
            table->Set(e->Key(), e->value, kDigestSize);
            e = m_users->GetNext(cursor) ? cursor : nullptr;
        }
    }
    if (digest != nullptr)
        table->Set(name.CStr(), digest, kDigestSize);
    else
        table->Remove(name.CStr(), nullptr);
    const bool saved = WriteFile(*table);
    // The table holds the change even when the file could not be written.
    Install(table);
    return saved;
}

bool InternalUserStore::SetPassword(const char* user, const char* password) {
    if (password == nullptr || password[0] == '\0')
        return RemoveUser(user);
    if (!NameFitsFile(user))
        return false;
    u8 digest[kDigestSize];
    Sha1(password, strlen(password), digest);
    return Change(user, digest);
}

bool InternalUserStore::RemoveUser(const char* user) {
    if (user == nullptr)
        return false;
    return Change(user, nullptr);
}

bool InternalUserStore::SetPasswordIfMatches(const char* user, const char* password, const char* expected) {
    if (user == nullptr || password == nullptr || expected == nullptr || password[0] == '\0')
        return false;
    bool matches = strcmp(password, expected) == 0;
    if (!matches) {
        char encoded[(kBase64Limit + 2) / 3 * 4 + 1];
        const bool withMark = expected[0] == '=';
        const char* source = withMark ? password + 1 : password;
        size_t length = strlen(source);
        if (length > kBase64Limit)
            length = kBase64Limit;
        EncodeBase64(source, static_cast<u32>(length), encoded);
        matches = strcmp(withMark ? expected + 1 : expected, encoded) == 0;
    }
    if (!matches)
        return false;
    FString_G name;
    LowerName(user, name);
    u8 digest[kDigestSize];
    Sha1(password, strlen(password), digest);
    FMutexHold hold(m_lock);
    return m_memoryUsers->Set(name.CStr(), digest, kDigestSize) != nullptr;
}

void InternalUserStore::ListUsers(CMyStream* stream) {
    CMyStringListT names;
    ListUserNames(names);
    for (const CMyStringListT::Node* n = names.head; n != nullptr; n = n->next) {
        stream->Write(n->Text(), static_cast<u32>(strlen(n->Text())));
        stream->Write("\r\n", 2);
    }
}

void InternalUserStore::ListUserNames(CMyStringListT& list) {
    list.RemoveAll();
    FMutexHold hold(m_lock);
    CMyHashTable::Entry* cursor = m_users->GetFirst();
    for (CMyHashTable::Entry* e = cursor; e != nullptr;) {
        list.AddTail(e->Key());
        e = m_users->GetNext(cursor) ? cursor : nullptr;
    }
}
