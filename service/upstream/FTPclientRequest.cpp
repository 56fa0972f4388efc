// FTPclient: opening a request (ftp:// URLs of the web proxy, transfers of
// the FTP gateway), the directory commands and the response fields.

#include "service/upstream/FTPclient.h"

#include <strings.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "net/httpproto/HttpDate.h"

namespace {

constexpr u32 kMethodPut = 4;

void TrimBlanks(FString& text) {
    text.Trim(' ');
    text.Trim('\t');
    text.Trim(' ');
}

}  // namespace

void FTPclient::SendRequest(const GatewayRequestInfo& request, ProtoGW& gateway) {
    (void)gateway;
    OpenResource(request);
}

void FTPclient::OpenResource(const GatewayRequestInfo& request) {
    if (m_connection && m_connection->mode == kModeExplicit) m_connection->SetServerAddress(m_socket.GetPeer());
    m_resourceType = kResourceNone;
    m_entityState = kEntityUnread;
    m_fileEntry.Esize = 0;
    m_overrun = false;
    m_holdingLast = false;
    // A file's length (SIZE, or the opening reply, in type I) frames its
    // transfer on either road; a listing's does not.
    m_lengthFrames = request.method != kMethodPut && (!(request.headers.flags & FTPclient::kListingFlag) ||
                                                      IsRetrieveTemplate(request.headers.commandText));

    if (request.method == kMethodPut) {
        u16 result = Store(request.path);
        if (result == 200) {
            m_resourceType = kResourceStream;
        } else if (result == 550) {
            Fail("failed to initiate upload");
        }
        m_replyCode = 0;
        m_headers.Clear();
        m_status = 200;
        FormatHttpDate(static_cast<i64>(time(nullptr)), m_headers.date);
        m_entityDelimiter = EBD_NONE;  // an upload answers with no body
        return;
    }

    // In mode 2 the FTP gateway's client has one data connection for the
    // transfer it asked for: no listing may take it to look for the file.
    const bool gatewayTransfer = (request.headers.flags & FTPclient::kListingFlag) != 0 ||
                                 (InModeTwo() && !request.headers.commandText.IsEmpty());
    if (gatewayTransfer) {
        // The FTP gateway's transfers: the listing or file as raw bytes.
        m_contentLength = -1;
        m_bytesDone = 0;
        m_resourceType = kResourceListing;
        if (Retrieve(request.path, &request.headers.commandText) != 200) Fail("no such file or directory");
        m_resourceType = kResourceStream;
    } else {
        FString path;
        path.Assign(request.path.Data(), request.path.Length());
        // ";type=i" (a, d) after the path is the URL's transfer type, not
        // part of a name. Only a ";" as written begins it, as the URL rules
        // read it: an encoded one ("%3Btype=d") is part of the name.
        const u32 length = path.Length();
        if (length >= 7 && path.CompareNoCaseAt(";type=", 6, length - 7) == 0) path.CutRight(7);
        path.UrlDecode();
        path.Utf8ToLatin1();
        if (List(path) == 200) {
            m_resourceType = kResourceListing;
        } else {
            // Not a directory: a file, whose size and time the listing of its
            // directory gives.
            FString trimmed;
            trimmed.AssignFString(path);
            while (trimmed.Length() > 0 && trimmed.Data()[trimmed.Length() - 1] == '/') trimmed.CutRight(1);
            u32 slash = trimmed.IsEmpty() ? FString::kNotFound : trimmed.ReverseFindChar(trimmed.Length() - 1, '/');
            if (slash == FString::kNotFound) Fail("no such file or directory");
            FString directory, name;
            if (slash == 0) {
                directory.SetCStr("/");
            } else {
                directory.Assign(trimmed.Data(), slash);
            }
            name.Assign(trimmed.Data() + slash + 1, trimmed.Length() - slash - 1);
            FindListedFile(directory, name);
            m_bytesDone = 0;
            m_entityState = kEntityUnread;
            if (Retrieve(path, nullptr) != 200) Fail("no such file or directory");
            m_resourceType = kResourceStream;
        }
    }
    FillResponse();
}

void FTPclient::FindListedFile(const FString& directory, const FString& name) {
    m_fileEntry.Esize = 0;
    if (List(directory) == 200) {
        m_resourceType = kResourceListing;
        m_listingState = 2;  // only the entries are looked at
        FtpDirEntry entry;
        while (ReadEntity(&entry, sizeof entry) != 0) {
            // A link's listed size is that of the link, not of the file it
            // names: framing the transfer with it would cut every file
            // behind a link (or end it at the link's size).
            if (m_fileEntry.Esize == 0 && entry.type != kFtpLink && entry.Esize == 23 + name.Length() &&
                strncasecmp(entry.name, reinterpret_cast<const char*>(name.Data()), name.Length()) == 0) {
                m_fileEntry = entry;
            }
        }
        FinishRequest();
        m_resourceType = kResourceNone;
    }
    m_contentLength = m_fileEntry.Esize != 0 ? static_cast<i64>(m_fileEntry.size) : -1;
}

void FTPclient::FillResponse() {
    m_replyCode = 0;
    // ContentLengthFromReply lower-cases the reply text: read it first.
    i64 replyLength = -1;
    if (m_resourceType == kResourceStream && m_fileEntry.Esize == 0) replyLength = ContentLengthFromReply();
    m_headers.Clear();
    m_status = 200;
    m_statusMessage.SetCStr("OK");
    i64 now = static_cast<i64>(time(nullptr));
    FormatHttpDate(now, m_headers.date);
    m_entityDelimiter = EBD_CLOSE;
    if (m_resourceType == kResourceStream) {
        if (m_fileEntry.Esize != 0) {
            m_headers.otherLines.AppendCString("Last-Modified: ");
            FormatHttpDate(m_fileEntry.time, m_headers.otherLines);
            m_headers.otherLines.AppendCString("\r\n");
            m_contentLength = m_fileEntry.size;
        } else {
            m_contentLength = replyLength >= 0 ? replyLength : m_sizeAnswer;
        }
        if (m_contentLength >= 0) {
            m_headers.contentLength = static_cast<u64>(m_contentLength);
            m_entityDelimiter = EBD_LENGTH;
        }
        m_headers.contentType.SetCStr("application/octet-stream");
        ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
        const char* ttlText = snapshot ? snapshot->GetPathStringF(nullptr, "FTP_PROXY/cache_TTL_File") : nullptr;
        i64 ttl = ttlText && *ttlText ? strtoll(ttlText, nullptr, 10) : kDefaultCacheTtl;
        ConfigSnapshot::ReleaseRef(snapshot);
        m_headers.otherLines.AppendCString("Expires: ");
        FormatHttpDate(now + ttl, m_headers.otherLines);
        m_headers.otherLines.AppendCString("\r\n");
    } else if (m_resourceType == kResourceListing) {
        FString date;
        date.AssignFString(m_headers.date);
        m_headers.otherLines.AppendFormat("Last-Modified: %s\r\nExpires: %s\r\n", date.CStr(), date.CStr());
        m_headers.contentType.SetCStr(kListingContentType);
    }
}

i64 FTPclient::LengthInReplyText(FString& text) {
    text.MakeLower();
    u32 close = text.IsEmpty() ? FString::kNotFound : text.ReverseFindChar(text.Length() - 1, ')');
    u32 open = close == FString::kNotFound || close == 0 ? FString::kNotFound : text.ReverseFindChar(close - 1, '(');
    if (open == FString::kNotFound) return -1;
    FString inner;
    inner.Assign(text.Data() + open + 1, close - open - 1);
    TrimBlanks(inner);
    u32 bytes = inner.FindCStr("bytes");
    if (bytes != FString::kNotFound) {
        inner.CutRight(inner.Length() - bytes);
        TrimBlanks(inner);
    }
    // At most 18 digits: no overflow of the 64-bit length.
    if (inner.IsEmpty() || inner.Length() > 18) return -1;
    i64 value = 0;
    for (u32 i = 0; i < inner.Length(); ++i) {
        u8 c = inner.Data()[i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

i64 FTPclient::ContentLengthFromReply() {
    i64 length = LengthInReplyText(m_replyText);
    if (length >= 0) {
        m_log.Log("Parsed content-length is %lld", static_cast<long long>(length));
    } else {
        m_log.Log("Failed to parse content-length from FTP-response");
    }
    return length;
}

const FString& FTPclient::Pwd() {
    if (!m_cachedDirectory.IsEmpty()) return m_cachedDirectory;
    u16 code = SendCommandText("PWD");
    if (code == 257) {
        u32 first = m_replyText.FindChar(0, '"');
        u32 second = first == FString::kNotFound ? FString::kNotFound : m_replyText.FindChar(first + 1, '"');
        if (second == FString::kNotFound) Fail("no path found in 257-status-text");
        m_cachedDirectory.Assign(m_replyText.Data() + first + 1, second - first - 1);
        return m_cachedDirectory;
    }
    if (code == 421 || code == 500 || code == 501 || code == 502 || code == 530 || code == 550) {
        Fail("PWD-command failed");
    }
    Fail("invalid status-code on PWD");
}

u16 FTPclient::Cwd(const FString& path) {
    m_command.SetCStr("CWD ");
    m_command.Append(path.Data(), path.Length());
    u16 code = SendCommand();
    if (code == 250) m_cachedDirectory.Empty();
    return code;
}

u16 FTPclient::Cdup() {
    u16 code = SendCommandText("CDUP");
    if (code == 250) m_cachedDirectory.Empty();
    return code;
}

void FTPclient::RestoreDirectory(FString& path) {
    if (m_cachedDirectory.Length() == path.Length() && m_cachedDirectory.Compare(path.Data(), path.Length()) == 0) {
        return;
    }
    if (Cwd(path) != 250) return;
    const FString& now = Pwd();
    path.Assign(now.Data(), now.Length());
}

u16 FTPclient::SetBinaryType() {
    if (m_binaryType) return 200;
    const u16 code = SendCommandText("TYPE I");
    m_binaryType = code == 200;
    return code;
}

namespace {

// Relayed commands that change nothing on the server a later command of
// another session could notice.
bool LeavesNoState(const FString& command) {
    static const char* const kStateless[] = {"size", "mdtm", "noop", "syst", "feat", "help", "stat", "mlst",
                                             "mkd",  "xmkd", "rmd",  "xrmd", "dele", "pwd",  "xpwd", "allo"};
    for (const char* name : kStateless)
        if (command.Length() == strlen(name) && command.CompareNoCase(name, static_cast<u32>(strlen(name))) == 0)
            return true;
    return false;
}

}  // namespace

u16 FTPclient::Relay(const FString& command, const FString& argument) {
    if (command.CompareNoCase("type", 4) == 0 && command.Length() == 4) {
        // The client's own type: what the server is in is not known then.
        m_binaryType = false;
    } else {
        // A refusal of TYPE I leaves the command to the server's answer.
        SetBinaryType();
    }
    m_command.Assign(command.Data(), command.Length());
    if (!argument.IsEmpty()) {
        m_command.AppendChar(' ');
        m_command.Append(argument.Data(), argument.Length());
    }
    const u16 code = SendCommand();
    // What a relayed command did to the server's directory is not known
    // here ("XCWD", "SITE" forms): it is asked again before the next use.
    // One that may leave other state behind (a rename begun, a transfer
    // mode, options) keeps this connection from serving anyone else.
    m_cachedDirectory.Empty();
    if (!LeavesNoState(command)) m_doNotReuse = true;
    return code;
}
