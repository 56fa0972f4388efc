#pragma once
// The field rules of the report store's CSV text: ';' between fields,
// RFC 4180 quoting for a field that holds ';', '"', CR or LF, and an
// apostrophe before a field that starts with '=', '+', '-', '@' or an
// apostrophe, so that no spreadsheet takes it for a formula. Splitting
// undoes both exactly.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

namespace CsvText {

// Appends text (length bytes) as one field, quoted and neutralised as
// needed; no separator.
void AppendField(FString& line, const char* text, u32 length);
void AppendField(FString& line, const char* text);

// Most fields a record may have.
constexpr u32 kMaxFields = 256;

// One record split into zero-terminated fields.
class Record {
public:
    // Splits data (one record without its line end) at every ';' outside
    // quotes, keeping empty fields (an empty record is one empty field).
    // False with error set for a quote that is not closed, text after a
    // closing quote, or more than kMaxFields fields.
    bool Split(const char* data, u32 length, FString& error);
    u32 Count() const { return m_count; }
    const char* Field(u32 i) const {
        return reinterpret_cast<const char*>(m_text.Data()) + m_offsets[i];
    }

private:
    // Ends the field begun at start: a zero after it, the apostrophe dropped.
    void EndField(u32 start);

    FString_G m_text;
    u32 m_offsets[kMaxFields] = {};
    u32 m_count = 0;
};

} // namespace CsvText
