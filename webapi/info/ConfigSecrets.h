#pragma once
// Secrets in configuration texts that leave through the web API: the value
// of every value line whose name is a secret key (IsSecretKeyName) goes out
// as the mask. A text coming back with the mask
// in such a line gets the stored line again, so a download and upload
// keeps every password.

#include "config/SecretKeyNames.h"
#include "config/SecretRedaction.h"
#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

namespace ConfModel::detail {

// The one masking of every text that leaves the service.
using ::RedactConfigLine;

// The uploaded text [text, end) with every masked secret line replaced by
// the line of the same section path, name and occurrence in stored; a
// masked line without a stored one is kept, and the first of them goes to
// orphan (when not null and still empty) as "line 12 (access/permissions/
// permission_x/password)". Returns false (out untouched) when no line was
// replaced, so the caller can send the text as it came.
bool RestoreConfigSecrets(FString& out, const char* text, const char* end, const CMyStringListT& stored,
                          FString* orphan = nullptr);

}  // namespace ConfModel::detail
