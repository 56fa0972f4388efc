/*
 * Turns one scan-setting section of the configuration tree into the fields of MailScanSettings.
 * Load runs the virus, attachment and spam loaders in that order, and small helpers translate
 * configuration words, texts and numbers and put in the defaults. Only the virus loader can make
 * Load fail, when the warning template does not parse, and that does not stop the other two. A
 * filter whose sub-tree is missing keeps its built-in state: virus filter on, attachment and spam
 * filter off. The antispam pointer leads into the tree itself, so the tree has to outlive the
 * settings.
 */
#include "smtp/settings/MailScanSettings.h"

#include <cstdlib>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/containers/CStringTokens.h"
#include "core/text/HtmlEscape.h"
#include "service/config/FConfigManager.h"
#include "service/log/FZvLogD.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

// Longest part of a warning text that goes into the built-in block.
constexpr u32 kWarningTextMax = 16384;

// The words are listed as off, on, off, on, so the lowest bit of the index is the answer: "yes" is
// index 3 and 3 & 1 is 1, "no" is index 2 and gives 0. A negative index stands for no choice and
// gives def.
u32 OnOff(const CCfgTree* tree, const char* name, u32 def) {
    const int choice = tree->GetChoice(name, -1, "0", "1", "no", "yes", nullptr);
    return choice < 0 ? def : static_cast<u32>(choice & 1);
}

// With two words listed the index is already the value. "0" and "1" are not among them, unlike in
// OnOff.
u32 NoYes(const CCfgTree* tree, const char* name, u32 def) {
    const int choice = tree->GetChoice(name, -1, "no", "yes", nullptr);
    return choice < 0 ? def : static_cast<u32>(choice);
}

// "yes" is true, anything else false.
u32 YesOnly(const CCfgTree* tree, const char* name) {
    return tree->GetChoice(name, 0, "no", "yes", nullptr) == 1 ? 1 : 0;
}

// The value, or def when it is missing or empty; terminated.
void TextOr(FString_G& out, const CCfgTree* tree, const char* name, const char* def) {
    const char* v = tree != nullptr ? tree->GetString(name, nullptr) : nullptr;
    out.AssignCStr(v != nullptr && v[0] != '\0' ? v : def);
    out.CStr();
}

// def stands in only for a missing value. A present one goes through strtof, which takes the
// leading number and ignores the rest: "5.5 points" gives 5.5.
float Level(const CCfgTree* tree, const char* name, float def) {
    const char* v = tree->GetString(name, nullptr);
    return v != nullptr ? strtof(v, nullptr) : def;
}

// An empty value and a leading separator are refused at once, then the path is walked component by
// component. "a/../b" yields "a", then ".." with length 2, and is refused; "a..b/c" passes because
// its dots are not a whole component.
bool IsPathBelow(const char* value) {
    if (value[0] == '\0' || value[0] == '/' || value[0] == '\\') return false;
    // No ".." component, whichever separator.
    for (const char* p = value; *p != '\0';) {
        const size_t n = strcspn(p, "/\\");
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        p += n;
        if (*p != '\0') ++p;
    }
    return true;
}

const char* ConfigDirectory() {
    const FConfigManager* manager = FConfigManager::GetInstance();
    return manager != nullptr ? manager->GetConfigDirectory() : "conf/";
}

}  // namespace

// strncpy writes no terminator when value has 2047 characters or more, so the last byte is set by
// hand before the split. The split works inside text, so text must stay unchanged while the
// patterns are in use.
void AttachmentPatternList::Load(const char* value) {
    strncpy(text, value != nullptr ? value : "", kTextSize - 1);
    text[kTextSize - 1] = '\0';
    count = static_cast<u32>(SplitQuotedInPlace(patterns, kMaxPatterns, text, ";,", " \t", true));
}

void BuildVirusWarningBlock(const char* text, FString& out) {
    char* cut = strndup(text, kWarningTextMax);
    // Room for every byte becoming the longest entity.
    const u32 size = kWarningTextMax * 8 + 16;
    char* encoded = static_cast<char*>(malloc(size));
    // free accepts null, so whichever of the two buffers was obtained is released before the
    // throw.
    if (cut == nullptr || encoded == nullptr) {
        free(cut);
        free(encoded);
        throw FX_NoMem();
    }
    EncodeHtmlUmlauts(encoded, cut, size);
    out.Empty();
    // The text goes in as an argument, so percent signs in it are not read as format directives.
    // The doubled ones come out single and leave %filename% and the others for the template
    // parser.
    out.AppendFormat("%s<BR>\r\nbad file: \"%%filename%%\"<BR>\r\nvirusname: \"%%signame%%\"<BR>\r\n"
                     "Status: %%status%%<BR>\r\nAction: %%action%%<BR>\r\n<!--QUARANTINE_STORE\r\n"
                     "Request new scan: <A HREF=\"%%link%%\">%%link%%</A>\r\n-->\r\n",
                     encoded);
    free(encoded);
    free(cut);
}

// The value is tried as a file name first, even when it is a sentence: the default warning also
// passes IsPathBelow, and it becomes the built-in block because no file of that name opens.
void WarningTemplateText(const char* value, const char* configDirectory, FString& out) {
    // Only a file below the configuration directory may stand for the
    // text: a value is never a way to read other files of the system.
    if (IsPathBelow(value)) {
        FString_G path;
        path.AssignCStr(configDirectory);
        if (path.Length() > 0 && path.Data()[path.Length() - 1] != '/') path.AppendChar('/');
        path.AppendCString(value);
        CMyStreamHandle file(0, 0, 0);
        if (file.OpenSequentialRead(path.CStr())) {
            out.Empty();
            char block[16384];
            u32 n;
            while ((n = file.Read(block, sizeof block)) > 0 && n != 0xFFFFFFFFu) out.Append(block, n);
            return;
        }
    }
    BuildVirusWarningBlock(value, out);
}

bool MailScanSettings::Load(const CCfgTree* section, FString& error) {
    bool ok = true;
    CCfgTree* tree = const_cast<CCfgTree*>(section);
    LoadVirusFilter(tree != nullptr ? tree->GetSubTree("virusfilter") : nullptr, error, &ok);
    // Without a section the attachment and spam fields keep their initial values. Only the
    // attachment text needs filling, since it starts out empty.
    if (tree == nullptr) {
        TextOr(attachmentWarningText, nullptr, "", kDefaultAttachmentWarning);
        return ok;
    }
    LoadAttachmentFilter(tree->GetSubTree("attachmentfilter"));
    LoadSpamFilter(tree->GetSubTree("spamfilter"));
    return ok;
}

void MailScanSettings::LoadVirusFilter(const CCfgTree* virus, FString& error, bool* ok) {
    FString_G warning;
    TextOr(warning, virus, "warningtext", kDefaultVirusWarning);
    if (virus == nullptr) {
        virusFilter = 1;
        emailAction = kEmailActionDeleteItem;
        insertWarning = 1;
        warnSender = 0;
        virusQuarantine = 0;
        badFileClasses = 0;
    } else {
        virusFilter = OnOff(virus, "enable", 1);
        emailAction = static_cast<u32>(virus->GetChoice("emailaction", 0, "deleteitem", "dropemail", nullptr));
        // The virus bit is set whenever the sub-tree exists, and the keys add theirs:
        // "recabortfilebad" and "encryptedfilebad" together give 1 | 2 | 4 = 7.
        badFileClasses = kBadFileVirus;
        if (NoYes(virus, "recabortfilebad", 0)) badFileClasses |= kBadFileRecursionAbort;
        if (NoYes(virus, "encryptedfilebad", 0)) badFileClasses |= kBadFileEncrypted;
        if (NoYes(virus, "mz_filebad", 0)) badFileClasses |= kBadFileExecutable;
        insertWarning = NoYes(virus, "insertwarning", 1);
        warnSender = NoYes(virus, "sendwarningtosender", 0);
        if (warnSender) TextOr(senderWarningText, virus, "sendwarningtosendertext", kDefaultVirusWarning);
        TextOr(virusMailbox, virus, "mailbox", "");
        virusQuarantine = OnOff(virus, "savetoquarantine", 0);
        CCfgTree* store = const_cast<CCfgTree*>(virus)->GetSubTree("quarantine_store");
        if (store != nullptr) {
            TextOr(quarantineUrl, store, "url", "");
            // The path is read only when there is a url. "D:\store\" becomes "D:/store": one
            // trailing slash is cut, and CStr terminates the shortened text again.
            if (quarantineUrl.Length() > 0) {
                TextOr(quarantinePath, store, "path", "");
                quarantinePath.ReplaceChar('\\', '/');
                if (quarantinePath.Length() > 0 && quarantinePath.Data()[quarantinePath.Length() - 1] == '/')
                    quarantinePath.CutRight(1);
                quarantinePath.CStr();
            }
        }
    }
    // With the warning switched off the template is neither built nor parsed, so a bad template
    // text cannot fail the load.
    if (!insertWarning) return;
    FString_G templateText;
    if (virus == nullptr) BuildVirusWarningBlock(warning.CStr(), templateText);
    else WarningTemplateText(warning.CStr(), ConfigDirectory(), templateText);
    FString_G parseError;
    if (!warningTemplate.LoadString(reinterpret_cast<const char*>(templateText.Data()), templateText.Length(),
                                    parseError, true)) {
        error.AssignFString(parseError);
        *ok = false;
    }
}

void MailScanSettings::LoadAttachmentFilter(const CCfgTree* attachment) {
    TextOr(attachmentWarningText, attachment, "insertmailtext", kDefaultAttachmentWarning);
    // The warning text is set before this return, so it has its default even without a sub-tree.
    if (attachment == nullptr) return;
    // Only "yes" switches it on: "1" leaves it off.
    attachmentFilter = NoYes(attachment, "enable", 0);
    attachmentQuarantine = YesOnly(attachment, "savetoquarantine");
    listPriority = static_cast<u32>(attachment->GetChoice("listpriority", 0, "white", "black", nullptr));
    whiteList.Load(attachment->GetString("listwhite", ""));
    blackList.Load(attachment->GetString("listblack", ""));
    attachmentWarning = OnOff(attachment, "enablewarning", 1);
    TextOr(attachmentMailbox, attachment, "mailbox", "");
}

void MailScanSettings::LoadSpamFilter(const CCfgTree* spam) {
    if (spam == nullptr) return;
    spamFilter = OnOff(spam, "enable", 0);
    // When the filter is off, the fields below keep their initial values, with antispam null and
    // both levels 0, so they mean something only while spamFilter is set.
    if (!spamFilter) return;
    spamQuarantine = YesOnly(spam, "savetoquarantine");
    alwaysCreateSpamHeaders = OnOff(spam, "alwayscreateheader", 0);
    antispam = const_cast<CCfgTree*>(spam)->GetSubTree("antispam");
    possibleSpamLevel = Level(spam, "p_spamlevel", 3.0f);
    const int pAction = spam->GetChoice("p_spamaction", -1, "redirect", "markonly", nullptr);
    // The index does not equal the constant here: "redirect" is index 0 but kSpamActionRedirect is
    // 1. "markonly" and a negative index both end as mark-only; blocking is not offered for
    // possible spam.
    possibleSpamAction = pAction == 0 ? kSpamActionRedirect : kSpamActionMarkOnly;
    TextOr(possibleSpamRedirect, spam, "p_redirectaddr", "");
    TextOr(possibleSpamTag, spam, "p_subject_tag", "*****POSSIBLE SPAM*****");
    spamLevel = Level(spam, "spamlevel", 7.0f);
    // These words stand in the order of the kSpamAction constants, so the index is stored as it
    // is. Reordering either side would change the action taken.
    spamAction = static_cast<u32>(spam->GetChoice("spamaction", kSpamActionMarkOnly, "block", "redirect", "markonly", nullptr));
    TextOr(spamRedirect, spam, "redirectaddr", "");
    TextOr(spamTag, spam, "subject_tag", "*****SPAM*****");
    // A redirect without an address cannot be carried out: the operator
    // learns it from the global log.
    if (possibleSpamAction == kSpamActionRedirect && possibleSpamRedirect.Length() == 0)
        g_zvlogGlobal.Print(LOGT_WARN, "Detected possible spam should be redirected, but no address has been specified.");
    if (spamAction == kSpamActionRedirect && spamRedirect.Length() == 0)
        g_zvlogGlobal.Print(LOGT_WARN, "Detected spam should be redirected, but no address has been specified.");
    spamRules.Load(const_cast<CCfgTree*>(spam)->GetSubTree("spamrules"));
}
