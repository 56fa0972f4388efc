#include "access/auth/InternalUserStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "access/auth/PasswordDigest.h"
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

void LowerName(const char* name, FString& out) {
    out.SetCStr(name != nullptr ? name : "");
    out.MakeLower();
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

// Sets name to the digest text (with its terminating zero).
bool SetDigest(CMyHashTable& table, const char* name, const char* digest) {
    return table.Set(name, digest, static_cast<i32>(strlen(digest) + 1)) != nullptr;
}

const char* DigestOf(const CMyHashTable::Entry* entry) {
    return entry != nullptr && entry->valueSize > 0 ? static_cast<const char*>(entry->value) : nullptr;
}

// Compares every byte of the shorter length and the lengths, whatever the
// first difference.
bool SameText(const char* a, const char* b) {
    const size_t na = strlen(a);
    const size_t nb = strlen(b);
    u8 difference = na == nb ? 0 : 1;
    for (size_t i = 0; i < na && i < nb; ++i) difference |= static_cast<u8>(a[i] ^ b[i]);
    return difference == 0;
}

// Valid UTF-8 without control characters.
bool IsPrintableText(const u8* text, u32 length) {
    for (u32 i = 0; i < length;) {
        const u8 c = text[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        const u32 more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        if (more == 0 || c < 0xC2 || i + more >= length) return false;
        for (u32 k = 1; k <= more; ++k)
            if ((text[i + k] & 0xC0) != 0x80) return false;
        i += more + 1;
    }
    return true;
}

// The Base64 form of at most kBase64Limit bytes of text.
void EncodeLimited(const char* text, char* encoded) {
    size_t length = strlen(text);
    if (length > kBase64Limit) length = kBase64Limit;
    EncodeBase64(text, static_cast<u32>(length), encoded);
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
        const bool split = SplitLine(line, name, digestText) >= 2;
        const PasswordDigest::Kind kind = split ? PasswordDigest::KindOf(digestText.CStr()) : PasswordDigest::kInvalid;
        if (!split)
            problem = "Need at least 2 elements in line";
        else if (kind == PasswordDigest::kInvalid)
            problem = "Invalid digest-size";
        if (problem != nullptr) {
            g_zvlogGlobal.Print(LOGT_ALERT, "Internal-Authentication: vxpasswd:%u: %s", number, problem);
            continue;
        }
        if (kind == PasswordDigest::kTooCostly) {
            // Each check of such an entry would cost seconds of CPU time.
            g_zvlogGlobal.Print(LOGT_ALERT, "Internal-Authentication: vxpasswd:%u: Iteration count above %u", number,
                                PasswordDigest::MaxStoredIterations());
            continue;
        }
        if (kind == PasswordDigest::kSha1)
            digestText.MakeLower();
        name.MakeLower();
        SetDigest(table, name.CStr(), digestText.CStr());
    }
    fclose(file);
    return true;
}

void InternalUserStore::Install(CMyHashTable* table) {
    CMyHashTable* oldUsers = table != nullptr ? m_users : nullptr;
    CMyHashTable* oldMemory = m_memoryUsers;
    CMyHashTable* memory = NewTable();
    {
        FMutexHold hold(m_lock);
        if (table != nullptr) m_users = table;
        m_memoryUsers = memory;
        ++m_generation;
    }
    delete oldUsers;
    delete oldMemory;
}

void InternalUserStore::Load() {
    FMutexHold hold(m_fileLock);
    CMyHashTable* table = NewTable();
    if (!ReadFile(*table)) {
        delete table;
        table = nullptr;
    }
    // Without a file the users it gave stay, but a password admitted from
    // the configuration was checked against the one this load replaces: it
    // goes all the same, or a changed one would still log in until a
    // restart.
    Install(table);
}

u32 InternalUserStore::Check(const char* user, const char* password) {
    FString_G name;
    LowerName(user, name);
    const char* pw = password != nullptr ? password : "";
    // The digest is copied out: the slow comparison runs without the lock.
    FString_G stored;
    bool fromFile = true;
    {
        FMutexHold hold(m_lock);
        const char* digest = DigestOf(m_users->Find(name.CStr()));
        if (digest == nullptr) {
            digest = DigestOf(m_memoryUsers->Find(name.CStr()));
            fromFile = false;
        }
        if (digest == nullptr)
            return kUnknownUser;
        stored.SetCStr(digest);
    }
    if (!PasswordDigest::Matches(pw, stored.CStr()))
        return kWrongPassword;
    if (fromFile && PasswordDigest::KindOf(stored.CStr()) == PasswordDigest::kSha1) {
        // The old unsalted form is replaced now that the password is known;
        // only when the entry is still the one checked, so that a password
        // set meanwhile stays.
        FString_G upgraded;
        if (PasswordDigest::Make(pw, upgraded))
            Change(name.CStr(), upgraded.CStr(), stored.CStr());
    }
    return kAccepted;
}

bool InternalUserStore::WriteFile(const CMyHashTable& table) {
    char path[1100], newPath[1100];
    snprintf(path, sizeof path, "%s%s", m_directory, kFileName);
    snprintf(newPath, sizeof newPath, "%s%s", m_directory, kNewFileName);
    // The reason goes to the log: the remote manager's answer to the
    // password tool only says that the store was not updated.
    const auto refused = [&](const char* step, const char* file) {
        g_zvlogGlobal.Print(LOGT_WARN, "Internal-Authentication: the password store '%s' was not updated: %s '%s': %s",
                            path, step, file, strerror(errno));
        return false;
    };
    const int fd = open(newPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return refused("cannot create", newPath);
    // The file holds password digests: readable by the service only.
    bool ok = fchmod(fd, 0600) == 0;
    FString_G text;
    CMyHashTable::Entry* cursor = table.GetFirst();
    for (CMyHashTable::Entry* e = cursor; ok && e != nullptr;) {
        const char* quote = strchr(e->Key(), ':') != nullptr ? "\"" : "";
        text.AppendFormat("%s%s%s:%s\r\n", quote, e->Key(), quote, DigestOf(e));
        e = table.GetNext(cursor) ? cursor : nullptr;
    }
    ok = ok && WriteAll(fd, text.Data(), text.Length());
    // On disk before the rename: a crash leaves the old file or the new one.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        refused("cannot write", newPath);
        unlink(newPath);
        return false;
    }
    if (rename(newPath, path) != 0) {
        refused("cannot rename to it", newPath);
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

bool InternalUserStore::Change(const char* user, const char* digest, const char* previous) {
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
            table->Set(e->Key(), e->value, e->valueSize);
            e = m_users->GetNext(cursor) ? cursor : nullptr;
        }
    }
    if (previous != nullptr) {
        const char* current = DigestOf(table->Find(name.CStr()));
        if (current == nullptr || strcmp(current, previous) != 0) {
            delete table;
            return false;
        }
    }
    if (digest != nullptr)
        SetDigest(*table, name.CStr(), digest);
    else
        table->Remove(name.CStr(), nullptr);
    // The file and the users in force change together or not at all: a
    // change the file did not take would be gone at the next start, while
    // the caller was told it failed.
    if (!WriteFile(*table)) {
        delete table;
        return false;
    }
    Install(table);
    return true;
}

bool InternalUserStore::SetPassword(const char* user, const char* password) {
    if (password == nullptr || password[0] == '\0')
        return RemoveUser(user);
    if (!NameFitsFile(user))
        return false;
    FString_G digest;
    if (!PasswordDigest::Make(password, digest))
        return false;
    return Change(user, digest.CStr());
}

bool InternalUserStore::RemoveUser(const char* user) {
    if (user == nullptr)
        return false;
    return Change(user, nullptr);
}

bool InternalUserStore::IsStoredPasswordForm(const char* text) {
    const size_t length = strlen(text);
    if (length == 0 || length % 4 != 0 || length > (kBase64Limit + 2) / 3 * 4)
        return false;
    u8 decoded[kBase64Limit];
    const u32 count = DecodeBase64(text, decoded, sizeof decoded);
    char again[(kBase64Limit + 2) / 3 * 4 + 1];
    EncodeBase64(decoded, count, again);
    return strcmp(again, text) == 0 && IsPrintableText(decoded, count);
}

bool InternalUserStore::SetPasswordIfMatches(const char* user, const char* password, const char* expected) {
    if (user == nullptr || password == nullptr || expected == nullptr || password[0] == '\0')
        return false;
    char encoded[(kBase64Limit + 2) / 3 * 4 + 1];
    bool matches;
    if (expected[0] == '=') {
        EncodeLimited(password + 1, encoded);
        matches = SameText(expected + 1, encoded);
    } else if (IsStoredPasswordForm(expected)) {
        // The stored form: the text itself is no password.
        EncodeLimited(password, encoded);
        matches = SameText(expected, encoded);
    } else {
        matches = SameText(password, expected);
    }
    if (!matches)
        return false;
    FString_G name;
    LowerName(user, name);
    FString_G digest;
    if (!PasswordDigest::Make(password, digest))
        return false;
    FMutexHold hold(m_lock);
    return SetDigest(*m_memoryUsers, name.CStr(), digest.CStr());
}

void InternalUserStore::ListUsers(CMyStream* stream) {
    CMyStringListT names;
    ListUserNames(names);
    for (const CMyStringListT::Node* n = names.head; n != nullptr; n = n->next) {
        stream->Write(n->Text(), static_cast<u32>(strlen(n->Text())));
        stream->Write("\r\n", 2);
    }
}

u64 InternalUserStore::Generation() {
    FMutexHold hold(m_lock);
    return m_generation;
}

void InternalUserStore::FileDigest(const char* user, FString& digest) {
    FString_G name;
    LowerName(user, name);
    FMutexHold hold(m_lock);
    const char* stored = DigestOf(m_users->Find(name.CStr()));
    digest.AssignCStr(stored != nullptr ? stored : "");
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
