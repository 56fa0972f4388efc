#pragma once
// One named scan setting of the SMTP relay and the mail proxies: what the
// virus filter, the attachment filter and the spam filter do with a mail.
// Loaded from a sub-tree of "smtp/scansettings" with the configuration load
// and read-only afterwards.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "smtp/rules/SpamRules.h"
#include "service/pages/FResponseFile.h"

class CCfgTree;

// Bad-file classes of the virus filter.
constexpr u32 kBadFileVirus = 1;
constexpr u32 kBadFileRecursionAbort = 2;
constexpr u32 kBadFileEncrypted = 4;
constexpr u32 kBadFileExecutable = 8;

// E-mail actions for bad files.
constexpr u32 kEmailActionDeleteItem = 0;
constexpr u32 kEmailActionDropEmail = 1;

// Spam actions.
constexpr u32 kSpamActionBlock = 0;
constexpr u32 kSpamActionRedirect = 1;
constexpr u32 kSpamActionMarkOnly = 2;

// The file-name patterns of an attachment list: at most 2047 characters of
// the value, split at ';' and ',' (double quotes group) into at most 1000
// patterns, blanks and tabs trimmed, empty ones dropped.
struct AttachmentPatternList {
    static constexpr u32 kTextSize = 2048;
    static constexpr u32 kMaxPatterns = 1000;
    char text[kTextSize] = {};
    u32 count = 0;
    char* patterns[kMaxPatterns] = {};

    void Load(const char* value);
};

// The default texts.
constexpr const char kDefaultVirusWarning[] = "ZORVEK Kestrane found a virus in your email";
constexpr const char kDefaultAttachmentWarning[] = "Attachment blocked by ZORVEK Kestrane";

class MailScanSettings {
public:
    MailScanSettings() = default;
    MailScanSettings(const MailScanSettings&) = delete;
    MailScanSettings& operator=(const MailScanSettings&) = delete;

    // Loads from section (null: the built-in default). False with the reason
    // in error when the warning template cannot be parsed.
    bool Load(const CCfgTree* section, FString& error);

    u32 attachmentFilter = 0;
    u32 virusFilter = 1;
    u32 emailAction = kEmailActionDeleteItem;
    u32 badFileClasses = 0;
    u32 insertWarning = 1;
    u32 warnSender = 0;
    FResponseFile warningTemplate;
    FString_G senderWarningText;
    FString_G virusMailbox;
    u32 virusQuarantine = 0;
    u32 attachmentQuarantine = 0;
    u32 spamQuarantine = 0;
    FString_G quarantinePath;
    FString_G quarantineUrl;
    u32 listPriority = 0;  // 0 white, 1 black
    AttachmentPatternList whiteList;
    AttachmentPatternList blackList;
    u32 attachmentWarning = 1;
    FString_G attachmentWarningText;
    FString_G attachmentMailbox;
    u32 spamFilter = 0;
    u32 alwaysCreateSpamHeaders = 0;
    const CCfgTree* antispam = nullptr;  // a sub-tree of the snapshot; not owned
    float possibleSpamLevel = 0;
    u32 possibleSpamAction = 0;
    FString_G possibleSpamRedirect;
    FString_G possibleSpamTag;
    float spamLevel = 0;
    u32 spamAction = 0;
    FString_G spamRedirect;
    FString_G spamTag;
    SpamRuleList spamRules;

private:
    void LoadVirusFilter(const CCfgTree* virus, FString& error, bool* ok);
    void LoadAttachmentFilter(const CCfgTree* attachment);
    void LoadSpamFilter(const CCfgTree* spam);
};

// The built-in warning block around text (Latin-1 umlauts of at most 16 KiB
// of it as HTML entities), carrying the variables %filename%, %signame%,
// %status%, %action% and, in a QUARANTINE_STORE comment block, %link%.
void BuildVirusWarningBlock(const char* text, FString& out);

// The template text that a "warningtext" value stands for: the content of
// the file it names inside configDirectory (a relative path without ".."
// whose file opens), else the built-in block around the value itself.
void WarningTemplateText(const char* value, const char* configDirectory, FString& out);
