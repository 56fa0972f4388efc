// libFuzzer target for the FTP proxy's text work on outside lines. The first
// byte picks what the lines are:
//  - even: command lines of an FTP client, as the proxy reads them. The
//    split keeps the line's bytes (a lower-cased command without blanks, the
//    argument without leading blanks); the log line holds no control byte and
//    no PASS argument; a listing template ends with one blank and the "%s"
//    for the path and leaves no option in the argument; a transfer path is the working
//    directory joined with the argument, an absolute one never with "/../";
//    a PORT argument that parses formats back to the same address and port.
//  - odd: an FTP server's reply lines, as the proxy relays them to its
//    client: the parsed text, formatted as the proxy's reply, parses back to
//    the same code and text; the transfer length and the PASV address the
//    upstream client reads from a reply write and read back the same.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/strings/FString.h"
#include "service/upstream/FTPclient.h"
#include "service/upstream/FTPhelper.h"
#include "service/upstream/FtpReplyParser.h"
#include "webproxy/FTPgwText.h"

namespace {

bool SameText(const FString& a, const FString& b) {
    return a.Length() == b.Length() && (a.Length() == 0 || memcmp(a.Data(), b.Data(), a.Length()) == 0);
}

bool EndsWith(const FString& text, const char* end) {
    const u32 length = static_cast<u32>(strlen(end));
    if (length == 0) return true;
    return text.Length() >= length && memcmp(text.Data() + text.Length() - length, end, length) == 0;
}

void CheckSplit(const char* line, const FString& command, const FString& argument) {
    const char* blank = strchr(line, ' ');
    const u32 commandLength = blank != nullptr ? static_cast<u32>(blank - line) : static_cast<u32>(strlen(line));
    if (command.Length() != commandLength) abort();
    for (u32 i = 0; i < commandLength; ++i) {
        const u8 c = command.Data()[i];
        const u8 original = static_cast<u8>(line[i]);
        if (c == ' ' || (c >= 'A' && c <= 'Z')) abort();
        if (c != original && c != original + ('a' - 'A')) abort();
    }
    if (argument.Length() != 0 && argument.Data()[0] == ' ') abort();
    if (blank == nullptr ? argument.Length() != 0 : !EndsWith(argument, blank + strspn(blank, " "))) abort();
}

void CheckLogLine(const char* line, const FString& command) {
    FString_G safe;
    FTPgwLogSafeLine(line, safe);
    for (u32 i = 0; i < safe.Length(); ++i)
        if (safe.Data()[i] < 0x20 || safe.Data()[i] == 0x7F) abort();
    // PASS: the command as sent, and at most the mask after it.
    if (command.Equals("pass")) {
        if (safe.Length() != (strlen(line) > 4 ? 9u : 4u)) abort();
        if (strlen(line) > 4 && !EndsWith(safe, " ****")) abort();
    }
}

void CheckListing(const FString& command, const FString& argument) {
    FString_G rest, commandTemplate;
    rest.AssignFString(argument);
    FTPgwListingTemplate(command, rest, commandTemplate);
    // The upstream client puts the path at the template's last "%s": it
    // must be the template's end, after one blank.
    if (!EndsWith(commandTemplate, " %s")) abort();
    if (commandTemplate.Length() > 3 && commandTemplate.Data()[commandTemplate.Length() - 4] == ' ') abort();
    if (rest.Length() != 0 && (rest.Data()[0] == '-' || rest.Data()[0] == ' ')) abort();
    if (!EndsWith(argument, reinterpret_cast<const char*>(FString_G(rest).CStr()))) abort();
}

void CheckPath(const char* directory, const FString& argument) {
    FString_G workingDirectory, path;
    workingDirectory.AssignCStr(directory);
    const bool built = FTPgwBuildPath(workingDirectory, argument, path);
    const bool absolute = argument.Length() != 0 && argument.Data()[0] == '/';
    if (absolute) {
        const bool climbs = argument.Find(0, "/../", 4) != FString::kNotFound;
        if (built == climbs) abort();
        if (built && !SameText(path, argument)) abort();
        return;
    }
    if (!built) abort();
    if (path.Length() < workingDirectory.Length() + argument.Length()) abort();
    if (workingDirectory.Length() != 0 &&
        memcmp(path.Data(), workingDirectory.Data(), workingDirectory.Length()) != 0)
        abort();
    if (argument.Length() != 0 && !EndsWith(path, reinterpret_cast<const char*>(FString_G(argument).CStr()))) abort();
}

void CheckPort(const FString& argument) {
    u32 ipv4 = 0;
    u16 port = 0;
    if (!FtpParseHostPort(reinterpret_cast<const char*>(argument.Data()), argument.Length(), &ipv4, &port)) return;
    if (ipv4 == 0 || port == 0) abort();
    FString_G formatted;
    FtpFormatHostPort(ipv4, port, formatted);
    if (formatted.Length() < 2 || formatted.Data()[0] != '(' || !EndsWith(formatted, ")")) abort();
    u32 again = 0;
    u16 againPort = 0;
    if (!FtpParseHostPort(reinterpret_cast<const char*>(formatted.Data()) + 1, formatted.Length() - 2, &again,
                          &againPort) ||
        again != ipv4 || againPort != port)
        abort();
}

void CommandLine(const char* line) {
    FString_G command, argument;
    FTPgwSplitCommand(line, command, argument);
    CheckSplit(line, command, argument);
    CheckLogLine(line, command);
    if (command.Equals("list") || command.Equals("nlst")) CheckListing(command, argument);
    if (command.Equals("retr") || command.Equals("stor") || command.Equals("list") || command.Equals("nlst")) {
        CheckPath("", argument);
        CheckPath("/pub/", argument);
        CheckPath("/pub", argument);
    }
    if (command.Equals("port")) CheckPort(argument);
}

// The text of a relayed reply, formatted as the proxy's reply and parsed
// again, must come back the same. Texts the formatting cannot carry are
// left out: a zero byte (the reply is a C string), a CR before a line's LF
// (taken for the line end) and texts at the parser's cap.
void CheckRelay(u16 code, const FString& text) {
    if (text.Length() == 0 || text.Length() >= FtpReplyParser::kMaxText) return;
    if (memchr(text.Data(), 0, text.Length()) != nullptr) return;
    for (u32 i = 1; i < text.Length(); ++i)
        if (text.Data()[i] == '\n' && text.Data()[i - 1] == '\r') return;
    FString_G lines;
    FTPgwFormatReply(code, reinterpret_cast<const char*>(FString_G(text).CStr()), lines);
    FtpReplyParser parser;
    FString_G again;
    parser.Start(again);
    const char* pos = reinterpret_cast<const char*>(lines.CStr());
    const char* end = pos + lines.Length();
    FtpReplyParser::Result result = FtpReplyParser::kMore;
    while (pos < end) {
        if (result != FtpReplyParser::kMore) abort();
        const char* crlf = strstr(pos, "\r\n");
        if (crlf == nullptr) abort();
        result = parser.Feed(pos, static_cast<u32>(crlf - pos), again);
        pos = crlf + 2;
    }
    if (result != FtpReplyParser::kDone || parser.GetCode() != code || !SameText(again, text)) abort();
}

// The numbers the upstream client reads from replies: the transfer length
// of "(<n> bytes)" prints and reads back the same; the address of a PASV
// reply's parentheses formats and parses back the same.
void CheckReplyNumbers(u16 code, const FString& text) {
    FString_G lower;
    lower.AssignFString(text);
    const i64 length = FTPclient::LengthInReplyText(lower);
    if (length < -1 || length >= 1000000000000000000ll) abort();
    if (length >= 0) {
        FString_G again;
        again.Format("Opening BINARY mode data connection for f (%lld bytes)", static_cast<long long>(length));
        if (FTPclient::LengthInReplyText(again) != length) abort();
    }
    if (code != 227) return;
    const u32 open = text.FindChar(0, '(');
    const u32 close = open == FString::kNotFound ? FString::kNotFound : text.FindChar(open + 1, ')');
    if (close == FString::kNotFound) return;
    FString_G address;
    address.Assign(text.Data() + open + 1, close - open - 1);
    CheckPort(address);
}

void ReplyLines(char* text, size_t size) {
    FtpReplyParser parser;
    FString_G reply;
    parser.Start(reply);
    char* end = text + size;
    while (text < end) {
        char* lf = static_cast<char*>(memchr(text, '\n', static_cast<size_t>(end - text)));
        char* lineEnd = lf != nullptr ? lf : end;
        u32 length = static_cast<u32>(lineEnd - text);
        if (length > 0 && text[length - 1] == '\r') --length;  // as the line reader drops it
        const FtpReplyParser::Result result = parser.Feed(text, length, reply);
        if (result == FtpReplyParser::kDone) {
            CheckRelay(parser.GetCode(), reply);
            CheckReplyNumbers(parser.GetCode(), reply);
        }
        if (result != FtpReplyParser::kMore) parser.Start(reply);
        text = lineEnd + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536) return 0;
    const bool replies = (data[0] & 1) != 0;
    char* text = static_cast<char*>(malloc(size));
    memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    if (replies) {
        ReplyLines(text, size - 1);
    } else {
        // The line reader ends a line at its LF (a CR before it dropped);
        // the proxy reads up to the first zero byte.
        for (char* line = text; line < text + size - 1;) {
            char* lf = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(text + size - 1 - line)));
            char* next = lf != nullptr ? lf + 1 : text + size - 1;
            if (lf != nullptr) {
                *lf = '\0';
                if (lf > line && lf[-1] == '\r') lf[-1] = '\0';
            }
            CommandLine(line);
            line = next;
        }
    }
    free(text);
    return 0;
}
