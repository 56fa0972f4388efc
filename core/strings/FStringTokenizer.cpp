/*
 * Hands out tokens from a private copy of the text by advancing a start offset through it. Locate
 * finds the next token and describes it relative to that offset; the callers copy the bytes out
 * and, except when peeking, call Remove to cut the token. Positions are therefore valid only until
 * the next Remove, which moves the offset and shifts bytes. Locate itself cuts empty quoted pairs,
 * so even peeking can change the text.
 */
#include "core/strings/FStringTokenizer.h"

#include <cstring>

FStringTokenizer::FStringTokenizer(const FString& text, const char* delimiters, u64 quote)
    : m_quote(quote) {
    m_text.AssignFString(text);
    m_delims.SetCStr(delimiters);
}

void FStringTokenizer::InitChar(const FString& text, u8 delimiter) {
    m_text.AssignFString(text);
    m_delims.Assign(&delimiter, 1);
    m_quote = 0;
    // A leftover offset could exceed the new text's length and make RestLength wrap.
    m_pos = 0;
}

u32 FStringTokenizer::SkipDelimiters(const void* set, u32 len) const {
    if (len == 0) return 0;
    bool member[256] = {};
    const u8* s = static_cast<const u8*>(set);
    for (u32 i = 0; i < len; ++i) member[s[i]] = true;
    const u8* rest = RestData();
    u32 restLen = RestLength();
    u32 i = 0;
    while (i < restLen && member[rest[i]]) ++i;
    return i;
}

bool FStringTokenizer::Locate(Span& span) {
    for (;;) {
        // Read again on each round, because dropping an empty pair changes the rest.
        u32 restLen = RestLength();
        u32 pos = SkipDelimiters(m_delims.Data(), m_delims.Length());
        if (pos == restLen) return false;
        const u8* rest = RestData();
        if (m_quote && rest[pos] == '"') {
            // A lone quote as the very last byte is no token.
            if (pos + 1 == restLen) return false;
            if (rest[pos + 1] == '"') {
                Remove(pos, 2);
                continue;
            }
            const void* close = std::memchr(rest + pos + 1, '"', restLen - pos - 1);
            // Without a closing quote the token runs to the end of the text. For ,"a,b",c the
            // quotes are at 1 and 5, so the span is start 1, len 5 and the token is start 2, len
            // 3.
            u32 end = close ? static_cast<u32>(static_cast<const u8*>(close) - rest) : restLen;
            span.start = pos;
            span.len = (close ? end + 1 : end) - pos;
            span.tokenStart = pos + 1;
            span.tokenLen = end - pos - 1;
            return true;
        }
        u32 end = m_text.FindFirstOf(m_pos + pos, m_delims.Data(), m_delims.Length());
        // FindFirstOf counts from the start of m_text; subtracting m_pos makes the end relative to
        // the rest.
        end = end == FString::kNotFound ? restLen : end - m_pos;
        span.start = span.tokenStart = pos;
        span.len = span.tokenLen = end - pos;
        return true;
    }
}

// Cutting 2 bytes at 1 from ",ab,c" moves the first comma up by 2 and leaves ",,c".
void FStringTokenizer::Remove(u32 pos, u32 len) {
    u8* rest = m_text.Data() + m_pos;
    std::memmove(rest + len, rest, pos);
    m_pos += len;
}

FString FStringTokenizer::NextToken() {
    Span span;
    if (!Locate(span)) throw FX_StringTokenizer("Token not found");
    // Copied before Remove, which may write the skipped delimiters over the token's bytes.
    FString token = FString::SubString(m_text, m_pos + span.tokenStart, span.tokenLen);
    Remove(span.start, span.len);
    return token;
}

FString FStringTokenizer::PeekToken() {
    Span span;
    if (!Locate(span)) throw FX_StringTokenizer("Token not found");
    return FString::SubString(m_text, m_pos + span.tokenStart, span.tokenLen);
}

bool FStringTokenizer::GetNextToken(FString& out) {
    Span span;
    if (!Locate(span)) return false;
    if (span.tokenLen == 0)
        out.Empty();
    else
        out.Assign(m_text.Data() + m_pos + span.tokenStart, span.tokenLen);
    Remove(span.start, span.len);
    return true;
}
