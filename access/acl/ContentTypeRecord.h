#pragma once
// The content-type record that content-type rules compare: the names of the
// detected file-type code (FileTypeNames.h), then "Any", then the media type
// the server declared, without its parameters.

#include "access/acl/AccessControlContext.h"
#include "codecs/mime/FileTypeNames.h"
#include "core/strings/FString.h"

class ContentTypeRecord {
public:
    // Fills the record from code (0: not detected) and the declared
    // Content-Type value (may be empty).
    void Set(i32 code, const FString& declared);
    const DetectedContentType* Get() const { return &m_record; }

private:
    DetectedContentType m_record;
    FString m_declared;
    const char* m_further[kFileTypeMaxFurtherNames + 2] = {};
};
