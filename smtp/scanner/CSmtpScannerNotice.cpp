// The virus notice of the scanning core: the infected body, in a ZIP
// archive encrypted with a password made for this notice, mailed to the
// virus mailbox of the scan setting with the finding and the envelope.

#include <cstring>
#include <memory>

#include "config/ConfigSnapshot.h"
#include "core//text/Base64.h"
#include "core/text/MailDate.h"
#include "core/winport/ThreadClock.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "smtp/postmaster/CPostmasterMail.h"
#include "smtp/settings/MailScanSettings.h"
#include "smtp/spool/SpoolHeader.h"
#include "streams/log/CZvLogFile.h"
#include "streams/stream/CMyStream.h"
#include "unpack/frame/CArchiveHandle.h"

namespace {

// The Base64 text (8 characters) of the first 6 bytes of the current time
// as a file time (100 ns units since 1601, little-endian).
void MakeArchivePassword(char out[9]) {
    // Six bytes split evenly into Base64 groups of three, so the text has no padding: 8 characters
    // plus the terminator fill out[9] exactly.
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const u64 ticks = (static_cast<u64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    u8 bytes[6];
    // The low byte goes first, so the fastest-changing bits of the clock lead the text and the top
    // 16 bits are left out.
    for (int i = 0; i < 6; i++) bytes[i] = static_cast<u8>(ticks >> (8 * i));
    EncodeBase64(bytes, sizeof bytes, out);
}

}  // namespace

// Works in two stages: the archive is built completely first, and the notice is begun only when
// that succeeded, so no notice goes out without its attachment. An empty mailbox setting turns the
// whole step off. The finding is read from m_job.result, which must still belong to this body when
// the method is called.
void CSmtpScannerCore::ScanCallBack(CMyStream* body, const char* name) {
    const char* mailbox = SnapshotText(m_settings->virusMailbox);
    if (*mailbox == 0) return;
    Log(LOGT_DBG, "ScanCallBack: send virus e-mail to %s", mailbox);

    char password[9];
    MakeArchivePassword(password);
    std::unique_ptr<CMyStream> archive(mail.CreatePartStream());
    // A stream that could not be created takes the same error path as a failed ZIP step, with -1
    // as its code in the log.
    i32 code = archive == nullptr ? -1 : 0;
    if (code == 0) {
        CArchiveHandle zip;
        code = zip.CreateZip(archive.get(), L"virus.zip", nullptr, 1);
        if (code == 0) code = zip.AddStream(body, L"infected.bin", password, nullptr, false);
        // The ZIP directory is written at the end of an archive, so it has to be closed before the
        // stream is read for the attachment.
        zip.Close();
    }
    if (code != 0) {
        Log(LOGT_WARN, "can't create archive for quarantine - email(%d)", code);
        return;
    }

    const ScanResult& finding = m_job.result;
    const u64 size = body->GetSize();
    char date[64];
    CPostmasterMail notice;
    notice.AddRecipients(mailbox, 1);
    if (!notice.Begin("virus found", 0, false)) return;
    notice.PrintBody("virusname  : \"%s\"\r\n", m_job.result.name.CStr());
    notice.PrintBody("sigid      : %u\r\n", finding.signatureId);
    notice.PrintBody("scanmodule : \"ZvQ7\"\r\n\r\n");
    notice.PrintBody("date       : %s\r\n", FormatRfc822Date(date, nullptr, FALSE));
    notice.PrintBody("filename   : \"%s\"\r\n", name != nullptr ? name : "");
    notice.PrintBody("filesize   : %llu\r\n\r\n", static_cast<unsigned long long>(size));
    notice.PrintBody("From       : %s\r\n", mail.GetHeader("From", ""));
    notice.PrintBody("To         : %s\r\n", mail.GetHeader("To", ""));
    notice.PrintBody("Subject    : %s\r\n", mail.GetHeader("Subject", ""));
    notice.PrintBody("Date       : %s\r\n", mail.GetHeader("Date", ""));
    notice.PrintBody("Message-ID : %s\r\n\r\n", mail.GetHeader("Message-ID", ""));
    notice.PrintBody("password to encrypt zip : %s\r\n\r\n", password);
    notice.PrintBody("protocol info\r\n");
    // The first octet sits in the top byte: 0xC0A80105 prints as 192.168.1.5. Without an envelope
    // the address prints as 0.0.0.0.
    const u32 ip = m_envelope != nullptr ? m_envelope->senderIp : 0;
    notice.PrintBody("  sender    : %u.%u.%u.%u\r\n", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    notice.PrintBody("  mail from : %s\r\n", m_envelope != nullptr ? m_envelope->mailFrom.CStr() : "");
    if (m_envelope != nullptr)
        for (const CMyStringListT::Node* r = m_envelope->recipients.head; r != nullptr; r = r->next)
            notice.PrintBody("  rcpt to   : <%s>\r\n", r->Text());
    // Writing the archive left the stream position behind its data; the attachment has to be read
    // from the start.
    archive->Seek(0, 0);
    notice.AttachStreamCopy("virus.zip", archive.get(), "application/zip");
    notice.Send();
}
