#pragma once
// FStringTokenizer: splits its own copy of a text into tokens separated by any
// byte of a delimiter set. Runs of delimiters are skipped, so empty tokens
// never appear. With the quote flag, a token that begins with a double quote
// runs to the next double quote (delimiters inside do not split it) and is
// handed out without its quotes; an empty quoted token ("") is dropped.
//
// Tokens are new FStrings from the calling thread's pool. Taking a token
// removes it from the text; the delimiters in front of it and the one after
// it stay and are skipped next time. Taking costs the token's length plus the
// delimiters in front of it, never the whole rest of the text.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class FStringTokenizer {
public:
    // Empty text and no delimiters: no token until InitChar gives a text.
    FStringTokenizer() = default;
    // Copies the text and the delimiter bytes. A null or empty delimiter set
    // makes the whole text one token. quote != 0 turns on quoted tokens.
    FStringTokenizer(const FString& text, const char* delimiters, u64 quote);
    FStringTokenizer(const FStringTokenizer&) = delete;
    FStringTokenizer& operator=(const FStringTokenizer&) = delete;

    // Starts over on a copy of text with the one delimiter byte and without
    // quote handling (double quotes are ordinary bytes).
    void InitChar(const FString& text, u8 delimiter);

    // Index, within the rest of the text, of its first byte that is not in
    // the set; the rest's length when all bytes are; 0 when the set is empty.
    u32 SkipDelimiters(const void* set, u32 len) const;

    // Removes the next token from the text and returns it. Throws
    // FX_StringTokenizer ("Token not found") when no token is left.
    FString NextToken();
    // Returns the next token and leaves it in the text (empty quoted tokens
    // in front of it are dropped, as when taking). Throws like NextToken.
    FString PeekToken();
    // Stores the next token in out (out is emptied when the token is empty)
    // and removes it from the text; false, with out unchanged, when no token
    // is left. May throw FX_NoMem while storing; the text then keeps the token.
    bool GetNextToken(FString& out);

    // The part of the text not tokenized yet: it starts with the delimiters
    // that followed the last token taken. Valid until the next call.
    const u8* RestData() const { return m_text.Data() ? m_text.Data() + m_pos : nullptr; }
    u32 RestLength() const { return m_text.Length() - m_pos; }

private:
    // Where the next token lies within the rest: the bytes it occupies in the
    // text (quotes included) and the bytes it hands out.
    struct Span {
        u32 start;
        u32 len;
        u32 tokenStart;
        u32 tokenLen;
    };
    // Finds the next token, dropping empty quoted tokens on the way; false
    // when none is left.
    bool Locate(Span& span);
    // Removes len bytes at pos of the rest; the bytes in front of them move up
    // behind the cut instead of the whole tail moving down.
    void Remove(u32 pos, u32 len);

    FString m_text;    // the copy; bytes before m_pos are used up
    FString m_delims;  // the delimiter bytes
    u64 m_quote = 0;   // non-zero: double-quoted tokens
    u32 m_pos = 0;     // start of the rest within m_text
};
