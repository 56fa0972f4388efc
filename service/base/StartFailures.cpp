#include "service/base/StartFailures.h"

#include <stdlib.h>
#include <string.h>

#include "core/strings/FString.h"
#include "core/sync/FMutex.h"

namespace {

struct Entry {
    Entry* next;
    const void* owner;
    StartFailures::Kind kind;
    char* Text() { return reinterpret_cast<char*>(this + 1); }
};

// Built on first use and never freed: modules report until the process ends.
FMutex& Lock() {
    static FMutex* lock = new FMutex;
    return *lock;
}
Entry* g_head = nullptr;

}  // namespace

void StartFailures::Set(const void* owner, Kind kind, const char* text) {
    const size_t length = text != nullptr ? strlen(text) : 0;
    Entry* fresh = nullptr;
    if (length != 0) {
        fresh = static_cast<Entry*>(malloc(sizeof(Entry) + length + 1));
        // Without memory the failure goes unnamed; the log still has it.
        if (fresh != nullptr) {
            fresh->next = nullptr;
            fresh->owner = owner;
            fresh->kind = kind;
            memcpy(fresh->Text(), text, length + 1);
        }
    }
    Lock().Lock();
    Entry** link = &g_head;
    while (*link != nullptr && ((*link)->owner != owner || (*link)->kind != kind)) link = &(*link)->next;
    Entry* old = *link;
    if (fresh != nullptr) {
        // In the place of the old text, or at the end.
        fresh->next = old != nullptr ? old->next : nullptr;
        *link = fresh;
    } else if (old != nullptr) {
        *link = old->next;
    }
    Lock().Unlock();
    free(old);
}

bool StartFailures::Collect(FString& out) {
    out.Empty();
    Lock().Lock();
    for (Entry* entry = g_head; entry != nullptr; entry = entry->next) {
        if (out.Length() != 0) out.AppendCString("; ");
        out.AppendCString(entry->Text());
    }
    Lock().Unlock();
    return out.Length() != 0;
}
