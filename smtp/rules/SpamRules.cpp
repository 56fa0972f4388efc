/*
 * Finds the first configured rule that fits a mail. Load turns the configuration sections into an
 * array of owned rules in name order, and FindMatch asks them one after another through Matches,
 * which picks the test by the field name. Tests look at the envelope, raw header values, decoded
 * header text or the text body. Body tests read the mail's own stream and rewind it, so they share
 * its position with other readers.
 */
#include "smtp/rules/SpamRules.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "codecs/mime/CMimeMail.h"
#include "config/ConfigSnapshot.h"
#include "core/errors/FX_Exceptions.h"
#include "core/text/AddressListEntry.h"
#include "core/text/FindPatternNoCase.h"
#include "service/log/FZvLogD.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStream.h"

namespace {

// Longest header value or body line a rule looks at.
constexpr u32 kRuleTextMax = 32766;

// The decoded value of the first header name, "" when it is missing.
struct DecodedHeader {
    // One byte more than the limit, for the terminator. At 32 KB it is taken from the heap, and
    // BodyPattern uses it as its line buffer too.
    char text[kRuleTextMax + 1];
};

// Callers look at value only after a true result; the tests for empty headers depend on this order
// to avoid a null pointer.
bool HasHeader(const CMimeMail& mail, const char* name, const char** value) {
    return mail.FindHeader(name, value, nullptr) != nullptr;
}

// The header is missing, or its value holds no valid address-list entry.
bool NoValidAddress(const CMimeMail& mail, const char* name) {
    const char* value = nullptr;
    if (!HasHeader(mail, name, &value)) return true;
    const char* entry = value;
    // One valid entry is enough to return false. next is reset to null for each entry, so the loop
    // ends when the parser finds no further one. An empty value holds no entry and returns true.
    while (entry != nullptr && *entry != '\0') {
        const char* next = nullptr;
        if (ParseAddressListEntry(entry, &next, nullptr, nullptr, nullptr, nullptr)) return false;
        entry = next;
    }
    return true;
}

bool HeaderPattern(const CMimeMail& mail, const char* name, const char* pattern) {
    DecodedHeader* decoded = static_cast<DecodedHeader*>(malloc(sizeof(DecodedHeader)));
    if (decoded == nullptr) throw FX_NoMem();
    // Set beforehand so that a missing header is matched as empty text.
    decoded->text[0] = '\0';
    mail.GetHeaderDecoded(name, decoded->text, sizeof decoded->text, nullptr, nullptr);
    const bool match = FindPatternNoCase(pattern, decoded->text, nullptr, nullptr);
    free(decoded);
    return match;
}

// The pattern matches a non-empty line of the text body (plain, else HTML).
bool BodyPattern(const CMimeMail& mail, const char* pattern) {
    CMimePartFile* part = mail.FindTextBody(false);
    if (part == nullptr) part = mail.FindTextBody(true);
    if (part == nullptr || part->body == nullptr) return false;
    CMyStream* body = part->body;
    // The stream belongs to the mail and may have been read before, so it is rewound here and
    // again after the search.
    body->Seek(0, 0);
    DecodedHeader* line = static_cast<DecodedHeader*>(malloc(sizeof(DecodedHeader)));
    if (line == nullptr) throw FX_NoMem();
    bool match = false;
    i32 n;
    // A longer line is taken in pieces of kRuleTextMax characters.
    while (!match && ((n = body->ReadLine(line->text, true, false, sizeof line->text)) >= 0 ||
                      n == CMyStream::kLineTooLong)) {
        if (line->text[0] != '\0') match = FindPatternNoCase(pattern, line->text, nullptr, nullptr);
    }
    free(line);
    body->Seek(0, 0);
    return match;
}

// A text/html body that is no attachment, and no such text/plain one.
bool OnlyHtml(const CMimeMail& mail) {
    CMimePartFile* html = mail.FindTextBody(true);
    if (html == nullptr) return false;
    CMimePartFile* plain = mail.FindTextBody(false);
    // FindTextBody(false) also takes a leaf without any type: only a real
    // text/plain part counts against "only HTML".
    return plain == nullptr || !plain->HasType("text/plain");
}

}  // namespace

int CompareNamesNoCase(void*, const char* a, const char* b) {
    return strcasecmp(a, b);
}

bool SpamRule::FieldIs(const char* text) const {
    return strcasecmp(SnapshotText(field), text) == 0;
}

// Field names are compared whole and without regard to case, so "from" does not catch
// "envelop:from" and the order of the tests does not matter. A field that is not known here
// matches no mail.
bool SpamRule::Matches(const CMimeMail& mail, const char* envelopeFrom, const CMyStringListT& envelopeTo) const {
    const char* pattern = SnapshotText(value);
    const char* v = nullptr;
    if (FieldIs("envelop:from")) return FindPatternNoCase(pattern, envelopeFrom != nullptr ? envelopeFrom : "", nullptr, nullptr);
    if (FieldIs("envelop:to")) {
        for (const CMyStringListT::Node* to = envelopeTo.head; to != nullptr; to = to->next)
            if (FindPatternNoCase(pattern, to->Text(), nullptr, nullptr)) return true;
        return false;
    }
    if (FieldIs("novalidaddrfrom")) return NoValidAddress(mail, "From");
    if (FieldIs("novalidaddrto")) return NoValidAddress(mail, "To");
    // Compares the raw header values, so the same address written with and without a display name
    // differs. A mail with neither header counts as equal, since both default to "".
    if (FieldIs("toandfromequal")) return strcasecmp(mail.GetHeader("From", ""), mail.GetHeader("To", "")) == 0;
    if (FieldIs("nosubjectline")) return !HasHeader(mail, "Subject", &v);
    // The header must be present with an empty value; a missing one is the case of nosubjectline.
    // The To and From pairs work the same way.
    if (FieldIs("emptysubject")) return HasHeader(mail, "Subject", &v) && v[0] == '\0';
    if (FieldIs("notoline")) return !HasHeader(mail, "To", &v);
    if (FieldIs("emptyto")) return HasHeader(mail, "To", &v) && v[0] == '\0';
    if (FieldIs("nofromline")) return !HasHeader(mail, "From", &v);
    if (FieldIs("emptyfrom")) return HasHeader(mail, "From", &v) && v[0] == '\0';
    if (FieldIs("onlyhtmltext")) return OnlyHtml(mail);
    if (FieldIs("from")) return HeaderPattern(mail, "From", pattern);
    if (FieldIs("to")) return HeaderPattern(mail, "To", pattern);
    if (FieldIs("subject")) return HeaderPattern(mail, "Subject", pattern);
    if (FieldIs("mail:text")) return BodyPattern(mail, pattern);
    return false;
}

// The list owns its rules: they come from new, the array from realloc, hence the two ways of
// freeing.
SpamRuleList::~SpamRuleList() {
    for (u32 i = 0; i < m_count; ++i) delete m_rules[i];
    free(m_rules);
}

// Adds to the rules already held; it does not clear the list first.
bool SpamRuleList::Load(const CCfgTree* rules) {
    if (rules == nullptr) return true;
    CMyStringListT names;
    rules->CollectNames("*", &names, true);
    // The order decides which rule wins when several match. Names are compared character by
    // character, so "10" comes before "2".
    names.Sort(&CompareNamesNoCase, nullptr);
    for (CMyStringListT::Node* name = names.head; name != nullptr; name = name->next) {
        CCfgTree* section = const_cast<CCfgTree*>(rules)->GetSubTree(name->Text());
        if (section == nullptr) continue;
        const char* result = section->GetString("result", "");
        u32 score;
        if (strcasecmp(result, "always") == 0) score = kSpamAlways;
        else if (strcasecmp(result, "possible") == 0) score = kSpamPossible;
        else if (strcasecmp(result, "never") == 0) score = kSpamNever;
        else {
            // A rule without a defined score is left out rather than guessed.
            g_zvlogGlobal.Print(LOGT_WARN, "Invalid score '%s' specified for spamrule %s", result, name->Text());
            continue;
        }
        SpamRule* rule = new SpamRule;
        rule->field.AssignCStr(section->GetString("field", ""));
        // The result is unused: the call leaves the text terminated, as the const methods expect
        // when they read it through SnapshotText.
        rule->field.CStr();
        rule->value.AssignCStr(section->GetString("value", ""));
        rule->value.CStr();
        rule->score = score;
        // The array grows by 16 places at a time. When realloc fails the old array stays valid, so
        // only the new rule is deleted before the throw, and the destructor frees the others.
        if (m_count == m_capacity) {
            const u32 capacity = m_capacity + 16;
            void* grown = realloc(m_rules, capacity * sizeof(SpamRule*));
            if (grown == nullptr) {
                delete rule;
                throw FX_NoMem();
            }
            m_rules = static_cast<SpamRule**>(grown);
            m_capacity = capacity;
        }
        m_rules[m_count++] = rule;
    }
    return true;
}

// The rule returned still belongs to the list and is valid only as long as the list is.
const SpamRule* SpamRuleList::FindMatch(const CMimeMail& mail, const char* envelopeFrom,
                                        const CMyStringListT& envelopeTo) const {
    for (u32 i = 0; i < m_count; ++i)
        if (m_rules[i]->Matches(mail, envelopeFrom, envelopeTo)) return m_rules[i];
    return nullptr;
}
