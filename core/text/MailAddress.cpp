/*
 * Recognizes mail addresses and host names by recursive descent: character tests feed the label
 * and text recognizers, those feed ParseDomain and ParseLocalPart, and ParseMailbox joins the two
 * around "@". A run of characters is taken as far as it goes and is not shortened afterwards to
 * make a match; success is reported through SetEnd, so a caller continues at the position it
 * received. ParseHostName judges the last label by its shape and does not look into the list of
 * top-level domains, which only IsKnownTld reads.
 */
#include "core/text/MailAddress.h"

#include <string.h>

#include "core/text/Ipv4Text.h"

namespace {

// Every known top-level domain in upper case, each between blanks.
const char kTldList[] =
    " AC ACADEMY AD AE AERO AF AG AGENCY AI AL AM AN AO AQ AR ARPA AS ASIA AT AU AW AX AZ BA "
    "BARGAINS BB BD BE BERLIN BF BG BH BI BIKE BIZ BJ BLUE BM BN BO BOUTIQUE BR BS BT BUILD "
    "BUILDERS BUZZ BV BW BY BZ CA CAB CAMERA CAMP CAREERS CAT CATERING CC CD CENTER CEO CF "
    "CG CH CHEAP CI CK CL CLEANING CLOTHING CLUB CM CN CO CODES COFFEE COM COMMUNITY COMPANY "
    "COMPUTER CONSTRUCTION CONTRACTORS COOL COOP CR CRUISES CU CV CW CX CY CZ DANCE DATING "
    "DE DEMOCRAT DIAMONDS DIRECTORY DJ DK DM DO DOMAINS DZ EC EDU EDUCATION EE EG EMAIL "
    "ENTERPRISES EQUIPMENT ER ES ESTATE ET EU EVENTS EXPERT EXPOSED FARM FI FJ FK FLIGHTS "
    "FLORIST FM FO FR GA GALLERY GB GD GE GF GG GH GI GIFT GL GLASS GM GN GOV GP GQ GR "
    "GRAPHICS GS GT GU GUITARS GURU GW GY HK HM HN HOLDINGS HOLIDAY HOUSE HR HT HU ID IE IL "
    "IM IMMOBILIEN IN INFO INSTITUTE INT INTERNATIONAL IO IQ IR IS IT JE JM JO JOBS JP "
    "KAUFEN KE KG KH KI KIM KITCHEN KIWI KM KN KP KR KW KY KZ LA LAND LB LC LI LIGHTING LIMO "
    "LINK LK LR LS LT LU LUXURY LV LY MA MANAGEMENT MARKETING MC MD ME MENU MG MH MIL MK ML "
    "MM MN MO MOBI MODA MONASH MP MQ MR MS MT MU MUSEUM MV MW MX MY MZ NA NAGOYA NAME NC NE "
    "NET NF NG NI NINJA NL NO NP NR NU NZ OM ONL ORG PA PARTNERS PE PF PG PH PHOTO "
    "PHOTOGRAPHY PHOTOS PICS PINK PK PL PLUMBING PM PN POST PR PRO PROPERTIES PS PT PW PY QA "
    "RE RECIPES RED RENTALS REPAIR REPORT RICH RO RS RU RUHR RW SA SB SC SD SE SEXY SG SH "
    "SHIKSHA SHOES SI SINGLES SJ SK SL SM SN SO SOCIAL SOLAR SOLUTIONS SR ST SU SUPPORT SV "
    "SX SY SYSTEMS SZ TATTOO TC TD TECHNOLOGY TEL TF TG TH TIENDA TIPS TJ TK TL TM TN TO "
    "TODAY TOKYO TOOLS TP TR TRAINING TRAVEL TT TV TW TZ UA UG UK UNO US UY UZ VA VC VE "
    "VENTURES VG VI VIAJES VN VOTING VOYAGE VU WANG WATCH WED WF WIEN WORKS WS XN--3BST00M "
    "XN--3DS443G XN--3E0B707E XN--45BRJ9C XN--55QW42G XN--55QX5D XN--6FRZ82G XN--6QQ986B3XL "
    "XN--80AO21A XN--80ASEHDB XN--80ASWG XN--90A3AC XN--CLCHC0EA0B2G2A9GCD XN--FIQ228C5HS "
    "XN--FIQ64B XN--FIQS8S XN--FIQZ9S XN--FPCRJ9C3D XN--FZC2C9E2C XN--GECRJ9C XN--H2BRJ9C "
    "XN--IO0A7I XN--J1AMH XN--J6W193G XN--KPRW13D XN--KPRY57D XN--L1ACC XN--LGBBAT1AD8J "
    "XN--MGB9AWBF XN--MGBA3A4F16A XN--MGBAAM7A8H XN--MGBAYH7GPA XN--MGBBH1A71E "
    "XN--MGBC0A9AZCG XN--MGBERP4A5D4AR XN--MGBX4CD0AB XN--NGBC5AZD XN--O3CW4H XN--OGBPF8FL "
    "XN--P1AI XN--PGBS0DH XN--Q9JYB4C XN--S9BRJ9C XN--UNUP4Y XN--WGBH1C XN--WGBL6A "
    "XN--XKC2AL3HYE2A XN--XKC2DL3A5EE0H XN--YFRO4I67O XN--YGBI2AMMX XN--ZFR164B XXX YE YT ZA "
    "ZM ZONE ZW ";

bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }
bool IsLetter(u8 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsLetterOrDigit(u8 c) { return IsLetter(c) || IsDigit(c); }
bool IsLabelChar(u8 c) { return IsLetterOrDigit(c) || c == '-'; }
u8 ToUpper(u8 c) { return c >= 'a' && c <= 'z' ? static_cast<u8>(c - 32) : c; }

// Control characters, the terminating 0 among them, are refused through IsMailSpecial, so a run of
// atom characters ends with the string.
bool IsAtomChar(u8 c) { return c < 0x80 && c != ' ' && c != '<' && c != '>' && !IsMailSpecial(c); }

bool IsQuotedTextChar(u8 c) {
    return c >= 0x01 && c < 0x80 && c != '\r' && c != '\n' && c != '"' && c != '\\';
}

// A backslash and a character 0x01-0x7F.
bool IsQuotedPair(const char* p) {
    if (p[0] != '\\')
        return false;
    // The lower bound keeps a backslash at the very end of the text from forming a pair with the
    // terminating 0, over which SkipCharsAndPairs would otherwise step.
    u8 next = static_cast<u8>(p[1]);
    return next >= 0x01 && next < 0x80;
}

// Runs over the characters that accept(start, position) takes and over
// quoted pairs; returns where that stops.
template <typename Accept>
const char* SkipCharsAndPairs(const char* text, Accept accept) {
    const char* p = text;
    for (;;) {
        // accept has to refuse the terminating 0 and the backslash: the first ends the loop, the
        // second is left for the pair test. For "a\@b@" as a dot atom the run covers "a\@b" and
        // stops at the second "@".
        if (accept(text, p))
            ++p;
        else if (IsQuotedPair(p))
            p += 2;
        else
            return p;
    }
}

BOOL SetEnd(const char** end, const char* p) {
    if (end)
        *end = p;
    return TRUE;
}

} // namespace

BOOL IsMailSpecial(u8 c) {
    if (c < 0x20 || c == 0x7F)
        return TRUE;
    return strchr("()[\\],.:;@\"", c) != nullptr ? TRUE : FALSE;
}

BOOL IsMailSpecialOrAngle(u8 c) { return c == '<' || c == '>' || IsMailSpecial(c); }

BOOL ParseLabelChars(const char* text, const char** end) {
    const char* p = text;
    while (IsLabelChar(static_cast<u8>(*p)))
        ++p;
    return p == text ? FALSE : SetEnd(end, p);
}

BOOL ParseDomainLabel(const char* text, const char** end) {
    if (!IsLetterOrDigit(static_cast<u8>(*text)))
        return FALSE;
    const char* p = text;
    while (IsLabelChar(static_cast<u8>(*p)))
        ++p;
    return p[-1] == '-' ? FALSE : SetEnd(end, p);
}

BOOL ParseDomainLiteral(const char* text, const char** end) {
    const char* p;
    if (text[0] == '#')
        return SkipDigits(text + 1, end);
    if (text[0] == '[' && ParseDottedQuad(text + 1, &p) && *p == ']')
        return SetEnd(end, p + 1);
    return FALSE;
}

BOOL ParseSubDomain(const char* text, const char** end) {
    return ParseDomainLabel(text, end) || ParseDomainLiteral(text, end);
}

BOOL ParseDomain(const char* text, const char** end) {
    const char* p;
    if (!ParseSubDomain(text, &p) || *p != '.')
        return FALSE;
    const char* next;
    // p moves only after a complete sub-domain. With "b.c." it stays on the last dot, and
    // IsValidMailbox, which wants the text to end there, returns FALSE.
    while (*p == '.' && ParseSubDomain(p + 1, &next))
        p = next;
    return SetEnd(end, p);
}

BOOL ParseHostName(const char* text, const char** end) {
    const char* p;
    if (!ParseDomainLabel(text, &p))
        return FALSE;
    // Stays null until a second label is read, which makes a single name such as "localhost" fail.
    const char* last = nullptr;
    const char* next;
    while (*p == '.' && ParseDomainLabel(p + 1, &next)) {
        last = p + 1;
        p = next;
    }
    if (!last)
        return FALSE;
    size_t len = static_cast<size_t>(p - last);
    if (len < 2)
        return FALSE;
    bool letters = true;
    for (const char* q = last; q < p; ++q)
        letters = letters && IsLetter(static_cast<u8>(*q));
    bool idn = len >= 8 && ToUpper(static_cast<u8>(last[0])) == 'X' &&
               ToUpper(static_cast<u8>(last[1])) == 'N' && last[2] == '-' && last[3] == '-';
    return letters || idn ? SetEnd(end, p) : FALSE;
}

BOOL ParseQuotedText(const char* text, const char** end) {
    const char* p = SkipCharsAndPairs(
        text, [](const char*, const char* q) { return IsQuotedTextChar(static_cast<u8>(*q)); });
    return p == text ? FALSE : SetEnd(end, p);
}

// ParseQuotedText needs at least one character, so a pair of quotes with nothing between them is
// refused.
BOOL ParseQuotedString(const char* text, const char** end) {
    const char* p;
    if (text[0] != '"' || !ParseQuotedText(text + 1, &p) || *p != '"')
        return FALSE;
    return SetEnd(end, p + 1);
}

BOOL ParseDotAtom(const char* text, const char** end) {
    // A "." may not come first.
    const char* p = SkipCharsAndPairs(text, [](const char* start, const char* q) {
        return IsAtomChar(static_cast<u8>(*q)) || (*q == '.' && q != start);
    });
    return p == text ? FALSE : SetEnd(end, p);
}

BOOL ParseLocalPart(const char* text, const char** end) {
    // The two forms cannot overlap: a double quote is a mail special and never starts a dot atom.
    return ParseDotAtom(text, end) || ParseQuotedString(text, end);
}

BOOL ParseMailbox(const char* text, const char** end) {
    const char* p;
    if (!ParseLocalPart(text, &p) || *p != '@')
        return FALSE;
    return ParseDomain(p + 1, end);
}

BOOL IsValidMailbox(const char* text) {
    const char* end;
    // end is set only when ParseMailbox succeeds, so the test of *end must come second.
    return ParseMailbox(text, &end) && *end == 0 ? TRUE : FALSE;
}

BOOL IsKnownTld(const char* name) {
    // The name between blanks, as it stands in the list; a blank inside the
    // name would match across two entries, so such a name is never known.
    char key[62];
    size_t n = 0;
    key[n++] = ' ';
    // At most 59 characters are copied, which leaves room for the closing blank and the 0 in the
    // 62 bytes. A longer name is cut, yet cannot match, as no entry is near that length.
    for (const char* p = name; *p && n < 60; ++p) {
        if (*p == ' ')
            return FALSE;
        key[n++] = static_cast<char>(ToUpper(static_cast<u8>(*p)));
    }
    if (n == 1)
        return FALSE;
    // The blanks on both sides force whole entries: neither "MUSEU" nor "USEUM" is found inside
    // "MUSEUM".
    key[n++] = ' ';
    key[n] = 0;
    return strstr(kTldList, key) != nullptr ? TRUE : FALSE;
}

// A quote flips the state before c is compared, so asking for the double quote itself gives null.
// An unpaired quote hides everything behind it.
const char* FindFirstUnquoted(const char* text, char c) {
    bool quoted = false;
    for (const char* p = text; *p; ++p) {
        if (*p == '"')
            quoted = !quoted;
        else if (*p == c && !quoted)
            return p;
    }
    return nullptr;
}

// Counts quotes from the end. With paired quotes this agrees with FindFirstUnquoted on what is
// quoted; an unpaired one hides the text in front of it instead of the text behind.
const char* FindLastUnquoted(const char* text, char c) {
    bool quoted = false;
    // Stepping back before the read lets text[0] be examined while p never goes below text; an
    // empty text skips the loop.
    for (const char* p = text + strlen(text); p > text;) {
        --p;
        if (*p == '"')
            quoted = !quoted;
        else if (*p == c && !quoted)
            return p;
    }
    return nullptr;
}

BOOL SkipDigits(const char* text, const char** end) {
    const char* p = text;
    while (IsDigit(static_cast<u8>(*p)))
        ++p;
    return p == text ? FALSE : SetEnd(end, p);
}

BOOL IsAllDigits(const char* text) {
    const char* end;
    return SkipDigits(text, &end) && *end == 0 ? TRUE : FALSE;
}
