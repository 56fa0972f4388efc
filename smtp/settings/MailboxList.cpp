/*
 * Turns one criterion token into a MailboxList and later answers whether an address meets it.
 * Parse tries the forms in a fixed order: network, LDAP URL, then a file or an inline list, and a
 * list with a single entry is reduced to a plain address or domain. Matches then dispatches on the
 * kind chosen there, while networks are tested by ContainsClient. After Parse the object is only
 * read, which lets several threads share it.
 */
#include "smtp/settings/MailboxList.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/strings/AsciiCase.h"
#include "core/text/Ipv4Text.h"
#include "net/ldap/LdapConnection.h"
#include "net/ldap/LdapLibrary.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

void LowerInPlace(char* text) {
    for (; *text != '\0'; ++text) *text = static_cast<char>(AsciiToLower(static_cast<u8>(*text)));
}

// Splits one line of entries at ',' into list, blanks and tabs trimmed,
// empty entries dropped.
void AddEntries(CMyStringListT* list, const char* text) {
    list->AddTokens(text, ",", " \t", true);
}

}  // namespace

MailboxList* MailboxList::Parse(const char* token, FString& error) {
    MailboxList* criterion = new MailboxList;
    // A network: a dotted address, optionally with "/" and a prefix length
    // or a dotted mask.
    const char* end = nullptr;
    // A token that reads as a dotted address is a network or an error; the later forms are not
    // tried for it.
    if (ParseDottedQuad(token, &end)) {
        u32 address = 0;
        u32 mask = 0;
        if (!ParseNetworkMask(token, &address, &mask)) {
            error.Format("match criteria '%s' is not network, domain or username", token);
            delete criterion;
            return nullptr;
        }
        criterion->kind = kNetwork;
        criterion->mask = ntohl(mask);
        criterion->network = ntohl(address) & criterion->mask;
        return criterion;
    }
    if (strncasecmp(token, "ldap://", 7) == 0 || strncasecmp(token, "ldaps://", 8) == 0) {
        if (!criterion->directory.Parse(token)) {
            error.Format("invalid LDAP string: %s", token);
            delete criterion;
            return nullptr;
        }
        // The library is loaded while parsing, so a missing module is reported with the
        // configuration; Matches uses the shared library without loading it.
        if (!LdapLibrary::Shared().Load()) {
            error.AssignCStr("could not load LDAP module");
            delete criterion;
            return nullptr;
        }
        criterion->kind = kDirectory;
        return criterion;
    }

    CMyStringListT& entries = criterion->entries;
    if (strncasecmp(token, "file://", 7) == 0) {
        CMyStreamHandle file(0, 0, 0);
        if (!file.OpenSequentialRead(token + 7)) {
            error.Format("could not open mailbox file: %s", token);
            delete criterion;
            return nullptr;
        }
        CMyStringListT lines;
        lines.AddLinesFromStream(&file);
        for (CMyStringListT::Node* line = lines.head; line != nullptr; line = line->next)
            AddEntries(&entries, line->Text());
    } else {
        AddEntries(&entries, token);
    }
    for (CMyStringListT::Node* entry = entries.head; entry != nullptr; entry = entry->next) LowerInPlace(entry->Text());

    // Reached for a token such as "," or a file without entries.
    if (entries.count == 0) {
        error.AssignCStr("no valid mailbox entries");
        delete criterion;
        return nullptr;
    }
    if (entries.count == 1) {
        const char* only = entries.head->Text();
        const char* at = strchr(only, '@');
        if (at == nullptr) {
            error.Format("match criteria '%s' is not network, domain or username", token);
            delete criterion;
            return nullptr;
        }
        criterion->kind = at == only ? kDomain : kAddress;
        criterion->text.AssignCStr(only);
        criterion->text.CStr();  // terminated once, read by many threads
        // only points into this list, so the text is assigned before the entries are removed.
        entries.RemoveAll();
        return criterion;
    }
    for (CMyStringListT::Node* entry = entries.head; entry != nullptr; entry = entry->next) {
        if (strchr(entry->Text(), '@') == nullptr) {
            error.Format("invalid mailbox/domain entry: '%s'", entry->Text());
            delete criterion;
            return nullptr;
        }
    }
    criterion->kind = kAddressList;
    return criterion;
}

bool MailboxList::Matches(const char* address, const char* domain) const {
    switch (kind) {
    case kAddress:
        return strcmp(address, SnapshotText(text)) == 0;
    case kDomain:
        return strcmp(domain, SnapshotText(text)) == 0;
    case kAddressList:
        for (const CMyStringListT::Node* entry = entries.head; entry != nullptr; entry = entry->next) {
            const char* value = entry->Text();
            if (strcmp(value[0] == '@' ? domain : address, value) == 0) return true;
        }
        return false;
    case kDirectory: {
        // Each question on a connection of its own: lookups share nothing.
        LdapConnection connection(LdapLibrary::Shared());
        // Only a result of 0 is a match; other results count as no match.
        return connection.CheckRecipient(directory, address) == 0;
    }
    case kNetwork:
        break;
    }
    return false;
}
