/*
 * Composes a mail of the service itself in a numbered .mess file and hands that file to the send
 * queue. The object is its own output stream: Begin creates the file and writes the header block
 * at once, while body text and attachments collect in a MIME tree in memory until Send writes them
 * behind it. Recipients must therefore be added before Begin, and body and attachments between
 * Begin and Send. The file belongs to the object until the queue has accepted it.
 */
#include "smtp/postmaster/CPostmasterMail.h"

#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "codecs/mime/CMimeMail.h"
#include "config/ConfigSnapshot.h"
#include "core/winport/TempNames.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"
#include "smtp/postmaster/QueueMailForSending.h"
#include "smtp/settings/SmtpSettings.h"
#include "smtp/spool/MailHeaderBlock.h"
#include "streams/store/CInfoStore.h"
#include "streams/store/SystemVariables.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

// The counter of the "XXXXXXXX.mess" names, shared by every mail.
volatile i32 g_messFileCounter = 0;

// The RFC 822 date of t in UTC with English names, whatever the locale.
void FormatUtcDate(time_t t, char* out, size_t size) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm tm;
    gmtime_r(&t, &tm);
    // For t = 0, tm_wday is 4 and tm_year is 70, which gives "Thu, 01 Jan 1970 00:00:00 GMT".
    snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Copies at most kPostmasterCopyMax bytes of source from its start into a
// new memory stream; null when the heap fails.
CMyStream* CopyStream(CMyStream* source) {
    CMyStreamBuf* copy = new CMyStreamBuf(32768, CMyStreamBuf::kUnlimited, 0, 0, 0);
    source->Seek(0, 0);
    char* block = new char[65536];
    u64 total = 0;
    while (total < kPostmasterCopyMax) {
        const u64 left = kPostmasterCopyMax - total;
        const u32 want = left < 65536 ? static_cast<u32>(left) : 65536;
        const u32 n = source->Read(block, want);
        // A failed read (0xFFFFFFFF) ends the copy just as the end of the stream does, and what
        // was copied so far is kept.
        if (n == 0 || n == 0xFFFFFFFFu) break;
        if (copy->Write(block, n) != n) break;
        total += n;
    }
    delete[] block;
    copy->Seek(0, 0);
    return copy;
}

}  // namespace

CPostmasterMail::CPostmasterMail() : CMyStreamHandle(INVALID_HANDLE_VALUE, 0) {
    Alerts_GetSystemAdminAddress(m_from);
    m_from.CStr();
}

CPostmasterMail::~CPostmasterMail() {
    delete m_mail;
    m_mail = nullptr;
    Close();
    // A mail that was never sent leaves nothing behind.
    if (m_path.Length() > 0) unlink(m_path.CStr());
}

const char* CPostmasterMail::SnapshotPath() const {
    return m_path.Length() > 0 ? SnapshotText(m_path) : "";
}

// Takes one address, stripped of blanks and angle brackets at both ends: " <a@b> " becomes "a@b".
// Returns 1 when it was added and 0 when it is null, empty, has a line break or is already listed
// in any letter case. With toHeader 0 the address receives the mail without being named in the To
// line, and adding it again does not change that.
int CPostmasterMail::AddRecipients(const char* address, int toHeader) {
    if (address == nullptr) return 0;
    const char* start = address;
    const char* end = address + strlen(address);
    auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '<' || c == '>'; };
    while (start < end && trimmed(*start)) ++start;
    while (end > start && trimmed(end[-1])) --end;
    const size_t length = static_cast<size_t>(end - start);
    // A line break would add lines of its own to the header block.
    if (length == 0 || memchr(start, '\r', length) != nullptr || memchr(start, '\n', length) != nullptr) return 0;
    // The lengths are compared too because strncasecmp alone would take a longer address with the
    // same start for a duplicate.
    for (const CMyStringListT::Node* node = m_recipients.head; node != nullptr; node = node->next)
        if (strlen(node->Text()) == length && strncasecmp(node->Text(), start, length) == 0) return 0;
    m_recipients.AddTail(start, length);
    if (toHeader) m_to.AddTail(start, length);
    return 1;
}

bool CPostmasterMail::Begin(const char* subject, u32 options, bool html) {
    FString_G directory;
    Alerts_GetTmpPath(directory);
    char path[260] = {};
    HANDLE handle = CreateNumberedFile(&g_messFileCounter, directory.CStr(), "mess", path);
    if (handle == INVALID_HANDLE_VALUE) {
        g_zvlogMail.Print(LOGT_ALERT, "postmaster mail: CREATE %s*.mess FAILED", directory.CStr());
        return false;
    }
    Attach(handle, 0);
    // From here until Send empties it, m_path makes the destructor delete the file, also after one
    // of the throws below.
    m_path.AssignCStr(path);
    m_path.CStr();
    snprintf(m_messageId, sizeof m_messageId, "%08x", g_infoStore.MessageIds().Next());
    WriteHeader(subject, options);

    m_mail = new CMimeMail;
    CMimePartFile* part = m_mail->CreateTextPart(nullptr);
    if (part == nullptr) throw FX_NoMem();
    if (html) part->SetHeaderParam("Content-Type", nullptr, "text/html");
    // Borrowed from the part and valid only while m_mail lives, which is why Send clears both.
    m_body = part->body;
    if (!m_mail->AddPart(part, false)) {
        delete part;
        throw FX_NoMem();
    }
    return true;
}

// Writes the recipients known at this moment; one added after Begin gets into neither the header
// block nor the To line.
void CPostmasterMail::WriteHeader(const char* subject, u32 options) {
    MailHeaderBlock block;
    block.Add(kHeaderFromHostName, kPostmasterHostName);
    block.Add(kHeaderFromHostIp, "127.0.0.2");
    block.Add(kHeaderSmtpServer, "");
    // The null sender: under SMTP's rules a mail with it must not cause a bounce when it cannot be
    // delivered.
    block.Add(kHeaderMailFrom, "<>");
    for (const CMyStringListT::Node* node = m_recipients.head; node != nullptr; node = node->next) {
        // "<a@b> x" is written as "a@b".
        const char* text = node->Text();
        FString_G recipient;
        if (text[0] == '<') {
            const char* close = strchr(text + 1, '>');
            recipient.Assign(text + 1, static_cast<u32>(close != nullptr ? close - text - 1 : strlen(text + 1)));
        } else {
            recipient.AssignCStr(text);
        }
        block.Add(kHeaderRcptTo, recipient.CStr());
    }
    block.Add(kHeaderMessageId, m_messageId);
    block.End();

    // Refers to the block's own text, so the mail headers are appended right behind the block and
    // both go out in one Write.
    FString_G& text = block.Text();
    if (m_from.Length() > 0) text.AppendFormat("From: %s\r\n", m_from.CStr());
    if (m_to.head != nullptr) {
        text.AppendFormat("To: %s", m_to.head->Text());
        for (const CMyStringListT::Node* node = m_to.head->next; node != nullptr; node = node->next)
            text.AppendFormat(";\r\n\t%s", node->Text());
        text.Append("\r\n", 2);
    }
    // The subject is one header line, whatever the caller passes.
    FString_G oneLine;
    oneLine.AssignCStr(subject != nullptr ? subject : "");
    oneLine.ReplaceChar('\r', ' ');
    oneLine.ReplaceChar('\n', ' ');
    text.AppendFormat("Subject: %s\r\n", oneLine.CStr());
    char date[64];
    FormatUtcDate(time(nullptr), date, sizeof date);
    text.AppendFormat("Date: %s\r\n", date);
    const char* host = GetSystemHostName();
    // Declared outside the if because host may point into it until the Message-ID is written; the
    // name is copied before the snapshot is released.
    FString_G snapshotHost;
    if (host[0] == '\0') {
        ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
        if (snapshot != nullptr) snapshotHost.AssignCStr(SnapshotText(snapshot->hostName));
        ConfigSnapshot::ReleaseRef(snapshot);
        host = snapshotHost.Length() > 0 ? snapshotHost.CStr() : "localhost";
    }
    text.AppendFormat("Message-ID: <%s@%s>\r\n", m_messageId, host);
    text.AppendCString("MIME-Version: 1.0\r\n");
    if ((options & kPostmasterNoAutoSubmitted) == 0) text.AppendCString("Auto-Submitted: auto-generated\r\n");
    // No blank line closes the headers here; the output of m_mail->Write in Send follows directly.
    Write(text.Data(), text.Length());
}

void CPostmasterMail::PrintBody(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PrintBodyV(format, args);
    va_end(args);
}

void CPostmasterMail::PrintBodyV(const char* format, va_list args) {
    // Before Begin and after Send there is no body, and the text is dropped.
    if (m_body == nullptr) return;
    FString_G text;
    text.AppendFormatV(format, args);
    m_body->Write(text.Data(), text.Length());
}

bool CPostmasterMail::AddAttachment(const char* fileName, CMyStream* stream, bool ownsStream,
                                    const char* contentType) {
    // With ownsStream set, the stream is no longer the caller's after the call, even when it
    // returns false.
    if (m_mail == nullptr || stream == nullptr) {
        if (ownsStream) delete stream;
        return false;
    }
    CMimePartFile* part = new CMimePartFile;
    if (!InitAttachmentPart(part, nullptr, stream, fileName, contentType)) {
        delete part;
        if (ownsStream) delete stream;
        return false;
    }
    // The stream goes over to the part here, so the failure branch below deletes only the part. A
    // stream that is not owned has to stay valid until Send has written the mail.
    part->ownsBody = ownsStream;
    if (!m_mail->AddPart(part, false)) {
        delete part;
        return false;
    }
    return true;
}

bool CPostmasterMail::AttachStream(const char* fileName, CMyStream* stream, const char* contentType) {
    return AddAttachment(fileName, stream, true, contentType);
}

// The caller keeps its stream and may free it at once; the mail holds at most kPostmasterCopyMax
// bytes of it.
bool CPostmasterMail::AttachStreamCopy(const char* fileName, CMyStream* stream, const char* contentType) {
    if (m_mail == nullptr || stream == nullptr) return false;
    return AddAttachment(fileName, CopyStream(stream), true, contentType);
}

bool CPostmasterMail::AttachFile(const char* fileName, const char* path, const char* contentType) {
    if (m_mail == nullptr) return false;
    CMyStreamHandle* file = new CMyStreamHandle(INVALID_HANDLE_VALUE, 0);
    if (!file->OpenSequentialRead(path)) {
        delete file;
        return false;
    }
    return AddAttachment(fileName, file, true, contentType);
}

bool CPostmasterMail::AttachMessage(CMyStream* stream) {
    if (m_mail == nullptr || stream == nullptr) return false;
    // Built without AddAttachment: the part gets no file name and has the type message/rfc822,
    // which marks its body as a complete mail.
    CMimePartFile* part = new CMimePartFile;
    part->headerTable = NewHeaderTable();
    part->body = CopyStream(stream);
    if (part->headerTable == nullptr || !part->SetHeaderParam("Content-Type", nullptr, "message/rfc822") ||
        !m_mail->AddPart(part, false)) {
        delete part;
        return false;
    }
    return true;
}

bool CPostmasterMail::HasRoute(const char* address) {
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    const SmtpSettings* settings = GetSmtpSettings(snapshot);
    // Reduced to a bool while the snapshot is still held, so no pointer to the route outlives the
    // reference.
    const bool routed = settings != nullptr && settings->FindSystemMailRoute(kPostmasterHostIp, address) != nullptr;
    ConfigSnapshot::ReleaseRef(snapshot);
    return routed;
}

bool CPostmasterMail::Send() {
    if (m_handle == INVALID_HANDLE_VALUE || m_mail == nullptr) return false;
    const bool written = m_mail->Write(this);
    // Freed whatever the outcome, so a second Send without a new Begin returns false.
    delete m_mail;
    m_mail = nullptr;
    m_body = nullptr;
    // The data must be flushed and the handle closed before the queue gets the path. On failure
    // m_path stays set and the destructor deletes the file.
    if (!written || FlushWriteBuffer() < 0 || !Close()) return false;
    if (!QueueMailForSending(m_path.CStr())) return false;
    // The file belongs to the send queue now.
    m_path.Empty();
    return true;
}
