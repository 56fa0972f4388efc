/*
 * Reads the greylisting times and the list of ignored clients and addresses from a configuration
 * section, then answers look-ups against that list. Load parses each entry into a MailboxList that
 * the settings own until their destructor; the two Ignores methods only read them.
 */
#include "smtp/settings/GreylistSettings.h"

#include <cstdlib>

#include "core/errors/FX_Exceptions.h"
#include "core/strings/FString.h"
#include "smtp/settings/MailboxList.h"
#include "streams/config/CCfgTree.h"

namespace {

u32 Clamp(u32 value, i32 low, i32 high) {
    // Compared as signed, so a negative setting ends at the lower bound: for minlastseen, -5 gives
    // 6 and 1000 gives 600.
    const i32 v = static_cast<i32>(value);
    return static_cast<u32>(v < low ? low : v > high ? high : v);
}

}  // namespace

GreylistSettings::~GreylistSettings() {
    for (u32 i = 0; i < ignoreCount; ++i) delete ignore[i];
    free(ignore);
}

void GreylistSettings::Load(const CCfgTree* section) {
    CCfgTree empty;
    // An empty tree stands in for a missing section, so the defaults below apply.
    const CCfgTree* tree = section != nullptr ? section : &empty;
    minLastSeen = Clamp(tree->GetInt("minlastseen", 20), 6, 600);
    timeout = Clamp(tree->GetInt("timeout", 21600), 60, 43200);
    whitelistLifetime = tree->GetInt("ttlwhitelist", 0);
    CCfgTree* list = const_cast<CCfgTree*>(tree)->GetSubTree("ignore");
    if (list == nullptr) return;
    CCfgTree::Cursor cursor = list->FirstValue();
    while (const char* name = list->NextValue(&cursor, nullptr)) {
        // The criterion is the first word of the line.
        CMyStringListT words;
        words.AddTokens(name, " \t", nullptr, true);
        if (words.head == nullptr) continue;
        FString_G error;
        MailboxList* criterion = MailboxList::Parse(words.head->Text(), error);
        // An entry that does not parse is skipped and the rest still load.
        if (criterion == nullptr) continue;
        if (ignoreCount == m_ignoreCapacity) {
            const u32 capacity = m_ignoreCapacity + 16;
            void* grown = realloc(ignore, capacity * sizeof(MailboxList*));
            if (grown == nullptr) {
                // After a failed realloc the old array is still valid and stays with the
                // destructor; only the new criterion has no owner yet.
                delete criterion;
                throw FX_NoMem();
            }
            ignore = static_cast<MailboxList**>(grown);
            m_ignoreCapacity = capacity;
        }
        ignore[ignoreCount++] = criterion;
    }
}

bool GreylistSettings::IgnoresClient(u32 client) const {
    // Counting down with i - 1 as the index lets the unsigned counter stop at 0 without wrapping.
    for (u32 i = ignoreCount; i > 0; --i)
        if (ignore[i - 1]->ContainsClient(client)) return true;
    return false;
}

bool GreylistSettings::IgnoresAddress(const char* address, const char* domain) const {
    for (u32 i = ignoreCount; i > 0; --i)
        if (ignore[i - 1]->kind != MailboxList::kNetwork && ignore[i - 1]->Matches(address, domain)) return true;
    return false;
}
