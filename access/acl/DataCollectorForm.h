#pragma once
// A data-collector form of the lock page (never evaluated) and the texts a
// lock-page action hands to the context.

#include "access/acl/ACLobject.h"
#include "core/containers/CMyHashTable.h"
#include "core/strings/FString.h"

namespace FAccessControl {

struct LockPageTexts {
    FString_G redirectUrl;  // empty when none was configured
};

class DataCollectorForm : public ACLobject {
public:
    struct Field {
        u32 order;
        FString_G key;
        bool mandatory;
        FString_G label;
    };

    DataCollectorForm();
    ~DataCollectorForm() override;
    void Evaluate(AccessControlContext&) override {}

    // Adds or replaces the field of key (compared without regard to case).
    void SetField(const char* key, const char* label, u32 order, bool mandatory);
    const Field* FindField(const char* key) const;

    FString_G name;
    FString_G mailSubject;
    CMyHashTable fields;  // key -> Field*
};

}  // namespace FAccessControl
