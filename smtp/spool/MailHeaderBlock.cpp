/*
 * Builds the header block line by line; each line is checked whole before the first append, so a
 * refused one leaves no partial text.
 */
#include "smtp/spool/MailHeaderBlock.h"

#include <cstring>

bool MailHeaderBlock::Add(const char* key, const char* value) {
    if (value == nullptr) value = "";
    const size_t keyLength = strlen(key);
    // Stops at the first CR or LF, so anything but the terminator there means refusal.
    const size_t valueLength = strcspn(value, "\r\n");
    if (value[valueLength] != '\0' || keyLength + valueLength > kHeaderLineMax) return false;
    m_text.Append(key, static_cast<u32>(keyLength));
    m_text.Append(value, static_cast<u32>(valueLength));
    m_text.Append("\r\n", 2);
    return true;
}

void MailHeaderBlock::End() {
    m_text.Append(kHeaderEnd, sizeof kHeaderEnd - 1);
    m_text.Append("\r\n", 2);
}
