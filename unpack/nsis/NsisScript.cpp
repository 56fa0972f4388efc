// The installer script of an NSIS installer rendered from its command
// table, and the expansion of the header's strings with their variable,
// shell-folder and language codes.
#include <cstdio>
#include <cstring>

#include "streams/stream/CMyStream.h"
#include "unpack/nsis/CUnpackNsis.h"

namespace {

// How WriteScript prints a parameter. kNone has to stay 0: kinds left out of a kCommands row are
// zero-filled and so end its list.
enum Kind : u8 { kNone, kText, kHex, kNumber, kJump, kVariable };

struct CommandInfo {
    const char* name;
    u8 kinds[6];
};

// Indexed by the command code, so a row's place is its meaning: row 20 is the EXTRACTFILE that
// ListFiles looks for. WriteScript handles codes 0 and 31 before it gets here, and its bound of 68
// goes with the 69 rows.
const CommandInfo kCommands[69] = {
    {"INVALID_OPCODE", {}},
    {"RET", {}},
    {"Goto", {kJump}},
    {"Abort", {kNumber}},
    {"QUIT", {}},
    {"Call", {kJump}},
    {"DetailPrint", {kText, kHex}},
    {"Sleep", {kNumber}},
    {"BringToFront", {}},
    {"CHDETAILSVIEW", {}},
    {"SetFileAttributes", {kText, kHex}},
    {"CreateDirectory", {kText, kNumber}},
    {"IfFileExists", {kText, kJump, kJump}},
    {"SETFLAG", {kNumber, kText}},
    {"IFFLAG", {kJump, kJump, kNumber, kNumber}},
    {"GETFLAG", {kVariable, kNumber}},
    {"Rename", {kText, kText, kNumber}},
    {"GetFullPathName", {kVariable, kText}},
    {"SearchPath", {kVariable, kText}},
    {"GetTempFileName", {kVariable, kText}},
    {"EXTRACTFILE", {kHex, kText, kHex, kHex, kHex, kNumber}},
    {"Delete", {kText, kNumber}},
    {"MessageBox", {kHex, kText, kNumber, kJump, kJump}},
    {"RmDir", {kText, kNumber}},
    {"StrLen", {kVariable, kText}},
    {"StrCpy", {kVariable, kText, kNumber, kNumber}},
    {"StrCmp", {kText, kText, kJump, kJump, kNumber}},
    {"ReadEnvStr", {kVariable, kText, kNumber}},
    {"IntCmp", {kText, kText, kJump, kJump, kJump, kNumber}},
    {"IntOp", {kVariable, kText, kText, kNumber}},
    {"IntFmt", {kVariable, kText, kText}},
    {"PUSHPOP", {kText, kNumber, kNumber}},
    {"FindWindow", {kVariable, kText, kText, kNumber, kNumber}},
    {"SendMessage", {kVariable, kText, kText, kText, kText, kNumber}},
    {"IsWindow", {kText, kJump, kJump}},
    {"GetDlgItem", {kVariable, kText, kText}},
    {"SerCtlColors", {kText, kText}},
    {"SetBrandingImage", {}},
    {"CreateFont", {}},
    {"ShowWindow", {kText, kNumber}},
    {"ShellExecute", {kText, kText, kText, kNumber}},
    {"Execute", {kText, kHex, kNumber}},
    {"GetFileTime", {kText, kVariable, kVariable}},
    {"GetDLLVersion", {kText, kVariable, kVariable}},
    {"RegisterDll", {kText, kText, kText, kNumber, kNumber}},
    {"CreateShortcut", {kText, kText, kText, kText, kHex}},
    {"CopyFiles", {kText, kText, kHex}},
    {"Reboot", {}},
    {"WriteIni", {kText, kText, kText, kText}},
    {"ReadIni", {kVariable, kText, kText, kText}},
    {"DeleteRegKey", {kHex, kText, kText, kNumber}},
    {"WriteRegStr", {kHex, kText, kText, kText, kNumber}},
    {"ReadRegStr", {kVariable, kHex, kText, kText}},
    {"RegEnum", {kVariable, kHex, kText, kText, kNumber}},
    {"FileClose", {kVariable}},
    {"FileOpen", {kVariable, kText, kHex}},
    {"FileWriteByte", {kVariable, kHex}},
    {"FileReadByte", {kVariable}},
    {"FileSeek", {kVariable, kText, kHex}},
    {"FindClose", {kVariable}},
    {"FindNext", {kVariable}},
    {"FindFirst", {kVariable, kHex, kText}},
    {"WriteUninstaller", {kText, kHex, kNumber}},
    {"LogText", {kNumber, kText}},
    {"SECTIONSET", {}},
    {"INSTTYPESET", {}},
    {"GETLABELADDR", {}},
    {"GETFUNCTIONADDR", {}},
    {"LOCKWINDOW", {}},
};

// Names of variables 20 to 29; CodeText subtracts 20 for the index.
const char* const kVariableNames[10] = {"CMDLINE",  "INSTDIR",    "OUTDIR",     "EXEDIR", "LANGUAGE",
                                        "TEMP",     "PLUGINSDIR", "HWNDPARENT", "_CLICK", "_OUTDIR"};

u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// Appends text to the line being built (the line's buffer is large enough
// for every command: six parameters of at most 512 bytes each).
struct Line {
    char text[4096];
    size_t length = 0;
    void Add(const char* s) {
        size_t n = strlen(s);
        // Text that does not fit is cut so that the final zero keeps its place; length stays at
        // most 4095.
        if (length + n >= sizeof(text)) n = sizeof(text) - 1 - length;
        memcpy(text + length, s, n);
        length += n;
        text[length] = 0;
    }
    // format must hold exactly one long long conversion, such as %lld or %.8llX.
    void Format(const char* format, long long v) {
        char b[64];
        snprintf(b, sizeof(b), format, v);
        Add(b);
    }
};

// Variables from 10 on print as $R0 and up, so 12 gives $R2. Unlike in CodeText, 20 to 29 get no
// names here: 21 prints as $R11.
void AddVariable(Line* line, i32 v) {
    if (v == -1) line->Add(" -");
    else if (v >= 0 && v <= 9) line->Format(" $%lld", v);
    else line->Format(" $R%lld", u32(v) - 10ll);
}

}  // namespace

// Shell-folder names of the code 254 (empty: just the dollar sign).
extern const char* const NsisShellFolderNames[60];
// The extern declaration above gives this const array external linkage; without it the name would
// be local to this source file. CodeText indexes it with the second parameter byte, so 38 is
// PROGRAMFILES.
const char* const NsisShellFolderNames[60] = {
    "",           "",           "SMPROGRAMS",   "",          "PRINTERS",       "DOCUMENTS",
    "FAVORITES",  "SMSTARTUP",  "RECENT",       "SENDTO",    "",               "STARTMENU",
    "",           "MUSIC",      "VIDEO",        "",          "DESKTOP",        "",
    "",           "NETHOOD",    "FONTS",        "TEMPLATES", "COMMONSTARTMENU", "COMMONFILES",
    "COMMON_STARTUP", "COMMON_DESKTOPDIRECTORY", "QUICKLAUNCH", "PRINTHOOD", "LOCALAPPDATA", "ALTSTARTUP",
    "ALTSTARTUP", "FAVORITES",  "INTERNET_CACHE", "COOKIES",  "HISTORY",        "APPDATA",
    "WINDIR",     "SYSDIR",     "PROGRAMFILES", "PICTURES",  "PROFILE",        "",
    "",           "COMMONFILES", "",            "TEMPLATES", "DOCUMENTS",      "ADMINTOOLS",
    "ADMINTOOLS", "",           "",             "",          "",               "MUSIC",
    "PICTURES",   "VIDEO",      "RESOURCES",    "RESOURCES_LOCALIZED", "",     "CDBURN_AREA",
};

// Finds the string, checks that it ends inside the header, then copies it with its codes replaced
// by text. out is emptied first, so a reference out of range, a string without an end or one above
// 299 characters leaves an empty string, not an error.
void CUnpackNsis::ExpandString(char* out, i32 ref, u32 size) const {
    if (size == 0) return;
    out[0] = 0;
    if (m_header == nullptr) return;
    i64 r = ref;
    if (r < 0) {
        // A negative reference goes through a table of 32-bit references: -1 reads the word at
        // HeaderWord(36) + 10, -2 the one 4 bytes on. The word found must be positive, so there is
        // just one such step. r is 64 bits wide so that -r holds for the smallest i32 too.
        u64 at = u64(HeaderWord(36)) + 6 + 4 * u64(-r);
        if (at + 4 > m_headerLength || at > 0xFFFFFFFFu) return;
        i32 v = i32(Le32(m_header + at));
        if (v < 1) return;
        r = v;
    }
    if (m_unicode) {
        ExpandUnicodeString(out, u64(HeaderWord(28)) + 2 * u64(r), size);
        return;
    }
    u64 start = u64(HeaderWord(28)) + u64(r);
    if (start >= m_headerLength) return;
    const u8* s = m_header + start;
    u64 avail = m_headerLength - start;
    // length stops at a zero byte inside the header. The look-ahead below relies on it: s[i + 1]
    // is at most that zero, and s[i + 2] is read only after s[i + 1] proved non-zero.
    u32 length = 0;
    while (length < avail && s[length] != 0) {
        if (++length > 299) return;
    }
    if (length >= avail) return;  // no zero before the header's end

    u32 fill = 0;
    auto put = [&](char c) {
        if (fill + 1 < size) out[fill++] = c;
    };
    // A replacement goes in whole or not at all, so no name is cut in the middle.
    auto putText = [&](const char* text) {
        size_t n = strlen(text);
        if (fill + n + 1 <= size) {
            memcpy(out + fill, text, n);
            fill += u32(n);
        }
    };
    for (u32 i = 0; i < length; i++) {
        u8 c = s[i];
        if (c != m_skipCode && c != m_varCode && c != m_shellCode && c != m_langCode) {
            put(char(c));
            continue;
        }
        // The skip code makes the next byte plain text even when it is a code itself: with the 2.x
        // codes, 252 253 yields the single byte 253. With nothing behind it, the code stands for
        // itself.
        if (c == m_skipCode) {
            if (s[i + 1] == 0) {
                put(char(c));
                break;
            }
            put(char(s[++i]));
            continue;
        }
        u8 a = s[i + 1];
        if (a == 0) {
            put(char(c));
            break;
        }
        u8 b = s[i + 2];
        if (b == 0) {
            put(char(c));
            continue;  // expansion goes on with a
        }
        i += 2;
        char text[64];
        CodeText(c, a, b, text, sizeof(text));
        putText(text);
    }
    out[fill] = 0;
}

void CUnpackNsis::CodeText(u32 c, u32 a, u32 b, char* text, u32 size) const {
    if (c == m_varCode) {
        // Seven bits of each byte form the number, low byte first: a = 0x95 and b = 0x80 give 21,
        // which prints as $INSTDIR.
        u32 v = u32(b & 0x7F) * 128 + (a & 0x7F);
        if (v <= 9) snprintf(text, size, "$%u", v);
        else if (v <= 19) snprintf(text, size, "$R%u", v - 10);
        else if (v <= 29) snprintf(text, size, "$%s", kVariableNames[v - 20]);
        else snprintf(text, size, "$[%u]", v - 20);
    } else if (c == m_shellCode) {
        // Only b selects the folder; a is not used. Values past the table print as a number.
        if (b > 59) snprintf(text, size, "$SHELL[%u]", b);
        else snprintf(text, size, "$%s", NsisShellFolderNames[b]);
    } else {
        snprintf(text, size, "NS_LANG_CODE");
    }
}

// Relies on ExpandString having emptied out and refused a size of 0: the early returns leave out
// as it is. The codes are those ChooseStringCodes sets for Unicode, 4 down to 1.
void CUnpackNsis::ExpandUnicodeString(char* out, u64 start, u32 size) const {
    // The characters up to the zero one, at most 299 as for 8-bit strings.
    if (start >= m_headerLength) return;
    const u8* s = m_header + start;
    const u64 avail = (m_headerLength - start) / 2;
    auto at = [s](u64 i) { return u32(s[2 * i]) | u32(s[2 * i + 1]) << 8; };
    u32 length = 0;
    while (length < avail && at(length) != 0) {
        if (++length > 299) return;
    }
    if (length >= avail) return;  // no zero before the header's end

    u32 fill = 0;
    auto putText = [&](const char* text, size_t n) {
        // A character's UTF-8 bytes go in together or not at all, so a full buffer does not end in
        // half a sequence.
        if (fill + n + 1 <= size) {
            memcpy(out + fill, text, n);
            fill += u32(n);
        }
    };
    // One character as UTF-8 (a surrogate pair joined; a lone surrogate
    // left out).
    auto putChar = [&](u32 code) {
        char bytes[4];
        size_t n = 0;
        if (code < 0x80) {
            bytes[n++] = char(code);
        } else if (code < 0x800) {
            bytes[n++] = char(0xC0 | code >> 6);
            bytes[n++] = char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            bytes[n++] = char(0xE0 | code >> 12);
            bytes[n++] = char(0x80 | (code >> 6 & 0x3F));
            bytes[n++] = char(0x80 | (code & 0x3F));
        } else {
            bytes[n++] = char(0xF0 | code >> 18);
            bytes[n++] = char(0x80 | (code >> 12 & 0x3F));
            bytes[n++] = char(0x80 | (code >> 6 & 0x3F));
            bytes[n++] = char(0x80 | (code & 0x3F));
        }
        putText(bytes, n);
    };
    for (u32 i = 0; i < length; i++) {
        u32 c = at(i);
        // The codes are 1 to 4 and zero cannot occur before length, so one comparison tells text
        // from codes.
        if (c > m_skipCode) {
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && at(i + 1) >= 0xDC00 && at(i + 1) < 0xE000) {
                // D83D DE00 joins to 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra step passes
                // over the low half.
                putChar(0x10000 + ((c - 0xD800) << 10) + (at(i + 1) - 0xDC00));
                i++;
            } else if (c < 0xD800 || c >= 0xE000) {
                putChar(c);
            }
            continue;
        }
        // A code and the character of its parameter; a code at the end is
        // text.
        if (i + 1 >= length) {
            putChar(c);
            break;
        }
        u32 parameter = at(++i);
        if (c == m_skipCode) {
            putChar(parameter);
            continue;
        }
        // The parameter's two bytes, low first, as 8-bit strings hold them.
        char text[64];
        CodeText(c, parameter & 0xFF, parameter >> 8, text, sizeof(text));
        putText(text, strlen(text));
    }
    out[fill] = 0;
}

// Renders straight from the command table at HeaderWord(20). TableFits has shown that the count
// records of 28 bytes, a code and six parameter words, lie inside the header, so the loop reads
// them without further checks.
bool CUnpackNsis::WriteScript(CMyStream* output) {
    if (m_header == nullptr || !TableFits()) return false;
    u64 table = HeaderWord(20), count = HeaderWord(24);
    for (u64 i = 0; i < count; i++) {
        const u8* c = m_header + table + i * 28;
        u32 code = Le32(c);
        i32 p[6];
        for (u32 k = 0; k < 6; k++) p[k] = i32(Le32(c + 4 + 4 * k));
        Line line;
        char text[512];
        if (code == 0) {
            // an empty line
        } else if (code > 68) {
            line.Format("unknown cmd(%lld)", code);
        } else if (code == 31) {
            // One command serves both directions: a non-zero second parameter makes it a Pop into
            // a variable, otherwise a string is pushed.
            if (p[1] != 0) {
                line.Add("Pop");
                AddVariable(&line, p[0]);
            } else {
                ExpandString(text, p[0], sizeof(text));
                line.Add("Push \"");
                line.Add(text);
                line.Add("\"");
            }
            if (p[2] != 0) line.Format(" %lld", u32(p[2]));
        } else {
            line.Add(kCommands[code].name);
            for (u32 k = 0; k < 6 && kCommands[code].kinds[k] != kNone; k++) {
                i32 v = p[k];
                switch (kCommands[code].kinds[k]) {
                    case kText: {
                        ExpandString(text, v, sizeof(text));
                        // A string that starts with $0 to $9 or $R0 to $R9 is printed without
                        // quotes, even if more text follows; named variables such as $INSTDIR stay
                        // quoted.
                        bool variable = text[0] == '$' && ((text[1] >= '0' && text[1] <= '9') ||
                                                           (text[1] == 'R' && text[2] >= '0' && text[2] <= '9'));
                        if (variable) {
                            line.Add(" ");
                            line.Add(text);
                        } else {
                            line.Add(" \"");
                            line.Add(text);
                            line.Add("\"");
                        }
                        break;
                    }
                    // The cast to u32 keeps a negative value at eight digits: -1 prints as
                    // 0xFFFFFFFF.
                    case kHex: line.Format(" 0x%.8llX", u32(v)); break;
                    case kNumber: line.Format(" %lld", v); break;
                    // Targets count from 1 while i counts from 0, and the output is relative to
                    // the current command. At i = 4, target 8 prints as +3 and target 3 as -2; 0
                    // stays a plain 0.
                    case kJump:
                        if (v == 0) line.Add(" 0");
                        else if (u64(u32(v)) > i) line.Format(" +%lld", u32(v) - i - 1);
                        else line.Format(" %lld", i64(v) - i64(i) - 1);
                        break;
                    case kVariable: AddVariable(&line, v); break;
                    default: break;
                }
            }
        }
        line.Add("\n");
        // A short write ends the rendering early with the result still true; false is kept for a
        // header without a usable table, when nothing has been written.
        if (output->Write(line.text, u32(line.length)) != line.length) return true;
    }
    return true;
}
