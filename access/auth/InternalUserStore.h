#pragma once
// The internal user store: user names with salted digests of their
// passwords (PasswordDigest), kept in the file "vxpasswd" of the
// configuration directory, which the remote manager's logins share. One
// line per user: the name, ":", the digest text, CR LF. The old digest form
// (40 hex digits of an unsalted SHA-1) is still read; a user whose entry
// has it gets the salted form at the next successful check.
//
// The table is rebuilt from the file on every Load, so a user removed from
// the file is refused at once. Changes re-read the file, apply the change
// and write the whole file through "vxpasswd-new", fsync and rename (mode
// 0600); changes and loads are serialised, so concurrent changes all land.
//
// Users admitted by a configured password (SetPasswordIfMatches) are never
// written to the file: they are kept in memory until the next Load.

#include "core/containers/CMyHashTable.h"
#include "core/strings/FString.h"
#include "core/sync/FMutex.h"

class CMyStream;
class CMyStringListT;

class InternalUserStore {
public:
    // Results of Check.
    static constexpr u32 kAccepted = 0;
    static constexpr u32 kUnknownUser = 1;
    static constexpr u32 kWrongPassword = 2;

    InternalUserStore();
    ~InternalUserStore();
    InternalUserStore(const InternalUserStore&) = delete;
    InternalUserStore& operator=(const InternalUserStore&) = delete;

    // The directory of "vxpasswd" with a trailing "/" ("conf/" until set).
    void SetDirectory(const char* directory);
    const char* GetDirectory() const { return m_directory; }

    // Rebuilds the table from the file. When the file cannot be opened the
    // table keeps what it has. Malformed lines are reported to the global
    // log (ALERT) and skipped. Drops the users held only in memory.
    void Load();

    // kAccepted when password gives the user's digest (the name compared
    // without regard to case; digests compared in constant time),
    // kUnknownUser, or kWrongPassword. An accepted user of the file whose
    // entry has the old form gets the salted form in the file.
    u32 Check(const char* user, const char* password);

    // Stores a new salted digest of password for the user and saves the
    // file; an empty password removes the user. False when the file could
    // not be saved: then nothing changed, in the file or in force.
    bool SetPassword(const char* user, const char* password);
    // Removes the user (absent is fine) and saves the file; as SetPassword.
    bool RemoveUser(const char* user);
    // For a user the store does not know, against the password text that
    // the configuration holds for it (expected), which is either the clear
    // password or its stored form; only the clear password given is ever
    // compared, never the stored form itself:
    //   - expected starting with "=": "=" and the Base64 form of the
    //     password without its first character;
    //   - expected that is the canonical Base64 form of a printable text
    //     (IsStoredPasswordForm): the Base64 form of the password;
    //   - otherwise: the password itself, byte for byte.
    // The Base64 forms cover at most 765 bytes of the password. The user is
    // then admitted with that password in memory only (see above).
    bool SetPasswordIfMatches(const char* user, const char* password, const char* expected);
    // True when text is the canonical Base64 form of a printable text (no
    // control characters; bytes above 127 as UTF-8).
    static bool IsStoredPasswordForm(const char* text);

    // The digest text the file holds for user (empty when the file has
    // none): what tells whether a password was changed since a login.
    void FileDigest(const char* user, FString& digest);
    // Changes with every change of the users in force (a load, a new
    // password, a removal): while it stands, FileDigest answers as before.
    u64 Generation();
    // Every user name followed by CR LF.
    void ListUsers(CMyStream* stream);
    // Replaces the list's content by the user names.
    void ListUserNames(CMyStringListT& list);

private:
    // Reads the file into table; false when it cannot be opened.
    bool ReadFile(CMyHashTable& table);
    // An empty table of 1024 buckets; throws FX_NoMem.
    static CMyHashTable* NewTable();
    // Writes table to the file through "vxpasswd-new"; under m_fileLock.
    bool WriteFile(const CMyHashTable& table);
    // Re-reads the file, applies the change (digest null: remove), saves,
    // and only when saved puts it in force. With previous set, only when the
    // file's entry is still that text.
    bool Change(const char* user, const char* digest, const char* previous = nullptr);
    // Replaces the file table by table (taken over; null keeps it) and
    // drops the memory users; under m_fileLock.
    void Install(CMyHashTable* table);

    FMutex m_lock;      // the tables
    FMutex m_fileLock;  // loads and changes, taken before m_lock
    CMyHashTable* m_users;        // name (lower case) -> digest text
    CMyHashTable* m_memoryUsers;  // the same, never saved
    u64 m_generation = 0;         // under m_lock
    char m_directory[1024];
};
