#pragma once
// RemoteManager: one remote-manager session on an admitted connection. It
// greets the peer, reads request lines, looks each command up in the command
// table, checks the session's privilege bits against the row's mask and
// runs the row's handler, which fills the response (sent by the loop) and
// says whether the session goes on.
//
// Reads commands from peers on the network: untrusted input, lines of at
// most 8191 characters (a longer line is refused whole). What a peer may do
// follows from what it proved: a loopback peer is "local" only when the
// kernel names root or the service's user as the owner of its socket;
// WEBAPI only from this process (the web API's own client); LOGIN from a
// non-loopback peer only over TLS. A connection of this process itself is
// local only when its socket was registered as the service's own client
// (InternalChannel); otherwise it is any other peer of this host.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "remotemgr/RemoteManagerBase.h"
#include "remotemgr/SessionLimits.h"

class ConfigSnapshot;
struct LocalPeerOwner;

class RemoteManager : public RemoteManagerBase {
public:
    class Server;

    // Privilege bits. Every assignment but kPrivWrite and kPrivWriteRight
    // replaces the set.
    static constexpr u32 kPrivLocal = 0x01;     // loopback peer owned by root or the service's user, not this process
    static constexpr u32 kPrivCluster = 0x02;   // peer is a cluster member
    static constexpr u32 kPrivRemote = 0x04;    // any other peer
    static constexpr u32 kPrivGui = 0x08;       // GUIVERSION (compatible) or WEBAPI
    static constexpr u32 kPrivTmg = 0x10;       // TMGVERSION
    static constexpr u32 kPrivLoggedIn = 0x20;  // LOGIN
    static constexpr u32 kPrivWrite = 0x40;     // LOGIN with the write right and lock
    static constexpr u32 kPrivLoopback = 0x80;  // loopback peer of any other user
    // LOGIN of a user with the write right, whether or not it got the write
    // lock: what the rights allow beyond reading (unmasked secrets, the
    // support archive, directory checks).
    static constexpr u32 kPrivWriteRight = 0x100;

    static constexpr const char* kProtocolVersion = "1.9.0";
    // Input/output time-outs: an idle peer does not keep a worker for long.
    static constexpr u32 kTimeoutBeforeLoginMs = 20000;
    static constexpr u32 kTimeoutLoggedInMs = 60000;

    // A command handler: fills response, returns false to end the session
    // (the response is then not sent).
    using Handler = bool (*)(RemoteManager& session, tRequest& request, tResponse& response);

    // A table of commands and sub-commands. Rows are searched from the last
    // to the first, words compared without regard to case. Tables are built
    // before sessions run (static initialisation or start-up) and read-only
    // afterwards.
    class CommandTable {
    public:
        struct Row {
            const char* word;  // constant text
            u32 mask;          // 0: nothing required
            Handler handler;   // null for a sub-table row
            CommandTable* sub;
        };
        static constexpr u32 kMaxRows = 48;

        CommandTable() = default;
        ~CommandTable();
        CommandTable(const CommandTable&) = delete;
        CommandTable& operator=(const CommandTable&) = delete;

        // Adds a handler row; false when the table is full.
        bool Add(const char* word, u32 mask, Handler handler);
        // The sub-table of word: the existing one, or a new row with mask.
        // Null when the table is full.
        CommandTable* AddSubTable(const char* word, u32 mask);
        const Row* Find(const char* word) const;

    private:
        Row m_rows[kMaxRows] = {};
        u32 m_count = 0;
    };

    // The top-level table with the session commands; other command families
    // add their rows to it before the service serves sessions.
    static CommandTable& Commands();

    // Adopts socket (closed with the session); peer address in network byte
    // order, port in host order.
    RemoteManager(i32 socket, u32 peerAddress, u16 peerPort);
    // Releases the write lock when held, ends TLS, closes the connection.
    ~RemoteManager() override;

    // The session loop.
    void Run();
    // Dispatch of request on table (the words after the consumed ones).
    bool Dispatch(tRequest& request, tResponse& response) { return DispatchOn(Commands(), request, response); }
    // A sub-table row dispatches the next word on its table.
    bool DispatchOn(const CommandTable& table, tRequest& request, tResponse& response);

    // Privileges from the connection: local, loopback, cluster member or
    // remote.
    void SetPeerPrivileges();
    // The peer proved who it is: root's or the service's own process, a
    // cluster member, or a logged-in user.
    bool IsProven() const;
    // Takes the kernel's word on the loopback peer's socket, read when the
    // connection was accepted (ProveLocalPeer), instead of reading it again.
    void AdoptPeerProof(const LocalPeerOwner& owner);
    // The waiting place the listener took for this connection when it
    // admitted it (SessionLimits::EnterWaiting, bound to the session's
    // socket): the session holds it instead of taking one, and gives it
    // back when it proves itself or ends. place outlives the session.
    void AdoptWaitingPlace(SharePlace* place) { m_waitingPlace = place; }
    // The throttle key of a peer on this host that is not the service's
    // own user: its uid (found) or none.
    void SetLocalThrottleKey(bool found, u32 uid);
    // A peer of this very process becomes local once its socket is found
    // registered as the service's own client; nothing for other peers.
    void TrustInternalChannel();

    // "Remote-Manager[user@address]: ..." or "Remote-Manager[address]: ...".
    void Log(u32 type, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // --- Data blocks towards the peer ---
    bool SendText(CMyStream* source);
    bool SendValues(const CMyStringListT& values);
    bool SendTree(CMyStream* source);
    bool SendTreeList(const CMyStringListT& lines);
    bool SendBinary(CMyStream* source, const char* name);
    bool ReceiveText(CMyStream* target);
    bool ReceiveTree(CMyStream* target);
    // After a data block, which the peer may hold back as long as it likes:
    // whether the session, its account checked against the configuration
    // in force now, still has one of the privileges in mask. Otherwise the
    // answer says why (530) and the caller drops what it received.
    bool StillPermitted(u32 mask, tResponse& response);

    // --- Session commands ---
    static bool cmd_GUIVERSION(RemoteManager& s, tRequest& request, tResponse& response);
    static bool cmd_TMGVERSION(RemoteManager& s, tRequest& request, tResponse& response);
    static bool cmd_WEBAPI(RemoteManager& s, tRequest& request, tResponse& response);
    static bool cmd_STARTTLS(RemoteManager& s, tRequest& request, tResponse& response);
    static bool cmd_LOGIN(RemoteManager& s, tRequest& request, tResponse& response);
    static bool cmd_QUIT(RemoteManager& s, tRequest& request, tResponse& response);
    static bool cmd_NOOP(RemoteManager& s, tRequest& request, tResponse& response);
    static bool cmd_READ_CONFIG(RemoteManager& s, tRequest& request, tResponse& response);

    u32 GetPrivileges() const { return m_privileges; }
    void SetPrivileges(u32 privileges) { m_privileges = privileges; }
    i32 GetVersionNumber() const { return m_version; }
    const char* GetClientAddress() const { return m_clientAddress; }
    bool HoldsWriteLock() const { return m_holdsWriteLock; }
    // The peer connected over loopback (whoever owns its socket).
    bool IsLoopbackPeer() const { return (m_peerAddress & 0xFF) == 127; }

    // The first word of the request, or null; removes it.
    static bool TakeWord(tRequest& request, FString_G& word);

    static constexpr const char* kSyntaxError = "Syntax error in parameters or arguments";
    static constexpr const char* kNoPrivileges = "Syntax error in parameters or arguments; Insufficient privileges";
    static constexpr const char* kLineTooLong = "Syntax error in parameters or arguments; Line too long";

private:
    // The kernel's word on the loopback peer's socket: its owner and
    // whether it is this process.
    void ProveLoopbackPeer();
    void SetClientAddress(u32 address);
    bool Authenticate(ConfigSnapshot* snapshot, const char* user, const char* password, CMyStringListT& groups);
    void ReleaseWriteLock();
    // A logged-in session's account as the configuration in force has it
    // now: removed, its password changed (the store's or the section's),
    // its rights or allowed addresses narrowed. Any of these ends the
    // login (write lock, account place and rights given up; false), so
    // that no right outlives the configuration that granted it.
    bool AccountStillStands();
    // Takes the session's place among the sessions of its kind
    // (SessionLimits); when there is none, answers 421 and returns false.
    bool EnterLimits();
    // A waiting session that proved itself (its login) becomes proven and
    // gives its waiting place back: before its answer is sent, so that the
    // peer's next connection never finds its own finished login still
    // holding a place.
    void PromoteIfProven();
    // Before each read: PromoteIfProven; a session that did not prove
    // itself must log in before its deadline (false when it has passed).
    // Sets the read time-out accordingly.
    bool KeepWithinLimits();
    void LeaveLimits();
    // One more logged-in session of user's account (the previous login's
    // given up); false when the account has no room.
    bool HoldAccount(const char* user);
    void ReleaseAccount();

    u32 m_peerAddress;  // network byte order
    u16 m_peerPort;
    i32 m_version = -1;
    u32 m_privileges = 0;
    bool m_holdsWriteLock = false;
    bool m_proofDone = false;
    bool m_provenLocal = false;
    bool m_ownProcess = false;  // the peer's socket is one of this process
    u64 m_peerInode = 0;        // that socket's inode (InternalChannel)
    // Whose share of the waiting places the session takes: the peer's
    // address, or the user of this host its socket proved.
    u8 m_shareKey[FairShares::kKeySize] = {};
    SharePlace m_ownWaitingPlace;
    SharePlace* m_waitingPlace = &m_ownWaitingPlace;
    char m_clientAddress[16];
    // The failed-login throttle's key of a peer on this host that proved
    // nothing ("this host uid 65534", "this host unproven"); "" otherwise.
    char m_unprovenKey[40] = {};
    SessionLimits::Kind m_limitKind = SessionLimits::kNone;
    u64 m_loginDeadline = 0;  // GetTickCount64
    FString_G m_account;      // the account whose place the session holds
    // The login's section name (user or group), whether it granted write,
    // and what its password check relied on; empty without a login.
    FString_G m_loginSection;
    // The directory groups of an LDAP login, in the order the login tried
    // their sections; a user's own section added later comes before them.
    CMyStringListT m_loginGroups;
    bool m_loginWrite = false;
    FString_G m_passwordMark;
    // Why the last login ended before its session did (AccountStillStands).
    FString_G m_loginEnded;
};
