// WRITE TEMPLATE and READ TEMPLATES: the message templates that ship in
// image/messages and the administrator's copies in conf/messages (same
// file names). Template names come from the peer: only plain file names
// are taken, so no name reaches outside those directories.

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "codecs/digest/CMsgDigest.h"
#include "core/winport/FileFind.h"
#include "core/winport/TempNames.h"
#include "remotemgr/commands/CommandHelpers.h"
#include "remotemgr/commands/ConfigCommands.h"
#include "remotemgr/commands/ConfigFileReplace.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

constexpr const char* kDefaultDirectory = "image/messages/";
constexpr const char* kCustomDirectory = "conf/messages/";

// The MD5 of the text's lines without their line ends, and their summed
// length: two texts that differ only in line ends compare equal. Each line
// is followed by one LF in the digest, so that joining or splitting lines
// is a change.
struct TextPrint {
    char md5[CMsgDigest::kMaxHexSize] = {};
    u64 length = 0;
    bool operator==(const TextPrint& other) const { return length == other.length && strcmp(md5, other.md5) == 0; }
};

bool PrintOf(const char* path, TextPrint& print) {
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (!file.OpenSequentialRead(path)) return false;
    CMsgDigest digest;
    digest.Init(CMsgDigest::kMd5);
    char line[8192];
    for (;;) {
        i32 n = file.ReadLine(line, true, false, sizeof line);
        if (n == CMyStream::kLineNone) break;
        // A long line comes in pieces: the same bytes in the same order.
        const bool piece = n == CMyStream::kLineTooLong;
        const u64 length = piece ? sizeof line - 1 : static_cast<u64>(n);
        digest.Update(line, length);
        if (!piece) digest.Update("\n", 1);
        print.length += length;
    }
    digest.Final();
    digest.ToHex(print.md5);
    return true;
}

// Moves from to to, copying across file systems.
bool MoveFile(const char* from, const char* to) {
    if (rename(from, to) == 0) return true;
    if (errno != EXDEV || !CopyFileOver(from, to)) return false;
    unlink(from);
    return true;
}

}  // namespace

bool ConfigCommands::WriteTemplate(RemoteManager& s, RemoteManager::tRequest& request,
                                   RemoteManager::tResponse& response) {
    FString_G name;
    if (!RemoteManager::TakeWord(request, name) || !IsPlainFileName(name.CStr())) {
        response.Set(501, RemoteManager::kSyntaxError);
        return true;
    }
    FString_G defaultPath;
    defaultPath.Format("%s%s", kDefaultDirectory, name.CStr());
    {
        CMyStreamHandle probe(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
        if (!probe.OpenSequentialRead(defaultPath.CStr())) {
            response.AddWord(name.CStr());
            response.Set(531, "is unknown");
            return true;
        }
    }
    FString_G temp;
    MakeTempFileName(temp);
    const int fd = CreateTempFile(temp.CStr());
    if (fd < 0) {
        response.Set(530, "Could not save custom file");
        return true;
    }
    {
        CMyStreamHandle file(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), 0);
        bool ok = s.ReceiveText(&file);
        ok = file.Close() && ok;
        if (!ok) {
            unlink(temp.CStr());
            return false;
        }
    }
    // The write right of now, not of the command line (see WRITE CONFIG).
    if (!s.StillPermitted(RemoteManager::kPrivWrite, response)) {
        unlink(temp.CStr());
        return true;
    }
    TextPrint received;
    TextPrint shipped;
    const bool same = PrintOf(temp.CStr(), received) && PrintOf(defaultPath.CStr(), shipped) && received == shipped;

    FString_G customPath;
    customPath.Format("%s%s", kCustomDirectory, name.CStr());
    const bool removed = unlink(customPath.CStr()) == 0;
    if (same) {
        unlink(temp.CStr());
        if (removed)
            response.Set(230, "Data matches default, custom file removed");
        else
            response.Set(231, "Data matches default, ignored");
        return true;
    }
    if (CreateDirectoryTree(kCustomDirectory) && MoveFile(temp.CStr(), customPath.CStr())) {
        response.Set(232, "Custom file saved");
    } else {
        unlink(temp.CStr());
        response.Set(530, "Could not save custom file");
    }
    return true;
}

namespace {

// Header line and block of one template file; true when it was skipped
// (does not open) or went out, false when a write failed.
bool SendTemplateFile(RemoteManager& s, const char* kind, const char* directory, const char* name) {
    FString_G path;
    path.Format("%s%s", directory, name);
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (!file.OpenSequentialRead(path.CStr())) return true;
    FString_G header;
    header.Format("%s \"%s\"\r\n", kind, name);
    CMyStream& connection = s.GetConnection();
    return connection.Write(header.CStr(), header.Length()) == header.Length() &&
           RemoteManagerBase::WriteDotBlock(&file, &connection, s.LineBuffer());
}

}  // namespace

bool ConfigCommands::ReadTemplates(RemoteManager& s, RemoteManager::tRequest&, RemoteManager::tResponse& response) {
    RemoteManager::tResponse announce;
    announce.Set(334, "Transmitting message-templates");
    if (!announce.Send(&s.GetConnection(), s.LineBuffer())) return false;
    FString_G pattern;
    pattern.Format("%s*", kDefaultDirectory);
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern.CStr(), &entry);
    bool ok = true;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
            // A name with a double quote could not be read back from the
            // header line.
            if (strchr(entry.cFileName, '"') != nullptr) continue;
            ok = SendTemplateFile(s, "DEFAULT", kDefaultDirectory, entry.cFileName) &&
                 SendTemplateFile(s, "CUSTOM", kCustomDirectory, entry.cFileName);
        } while (ok && FindNextFileA(find, &entry));
        FindClose(find);
    }
    if (!ok) return false;
    response.Set(230, "Transfer complete");
    return true;
}
