/*
 * Turns pattern text into a ready RegexPattern and releases it again. Compiling strips the slash
 * notation, translates escapes into a temporary buffer, lets CRegexCompiler emit the program, then
 * derives the start table, required literal and automaton from that program. A failure on the way
 * frees everything, so callers see either a complete pattern or the initial state.
 */
#include "codecs/regex/RegexPattern.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "codecs/regex/RegexCompiler.h"
#include "codecs/regex/RegexDfa.h"
#include "codecs/regex/RegexEscapes.h"
#include "codecs/regex/RegexRequiredLiteral.h"
#include "codecs/regex/RegexTables.h"

namespace {

// "/pattern/flags": scans back from the last byte over the flag letters to
// the closing slash. Narrows [*start, *len) to the pattern and adjusts the
// flags; anything else leaves both unchanged.
void ApplySlashNotation(const u8* text, size_t* start, size_t* len, u32* flags) {
    if (*len < 2 || text[0] != '/')
        return;
    u32 found = 0;
    // Stopping at k = 1 keeps the opening slash from being taken as the closing one. For "/ab/i",
    // k goes from 4 to 3, giving start 1, length 2 and ignore case; "//" gives an empty pattern.
    for (size_t k = *len - 1; k >= 1; --k) {
        switch (text[k]) {
        case 'g':
        case 'm':
        case 'o':
        case 'x':
            continue;
        case 'i':
            found |= REGEX_COMPILE_IGNORE_CASE;
            continue;
        case 's':
            found |= REGEX_COMPILE_BUFFER_ANCHOR;
            continue;
        case '/':
            *start = 1;
            *len = k - 1;
            *flags = (*flags & ~REGEX_COMPILE_IGNORE_CASE) | found;
            return;
        default:
            return;
        }
    }
}

int Fail(RegexPattern* re, int code) {
    RegexFree(re);
    return code;
}

}  // namespace

void RegexInit(RegexPattern* re) {
    memset(re, 0, sizeof(*re));
    re->syntax = REGEX_SYNTAX_PERL;
}

void RegexFree(RegexPattern* re) {
    free(re->program);
    RegexFreeDfa(&re->dfa);
    delete[] re->startTable;
    delete[] re->text;
    // The static fold table is shared between patterns, so only a table of the pattern's own may
    // be deleted.
    if (re->foldTable != RegexFoldTable())
        delete[] re->foldTable;
    RegexInit(re);
}

int RegexCompile(RegexPattern* re, const char* text, i64 length, u32 syntax, u32 flags) {
    // This also resets the matching switches such as notAtLineEnd and passByPass, so a caller sets
    // those after compiling.
    RegexFree(re);
    if (!text)
        text = "";
    size_t len = length < 0 ? strlen(text) : static_cast<size_t>(length);
    const u8* bytes = reinterpret_cast<const u8*>(text);

    // Copied before the slashes are stripped, so the kept text still has its delimiters and flag
    // letters.
    if (flags & REGEX_COMPILE_KEEP_TEXT) {
        re->text = new (std::nothrow) char[len + 1];
        if (!re->text)
            return Fail(re, REGEX_ERR_MEMORY);
        memcpy(re->text, text, len);
        re->text[len] = 0;
        re->textLength = len;
    }

    size_t start = 0;
    ApplySlashNotation(bytes, &start, &len, &flags);

    if (!(flags & REGEX_COMPILE_NO_START_TABLE)) {
        re->startTable = new (std::nothrow) u8[256];
        if (!re->startTable)
            return Fail(re, REGEX_ERR_MEMORY);
    }
    re->newlineAnchors = true;
    re->noRegisters = false;
    if (flags & REGEX_COMPILE_IGNORE_CASE)
        re->foldTable = RegexFoldTable();

    // The extra byte keeps the request above zero for an empty pattern, so null can only mean
    // failure.
    u8* translated = static_cast<u8*>(malloc(len + 1));
    if (!translated)
        return Fail(re, REGEX_ERR_MEMORY);
    size_t translatedLen = RegexTranslateEscapes(bytes + start, len, translated);

    re->startTableComplete = false;
    re->notAtLineStart = false;
    re->notAtLineEnd = false;

    int rc;
    {
        CRegexCompiler compiler(re, translated, translatedLen, syntax);
        rc = compiler.Compile();
    }
    free(translated);
    if (rc != 0)
        return Fail(re, rc);

    // Both anchors are single bytes without operands, so the swap shifts no jump offset. It must
    // precede the analyses below, which read the final program.
    if ((flags & REGEX_COMPILE_BUFFER_ANCHOR) && re->used > 0 &&
        re->program[0] == static_cast<u8>(RegexOp::begline))
        re->program[0] = static_cast<u8>(RegexOp::begbuf);

    // The build's own failures leave a table that admits every byte; the
    // compile itself has succeeded.
    if (re->startTable)
        RegexBuildStartTable(re);
    RegexFindRequiredLiteral(re);
    // Without memory for it the pattern searches without the automaton.
    re->dfa = RegexBuildDfa(re);
    return 0;
}

int RegexInitCompile(RegexPattern* re, const char* text, i64 length, u32 syntax, u32 flags) {
    RegexInit(re);
    return RegexCompile(re, text, length, syntax, flags);
}
