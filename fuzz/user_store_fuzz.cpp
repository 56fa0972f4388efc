// libFuzzer target: the input as the internal user store's file: names and
// digests split at ":", quoted names, short and long digests, overlong
// lines. Every user the load lists is known to a login check; a user added
// afterwards is saved with the others, and after the next load every one of
// them is still known and the added user logs in with its password.
// Salted digests are made and read at small iteration counts (1000 for new
// ones, at most 2000 read), so a check costs milliseconds, not the tenth of
// a second of the service's count under the sanitizers.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "access/auth/InternalUserStore.h"
#include "access/auth/PasswordDigest.h"
#include "core/containers/CMyStringListT.h"
#include "fuzz/ScratchFiles.h"

namespace {

constexpr size_t kMaxUsersChecked = 64;

void CheckKnown(InternalUserStore& store, const std::vector<std::string>& users) {
    for (const std::string& user : users)
        if (store.Check(user.c_str(), "fuzz") == InternalUserStore::kUnknownUser) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    static const bool iterationsSet = (PasswordDigest::SetIterations(1000, 2000), true);
    (void)iterationsSet;
    WriteScratchFile("vxpasswd", data, size);
    InternalUserStore store;
    store.SetDirectory(ScratchFolder().c_str());
    store.Load();
    CMyStringListT names;
    store.ListUserNames(names);
    std::vector<std::string> users;
    for (CMyStringListT::Node* n = names.head; n != nullptr && users.size() < kMaxUsersChecked; n = n->next)
        users.emplace_back(n->Text());
    CheckKnown(store, users);

    if (!store.SetPassword("fuzz-added", "secret")) abort();
    store.Load();
    CheckKnown(store, users);
    if (store.Check("Fuzz-Added", "secret") != InternalUserStore::kAccepted) abort();
    return 0;
}
