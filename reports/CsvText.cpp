/*
 * Writes and reads records of ';'-separated text. AppendField builds a line one field at a time
 * and leaves the ';' to its caller. Record::Split walks a line once, copies the decoded fields
 * into one buffer and closes each of them through EndField. Both directions ask StartsFormula, so
 * a field that gains an apostrophe on the way out loses exactly one on the way in.
 */
#include "reports/CsvText.h"

#include <cstring>

namespace CsvText {

namespace {

// The apostrophe belongs to the set so that text which already starts with one gets a second: '=x
// is written as ''=x, and EndField turns that back into '=x.
bool StartsFormula(char c) {
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\'';
}

} // namespace

void AppendField(FString& line, const char* text, u32 length) {
    const bool quote =
        length != 0 &&
        (memchr(text, ';', length) != nullptr || memchr(text, '"', length) != nullptr ||
         memchr(text, '\r', length) != nullptr || memchr(text, '\n', length) != nullptr);
    if (quote) line.AppendChar('"');
    if (length != 0 && StartsFormula(text[0])) line.AppendChar('\'');
    if (!quote) {
        line.Append(text, length);
        return;
    }
    const char* end = text + length;
    // Copies runs that end just after a quote and then adds the second quote, so a"b goes out as
    // "a""b".
    for (const char* p = text; p < end;) {
        const char* q = static_cast<const char*>(memchr(p, '"', static_cast<size_t>(end - p)));
        const char* stop = q != nullptr ? q + 1 : end;
        line.Append(p, static_cast<u32>(stop - p));
        if (q != nullptr) line.AppendChar('"');
        p = stop;
    }
    line.AppendChar('"');
}

void AppendField(FString& line, const char* text) {
    AppendField(line, text != nullptr ? text : "",
                text != nullptr ? static_cast<u32>(strlen(text)) : 0);
}

void Record::EndField(u32 start) {
    const u8* field = m_text.Data() + start;
    // Drops the apostrophe the export put before a formula character.
    if (m_text.Length() - start >= 2 && field[0] == '\'' &&
        StartsFormula(static_cast<char>(field[1])))
        m_text.DeleteAt(start);
    m_text.AppendChar(0);
    m_offsets[m_count++] = start;
}

bool Record::Split(const char* data, u32 length, FString& error) {
    m_text.Empty();
    // Enough for the whole record: decoding never makes a field longer, and each of the at most
    // kMaxFields fields adds one zero.
    m_text.SetCapacity(length + kMaxFields + 1);
    m_count = 0;
    u32 i = 0;
    for (;;) {
        if (m_count == kMaxFields) {
            error.Format("Malformed CSV, more than %u columns\n", kMaxFields);
            return false;
        }
        const u32 start = m_text.Length();
        if (i < length && data[i] == '"') {
            // Quoted: up to the lone closing quote; "" stands for one quote.
            ++i;
            for (;;) {
                if (i >= length) {
                    error.SetCStr("Malformed CSV, quoted field not closed\n");
                    return false;
                }
                const char c = data[i++];
                if (c != '"') {
                    m_text.AppendChar(static_cast<u8>(c));
                } else if (i < length && data[i] == '"') {
                    m_text.AppendChar('"');
                    ++i;
                } else {
                    break;
                }
            }
            if (i < length && data[i] != ';') {
                error.SetCStr("Malformed CSV, text after a closing quote\n");
                return false;
            }
        } else {
            const void* next = i < length ? memchr(data + i, ';', length - i) : nullptr;
            const u32 stop =
                next != nullptr ? static_cast<u32>(static_cast<const char*>(next) - data) : length;
            m_text.Append(data + i, stop - i);
            i = stop;
        }
        EndField(start);
        // The test comes before the ';' is skipped, so a record that ends in ';' still gets its
        // last empty field: a; splits into a and an empty field.
        if (i >= length) return true;
        ++i; // the ';'
    }
}

} // namespace CsvText
