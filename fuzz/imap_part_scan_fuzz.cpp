// libFuzzer target for the IMAP proxy's scan of one fetched body part (the
// part's content comes from the server, untrusted): the part is held behind
// reading header lines, parsed as a mail of that one part, and the
// attachment rules (virus scan off, *.exe and *.com blocked) act on it; a
// part the scan changed is written again in its own transfer encoding.
// Byte 0 picks the header: bits 0-2 the transfer encoding, bits 3-4 the
// type (a named attachment, a multipart, a text, no type at all); the rest
// is the content.
//
// Checks: the bytes that go to the client lie inside the buffer; an
// unchanged part goes out byte for byte; a part whose header names a
// blocked file never goes out as it came; a part written in base64 is lines
// of at most 76 characters of the base64 alphabet; and what goes out of any
// other part, behind the same header and scanned again, is left as it is
// (nothing the rules take out is left in it).

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "config/ConfigSnapshot.h"
#include "mailproxy/imap/ImapPartScan.h"
#include "smtp/settings/SmtpSettings.h"
#include "smtp/spool/SpoolHeader.h"
#include "streams/stream/CMyStreamBuf.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

const MailScanSettings* Setup() {
    static const MailScanSettings* settings = [] {
        char pattern[] = "/tmp/vx_imap_part_scan_XXXXXX";
        const char* directory = mkdtemp(pattern);
        if (directory == nullptr) abort();
        const std::string tmp = std::string(directory) + "/";
        const char text[] =
            "<smtp>\n<scansettings>\n<default>\n<virusfilter>\nenable no\n</virusfilter>\n"
            "<attachmentfilter>\nenable yes\nlistblack *.exe;*.com\n</attachmentfilter>\n</default>\n"
            "</scansettings>\n<routes>\n</routes>\n</smtp>\n";
        ConfigSnapshot* snapshot = new ConfigSnapshot();
        CMyStreamBuf stream(4096, CMyStreamBuf::kUnlimited, 0, 0, 0);
        stream.Write(text, sizeof text - 1);
        stream.Seek(0, 0);
        if (!snapshot->LoadFromStream(&stream)) abort();
        snapshot->dirs.tmp.SetCStr(tmp.c_str());
        snapshot->dirs.tmpMail.SetCStr((tmp + "mail/").c_str());
        snapshot->dirs.tmpScan.SetCStr((tmp + "scan/").c_str());
        snapshot->dirs.quarantine.SetCStr((tmp + "quarantine/").c_str());
        snapshot->hostName.SetCStr("gw.test");
        SmtpSettings* smtp = new SmtpSettings();
        FString_G error;
        if (!smtp->Load(snapshot, error)) abort();
        snapshot->smtpSettings = smtp;
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        const MailScanSettings* found = smtp->FindScanSettings("default");
        if (found == nullptr) abort();
        return found;
    }();
    return settings;
}

std::string Header(u8 pick) {
    static const char* const kEncodings[] = {"base64", "quoted-printable", "7bit",  "8bit",
                                             "x-uuencode", "binary",       "x-yenc", nullptr};
    std::string header = "MIME-Version: 1.0\r\n";
    switch ((pick >> 3) & 3) {
        case 0:
            header += "Content-Type: application/octet-stream; name=\"a.exe\"\r\n"
                      "Content-Disposition: attachment; filename=\"a.exe\"\r\n";
            break;
        case 1: header += "Content-Type: multipart/mixed; boundary=\"b\"\r\n"; break;
        case 2: header += "Content-Type: text/plain; charset=us-ascii\r\n"; break;
        default: header += "Content-Type: message/rfc822\r\n"; break;  // a part without a type
    }
    const char* encoding = kEncodings[pick & 7];
    if (encoding != nullptr) header += std::string("Content-Transfer-Encoding: ") + encoding + "\r\n";
    return header + "\r\n";
}

// Scans header + content; *sent receives what goes to the client. False
// when the scan did not run.
bool Scan(const MailScanSettings* settings, const std::string& header, const std::string& content, bool* changed,
          std::string* sent) {
    CMyStreamBuf buffer(65536, CMyStreamBuf::kUnlimited, 0, 0, 0);
    const std::string whole = header + content;
    if (buffer.Write(whole.data(), static_cast<u32>(whole.size())) != whole.size() || buffer.Flush() < 0) abort();
    SpoolHeader envelope;
    CSmtpScannerCore::Params params;
    params.settings = settings;
    params.envelope = &envelope;
    params.input = &buffer;
    params.output = &buffer;
    params.cannotDrop = true;
    u64 offset = 0;
    u64 size = 0;
    bool scanned;
    {
        CSmtpScannerCore core(params);
        scanned = ImapScanPart(core, buffer, header.size(), &offset, &size);
    }
    if (!scanned) return false;
    const u64 total = buffer.GetSize();
    if (offset > total || size > total - offset) abort();
    *changed = offset != header.size() || size != content.size();
    sent->resize(size);
    if (size != 0 && (buffer.Seek(offset, 0) != offset ||
                      buffer.Read(sent->data(), static_cast<u32>(size)) != static_cast<u32>(size)))
        abort();
    if (!*changed && *sent != content) abort();
    return true;
}

void CheckBase64(const std::string& text) {
    size_t lineLength = 0;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            lineLength = 0;
            i++;
            continue;
        }
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/' || c == '=';
        if (!alphabet || ++lineLength > 76) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    const MailScanSettings* settings = Setup();
    const std::string header = Header(data[0]);
    const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool changed = false;
    std::string sent;
    if (!Scan(settings, header, content, &changed, &sent)) return 0;
    const bool namedAttachment = ((data[0] >> 3) & 3) == 0;
    // The header names a blocked file: whatever the content, it goes.
    if (namedAttachment && !content.empty() && !changed) abort();
    if (!changed) return 0;
    if ((data[0] & 7) == 0 && ((data[0] >> 3) & 3) != 1) CheckBase64(sent);
    // Scanned again behind a header that names a blocked file, the
    // replacement is taken out again; other parts must come back as sent.
    if (namedAttachment) return 0;
    bool again = false;
    std::string resent;
    if (Scan(settings, header, sent, &again, &resent) && again) abort();
    return 0;
}
