/*
 * Builds the name list for content-type rules from a detected code and a declared type, with
 * m_further and m_declared as the storage the record points to.
 */
#include "access/acl/ContentTypeRecord.h"

void ContentTypeRecord::Set(i32 code, const FString& declared) {
    // The declared media type without its parameters ("text/plain; x=y").
    u32 end = 0;
    while (end < declared.Length() && declared.Data()[end] != ';' && declared.Data()[end] != ' ' &&
           declared.Data()[end] != '\t')
        ++end;
    m_declared.Assign(declared.Data(), end);

    u32 count = 0;
    const FileTypeNames* names = FindFileTypeNames(code);
    if (names != nullptr) {
        m_record.primary = names->primary;
        const u32 further = CountFurtherNames(*names);
        for (u32 i = 0; i < further; ++i) m_further[count++] = names->further[i];
    } else {
        m_record.primary = nullptr;
    }
    m_further[count++] = "Any";
    // An empty declared type adds no name. The array has two places beyond the table's names, for
    // this one and "Any".
    if (end != 0) m_further[count++] = m_declared.CStr();
    m_record.further = m_further;
    m_record.furtherCount = count;
}
