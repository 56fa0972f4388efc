/*
 * Turns an FTP client's command line into the pieces the proxy acts on, and decides which commands
 * and addresses pass. A line is first split into a lower-cased command and its argument; the later
 * functions count on that lower case, since they compare names with lower-case literals. For a
 * listing, the options have to leave the argument before a path is built from the rest, or "-la"
 * would become part of the path. The functions share no changing state: results go into the
 * caller's strings, and a path builder that returns false leaves path as it was.
 */
#include "webproxy/FTPgwText.h"

#include <string.h>

#include "core/strings/AsciiCase.h"
#include "net/httpproto/LogSafeText.h"
#include "net/socket/AddressScope.h"

// Only a blank ends the command, so a tab stays inside it, where FTPgwRelayRefused finds it. "RETR
// a b" gives "retr" and "a b": blanks within the argument are kept.
void FTPgwSplitCommand(const char* line, FString& command, FString& argument) {
    const char* blank = strchr(line, ' ');
    const u32 commandLength = blank != nullptr ? static_cast<u32>(blank - line) : static_cast<u32>(strlen(line));
    command.Assign(line, commandLength);
    for (u32 i = 0; i < command.Length(); ++i) command.Data()[i] = AsciiToLower(command.Data()[i]);
    argument.Empty();
    if (blank == nullptr) return;
    const char* rest = blank;
    while (*rest == ' ') ++rest;
    argument.Assign(rest, static_cast<u32>(strlen(rest)));
}

void FTPgwFormatReply(u32 code, const char* text, FString& out) {
    out.Empty();
    const char* pos = text;
    while (*pos != '\0') {
        const char* lf = strchr(pos, '\n');
        const char* end = lf != nullptr ? lf : pos + strlen(pos);
        u32 length = static_cast<u32>(end - pos);
        if (lf != nullptr && length != 0 && pos[length - 1] == '\r') --length;
        // An LF that ends the text opens no further line: with code 230, "a\r\nb\n" becomes
        // "230-a" and "230 b". Without this test the reply would end on a "-" line and the client
        // would wait for more.
        const bool last = lf == nullptr || lf[1] == '\0';
        out.AppendFormat("%03u%c", code, last ? ' ' : '-');
        out.Append(pos, length);
        out.Append("\r\n", 2);
        if (lf == nullptr) break;
        pos = lf + 1;
    }
}

void FTPgwListingTemplate(const FString& command, FString& argument, FString& commandTemplate) {
    FString_G options;
    // Servers end an option at a tab as at a blank: "-l<TAB>private" is
    // the option "-l" and the name "private".
    auto blank = [](u8 c) { return c == ' ' || c == '\t'; };
    // Each pass removes at least the '-', so the loop ends. "-l<TAB>-R  pub" leaves "pub" in
    // argument and "-l -R " in options, whose last blank is cut below.
    while (argument.Length() != 0 && argument.Data()[0] == '-') {
        u32 end = 0;
        while (end < argument.Length() && !blank(argument.Data()[end])) ++end;
        options.Append(argument.Data(), end);
        options.AppendChar(' ');
        argument.CutLeft(end);
        u32 blanks = 0;
        while (blanks < argument.Length() && blank(argument.Data()[blanks])) ++blanks;
        argument.CutLeft(blanks);
    }
    while (options.Length() != 0 && options.Data()[options.Length() - 1] == ' ') options.CutRight(1);
    if (options.Length() == 0 && command.Length() == 4 && memcmp(command.Data(), "list", 4) == 0) {
        commandTemplate.AssignCStr("LIST %s");
        return;
    }
    // One blank between the words: servers read a second blank as part of
    // the path ("nlst  /" names " /").
    commandTemplate.AssignFString(command);
    if (options.Length() != 0) {
        commandTemplate.AppendChar(' ');
        commandTemplate.Append(options.Data(), options.Length());
    }
    commandTemplate.Append(" %s", 3);
}

bool FTPgwBuildPath(const FString& workingDirectory, const FString& argument, FString& path) {
    if (argument.Length() != 0 && argument.Data()[0] == '/') {
        if (argument.Find(0, "/../", 4) != FString::kNotFound) return false;
        path.AssignFString(argument);
        return true;
    }
    // argument is read after path is overwritten, so the two must be different strings. "/pub" and
    // "a" give "/pub/a", "/" and "a" give "/a"; an empty argument gives the working directory
    // unchanged.
    path.AssignFString(workingDirectory);
    if (argument.Length() != 0) {
        if (path.Length() == 0 || path.Data()[path.Length() - 1] != '/') path.AppendChar('/');
        path.Append(argument.Data(), argument.Length());
    }
    return true;
}

bool FTPgwHomeReading(const FString& home, const FString& argument, FString& path) {
    const u8* a = argument.Data();
    const u32 n = argument.Length();
    if (n == 0 || a[0] != '~' || (n > 1 && a[1] != '/')) return false;
    path.AssignFString(home);
    if (path.Length() == 0 || path.Data()[path.Length() - 1] != '/') path.AppendChar('/');
    // Skips "~/": with home "/home/u", "~/docs" becomes "/home/u/docs", while "~" and "~/" both
    // become "/home/u/". "~bob" was turned down above.
    if (n > 2) path.Append(a + 2, n - 2);
    return true;
}

void FTPgwLogSafeLine(const char* line, FString& out) {
    out.Empty();
    FString_G command, argument;
    FTPgwSplitCommand(line, command, argument);
    const u32 lineLength = static_cast<u32>(strlen(line));
    if (command.Length() == 4 && memcmp(command.CStr(), "pass", 4) == 0) {
        // The command keeps the client's own spelling, and the fixed mask does not show how long
        // the password is.
        AppendLogSafeText(out, line, 4);
        if (lineLength > 4) out.AppendCString(" ****");
        return;
    }
    if (command.Length() == 4 && memcmp(command.CStr(), "user", 4) == 0) {
        // "user:password@host": the password is what stands between the
        // first ':' and the last '@' of the argument.
        const char* arg = line + (lineLength - argument.Length());
        const char* at = strrchr(arg, '@');
        // The last '@' ends the password because a password may hold one itself: "bob:p@ss@host"
        // keeps "bob:" and "@host". The search for ':' stops there, so "bob@host:21" has nothing
        // to mask and is logged whole.
        const char* colon = at != nullptr ? static_cast<const char*>(memchr(arg, ':', at - arg)) : nullptr;
        if (colon != nullptr) {
            AppendLogSafeText(out, line, static_cast<u32>(colon + 1 - line));
            out.AppendCString(kMaskedUserInfo);
            AppendLogSafeCStr(out, at);
            return;
        }
    }
    AppendLogSafeText(out, line, lineLength);
}

namespace {

bool IsInternalIPv4(u32 a) {
    return (a >> 24) == 127 ||               // loopback
           (a >> 24) == 10 ||                // private
           (a >> 20) == (0xAC10u >> 4) ||    // 172.16.0.0/12
           (a >> 16) == 0xC0A8u ||           // 192.168.0.0/16
           (a >> 16) == 0xA9FEu ||           // 169.254.0.0/16 link-local
           (a >> 22) == (0x6440u >> 6) ||    // 100.64.0.0/10 shared address space
           (a >> 24) == 0;                   // "this network", unspecified
}

}  // namespace

bool FTPgwIsInternalAddress(const FSockAddr& address) {
    // The gateway's own addresses, public ones too, lead to its own ports.
    if (IsGatewayLocalAddress(address)) return true;
    if (address.IsIPv4()) return IsInternalIPv4(address.GetIPv4());
    // An address of neither family cannot be judged by the ranges below, so it counts as internal.
    if (!address.IsIPv6()) return true;
    const u8* b = address.GetV6()->sin6_addr.s6_addr;
    static const u8 kZero[16] = {};
    if (memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    if ((b[0] & 0xFE) == 0xFC) return true;                                      // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                      // fe80::/10
    if (memcmp(b, kZero, 10) == 0 && b[10] == 0xFF && b[11] == 0xFF) {           // ::ffff:a.b.c.d
        const u32 v4 = (static_cast<u32>(b[12]) << 24) | (static_cast<u32>(b[13]) << 16) |
                       (static_cast<u32>(b[14]) << 8) | b[15];
        return IsInternalIPv4(v4);
    }
    return false;
}

bool FTPgwPortAllowed(const FSockAddr& client, u32 ipv4, u16 port) {
    // A client whose address is not IPv4 is refused whatever it asks for. Port 1023 is refused,
    // 1024 passes.
    return client.IsIPv4() && client.GetIPv4() == ipv4 && port >= 1024;
}

bool FTPgwRelayRefused(const FString& command) {
    // A command name is letters and digits: servers that split a line at
    // tabs too would read "size\tname" as a command on a name the proxy
    // never saw as one.
    for (u32 i = 0; i < command.Length(); ++i) {
        const u8 c = command.Data()[i];
        // Upper-case letters fail here too, so the command must come from FTPgwSplitCommand or be
        // lower-cased first.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return true;
    }
    static const char* const kRefused[] = {"user", "pass", "acct", "rein", "eprt", "epsv",
                                           "lprt", "lpsv", "appe", "stou", "mlsd"};
    for (const char* name : kRefused)
        if (command.Equals(name)) return true;
    return false;
}
