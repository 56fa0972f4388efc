// Expression rules: loading section 8, matching a rule with its negative
// expression, stage 1050 over the locations of a mail, and the built-in
// expressions.

#include "filterlib/antispam/AntiSpamExpressions.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "codecs/mime/CMimeMail.h"
#include "core/strings/AsciiCase.h"
#include "filterlib/antispam/AntiSpamEngine.h"
#include "filterlib/antispam/AntiSpamScanContext.h"
#include "filterlib/antispam/AntiSpamTagExpansion.h"

namespace {

// The "body" location reads at most this much of the body text.
constexpr u32 kBodyLocationLimit = 4096;
// Bit 0 of a record's flags word. CompileExpressionRule tests no other bit.
constexpr u32 kRuleIgnoreCase = 1;

// Compile puts text i into pattern i, so the order here decides which pattern a BuiltinExpression
// index gets. Reordering the texts changes what SearchBuiltin looks for. Case is set by the
// trailing flags: the second text ends in "/i", the others are case-sensitive.
const char* const kBuiltinTexts[kBuiltinCount] = {
    R"~(/^<[^<>\\ \t\n\r\x0b\x80-\xff]+\@[^<>\\ \t\n\r\x0b\x80-\xff]+>\s*$/)~",
    R"~(/\(\s*(HELO|EHLO)[\s\?=]*([^\s\?\)\]]+)[\s\?]*\)/i)~",
    R"~(/\s*(Sun|Mon|Tue|Wed|Thu|Fri|Sat)\s*,\s*\d/)~",
    R"~(/<[0-9a-f]{4,}\$[0-9a-f]{4,}\$[0-9a-f]{4,}\@\S+>/)~",
    R"~(/^(Alternate-Recipient|Antivirus|Approved|Delivery-Notification|Disclose-Recipients|Error-path|Language|Location|Newsletter-ID|PID|Rot|UID|X-BounceTrace|X-CS-IP|X-Company-Address|X-Company-City|X-Company-Country|X-Company-State|X-Company-Zip|X-E[Mm]ail|X-Encoding|X-Originating-Company|X-RMD-Text|X-SG4|X-SP-Track-ID|X-Webmail-Time|X-bounce-to)$/)~",
    R"~(/^<00[a-f0-9]{10}\$[a-f0-9]{8}\$[a-f0-9]{8}\@[A-Za-z]+>$/)~",
    R"~(/[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}/)~",
};

// Copied bytewise because the records hold strings of varying length, so a number can start at an
// unaligned offset. The bytes are taken in host order.
u32 ReadU32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Runs every rule of location over one text.
void MatchText(AntiSpamScanContext* ctx, const RuleLocation* location, const char* text, u32 length) {
    // Lets callers pass a header or text the mail does not have; nothing is searched and no rule
    // hits.
    if (text == nullptr)
        return;
    for (u64 i = 0; i < location->rules.Count(); ++i) {
        const ExpressionRule* rule = location->rules[i];
        if (MatchExpressionRule(rule, &ctx->regexScratch, &ctx->regexRegisters, text, length) != 0)
            ctx->hits.HitFormatted(ctx->FullTexts(), rule->number, "found in %s", location->name);
    }
}

void MatchText(AntiSpamScanContext* ctx, const RuleLocation* location, const char* text) {
    if (text != nullptr)
        MatchText(ctx, location, text, static_cast<u32>(std::strlen(text)));
}

// The texts of "header:NAME".
void MatchHeaders(AntiSpamScanContext* ctx, const RuleLocation* location, const char* name) {
    // FindHeader sets value and returns a cursor. Passing the cursor back resumes the search
    // behind it, so a header that occurs several times is tested once per occurrence.
    const char* value = nullptr;
    for (CMimeMail::Cursor c = ctx->mail->FindHeader(name, &value, nullptr); c != nullptr;
         c = ctx->mail->FindHeader(name, &value, c))
        MatchText(ctx, location, value);
}

// The texts of "contentheader:NAME[:PARAM]": that header (or parameter) of
// every part, "" where a part has none.
void MatchContentHeaders(AntiSpamScanContext* ctx, const RuleLocation* location, const char* spec) {
    char name[256];
    // "contentheader:content-type:name" arrives here as "content-type:name", giving name
    // "content-type" (n = 12) and param "name". Without a colon param stays null, which asks for
    // the header itself.
    const char* colon = std::strchr(spec, ':');
    size_t n = colon != nullptr ? static_cast<size_t>(colon - spec) : std::strlen(spec);
    // The name needs one byte for its terminator, so 255 characters is the longest that fits. Load
    // already limits the whole location name to 255.
    if (n >= sizeof name)
        return;
    std::memcpy(name, spec, n);
    name[n] = '\0';
    const char* param = colon != nullptr ? colon + 1 : nullptr;
    for (CMimePart* part = ctx->mail->topPart; part != nullptr; part = CMimeMail::GetNextPart(part, true))
        MatchText(ctx, location, part->GetHeaderParam(name, param, ""));
}

// Picks the texts by comparing the location name in lower case, the form Load stores. A name that
// fits no branch is ignored without an error, so its rules stay idle.
void MatchLocation(AntiSpamScanContext* ctx, const RuleLocation* location) {
    const char* name = location->name;
    if (std::strcmp(name, "body") == 0) {
        // The rendered text is preferred and the plain body text is the fallback. Pointer and
        // length have to come from the same source. A rendered text of 10000 bytes is searched in
        // its first 4096.
        const char* body = ctx->renderedText != nullptr ? ctx->renderedText : ctx->bodyText;
        u32 length = ctx->renderedText != nullptr ? ctx->renderedLength : ctx->bodyLength;
        MatchText(ctx, location, body, length < kBodyLocationLimit ? length : kBodyLocationLimit);
    } else if (std::strcmp(name, "subject") == 0) {
        MatchText(ctx, location, ctx->subject);
    } else if (std::strcmp(name, "to") == 0) {
        MatchText(ctx, location, ctx->to);
    } else if (std::strcmp(name, "from") == 0) {
        MatchText(ctx, location, ctx->from);
    } else if (std::strcmp(name, "url") == 0) {
        for (u64 i = 0; i < ctx->urls.Count(); ++i)
            MatchText(ctx, location, ctx->urls[i].text);
    } else if (std::strcmp(name, "appheader") == 0) {
        for (auto* node = ctx->mail->headerBlock.head; node != nullptr; node = node->next)
            MatchText(ctx, location, node->Text());
    } else if (std::strncmp(name, "header:", 7) == 0) {
        MatchHeaders(ctx, location, name + 7);
    } else if (std::strncmp(name, "contentheader:", 14) == 0) {
        MatchContentHeaders(ctx, location, name + 14);
    } else if (std::strcmp(name, "helo") == 0) {
        for (u64 i = 0; i < ctx->heloNames.Count(); ++i)
            MatchText(ctx, location, ctx->heloNames[i]);
    }
}

// Compiles a rule text. Its own trailing flags decide the case; a
// "/pattern/" without any keeps the record's ignore-case flag, which the
// compiler would otherwise drop for a delimited text.
bool CompileWithRecordCase(RegexPattern* pattern, const char* text, u32 options) {
    size_t n = std::strlen(text);
    // Both ends must be slashes and n at least 2, so a lone "/" is not taken for a delimited text.
    // "/abc/" (n = 5) becomes "/abc/i" in a block of 7 bytes: the text, the flag and the
    // terminator. "/abc/s" ends in a flag and is compiled as it stands.
    if ((options & REGEX_COMPILE_IGNORE_CASE) != 0 && n >= 2 && text[0] == '/' && text[n - 1] == '/') {
        char* flagged = static_cast<char*>(std::malloc(n + 2));
        if (flagged == nullptr)
            return false;
        std::memcpy(flagged, text, n);
        flagged[n] = 'i';
        flagged[n + 1] = '\0';
        bool ok = RegexCompile(pattern, flagged, -1, REGEX_SYNTAX_PERL, options) == 0;
        std::free(flagged);
        return ok;
    }
    return RegexCompile(pattern, text, -1, REGEX_SYNTAX_PERL, options) == 0;
}

} // namespace

// Also used for half-built rules, so both patterns must have been through RegexInit before the
// first call. The pointer is taken by reference and cleared, which CompileExpressionRule relies on
// for its null result.
void ExpressionRuleTraits::Release(ExpressionRule*& rule) {
    if (rule != nullptr) {
        RegexFree(&rule->main);
        RegexFree(&rule->negative);
        std::free(rule->text);
        delete rule;
    }
    rule = nullptr;
}

void RuleLocationTraits::Release(RuleLocation*& location) {
    if (location != nullptr) {
        std::free(location->name);
        delete location;
    }
    location = nullptr;
}

// Returns a rule the caller owns, or null when the text does not compile, its tags do not expand
// or memory runs out; the causes are not told apart.
ExpressionRule* CompileExpressionRule(u32 number, u32 flags, const char* text) {
    auto* rule = new (std::nothrow) ExpressionRule{};
    if (rule == nullptr)
        return nullptr;
    rule->number = number;
    // Both patterns are initialised before anything can fail, because Release frees both even when
    // the rule has no negative expression.
    RegexInit(&rule->main);
    RegexInit(&rule->negative);
    rule->text = strdup(text);
    u32 options = (flags & kRuleIgnoreCase) != 0 ? REGEX_COMPILE_IGNORE_CASE : 0;
    bool ok = rule->text != nullptr;
    // The prefix is compared with its case, and it selects tag expansion, the one path that can
    // give a rule a negative expression. The record's ignore-case flag reaches the main pattern
    // but not the negative one.
    if (ok && std::strncmp(text, "/<inter ", 8) == 0) {
        // The expansion buffers are large; they live on the heap.
        auto* expansion = new (std::nothrow) TagExpansion;
        ok = expansion != nullptr && ExpandRuleTags(text, expansion) &&
             CompileWithRecordCase(&rule->main, expansion->main, options);
        if (ok && expansion->hasNegative) {
            rule->hasNegative = true;
            ok = RegexCompile(&rule->negative, expansion->negative, -1, REGEX_SYNTAX_PERL, 0) == 0;
        }
        delete expansion;
    } else if (ok) {
        ok = CompileWithRecordCase(&rule->main, text, options);
    }
    if (!ok)
        ExpressionRuleTraits::Release(rule);
    return rule;
}

// Returns the rule number when some match of the main pattern does not contain the negative one,
// else 0. Example: in a text of 50 the main pattern matches 10 to 20. If the negative pattern is
// found in those 10 characters, the search goes on from 20; if not, the rule hits.
u32 MatchExpressionRule(const ExpressionRule* rule, RegexScratch* scratch, RegexRegisters* regs, const char* text,
                        u32 length) {
    int size = static_cast<int>(length);
    int start = 0;
    // With <= an empty text is still searched once, so a pattern that accepts nothing can hit the
    // "" that MatchContentHeaders supplies.
    while (start <= size) {
        if (RegexSearch(&rule->main, scratch, text, size, start, size - start, regs) < 0)
            return 0;
        if (!rule->hasNegative)
            return rule->number;
        // Offsets count from the start of text, not from start, since the whole text is passed to
        // each main search.
        int from = regs->start[0], to = regs->end[0];
        // The matched stretch is handed over as a text of its own, so the negative pattern cannot
        // see what surrounds it. Null registers keep this search from overwriting the main match.
        if (RegexSearch(&rule->negative, scratch, text + from, to - from, 0, to - from, nullptr) < 0)
            return rule->number;
        if (to <= 0 || to >= size)
            return 0;
        // An empty match must not search the same place again.
        start = to > start ? to : start + 1;
    }
    return 0;
}

// Appends the rule to the location of that name, creating it at first use, so locations run in the
// order they first appear. False means memory ran out; the rule is not released here because
// m_rules already holds it.
bool ExpressionRuleSet::AddLocation(const char* name, ExpressionRule* rule) {
    for (u64 i = 0; i < m_locations.Count(); ++i)
        if (std::strcmp(m_locations[i]->name, name) == 0)
            return m_locations[i]->rules.Append(rule);
    auto* location = new (std::nothrow) RuleLocation{};
    if (location == nullptr)
        return false;
    location->name = strdup(name);
    if (location->name == nullptr || !location->rules.Append(rule) || !m_locations.Append(location)) {
        RuleLocationTraits::Release(location);
        return false;
    }
    return true;
}

// A record is number (4 bytes), flags (4), expression and location list, both zero-terminated.
// "/ab/" with "body|url" takes 8 + 5 + 9 = 22 bytes, so the next record starts at 22. A record cut
// off by the end of data ends the load with true and keeps the rules read so far; false means
// memory ran out.
bool ExpressionRuleSet::Load(const u8* data, u64 size, const AntiSpamEngine* engine) {
    u64 pos = 0;
    while (pos + 8 < size) {
        u32 number = ReadU32(data + pos);
        u32 flags = ReadU32(data + pos + 4);
        const char* expression = reinterpret_cast<const char*>(data + pos + 8);
        const void* end = std::memchr(expression, 0, size - pos - 8);
        if (end == nullptr)
            return true;
        const char* locations = static_cast<const char*>(end) + 1;
        u64 used = static_cast<u64>(reinterpret_cast<const u8*>(locations) - data);
        const void* locationsEnd = used < size ? std::memchr(locations, 0, size - used) : nullptr;
        if (locationsEnd == nullptr)
            return true;
        // Advanced before compiling, so that skipping a rule moves on to the next record.
        pos = static_cast<u64>(static_cast<const u8*>(locationsEnd) - data) + 1;

        ExpressionRule* rule = CompileExpressionRule(number, flags, expression);
        if (rule == nullptr)
            continue;
        // Stored before its locations are added: from here on the set owns the rule, and later
        // failures must not release it.
        if (!m_rules.Append(rule)) {
            ExpressionRuleTraits::Release(rule);
            return false;
        }
        // Cost of the main pattern alone; a negative expression does not count towards the body
        // limit.
        int cost = RegexCost(&rule->main);
        // Split the location list at "|", trimmed and lower-cased.
        const char* p = locations;
        while (*p != '\0') {
            const char* bar = std::strchr(p, '|');
            const char* stop = bar != nullptr ? bar : p + std::strlen(p);
            const char* a = p;
            const char* b = stop;
            while (a < b && (*a == ' ' || *a == '\t'))
                ++a;
            while (b > a && (b[-1] == ' ' || b[-1] == '\t'))
                --b;
            // Moved on before the checks below, since their continue would otherwise read the same
            // name again. " Body | url" yields "body" and "url"; empty names and those over 255
            // characters are passed over.
            p = bar != nullptr ? bar + 1 : stop;
            if (a == b || b - a > 255)
                continue;
            char name[256];
            for (const char* c = a; c < b; ++c)
                name[c - a] = static_cast<char>(AsciiToLower(static_cast<u8>(*c)));
            name[b - a] = '\0';
            // Drops just the "body" location. The rule stays loaded and still runs in its other
            // locations.
            if (cost >= kMaxBodyCost && std::strcmp(name, "body") == 0) {
                engine->Log(kAntiSpamLogLoad, "drop regex for body(costs %u) %s", static_cast<u32>(cost),
                            rule->text);
                continue;
            }
            if (!AddLocation(name, rule))
                return false;
        }
    }
    return true;
}

// The expressions belong to the engine that all scans share, so they are only read here; hits,
// scratch memory and registers are those of ctx.
void ApplyExpressionRules(AntiSpamScanContext* ctx) {
    const auto& locations = ctx->engine->Expressions().Locations();
    for (u64 i = 0; i < locations.Count(); ++i)
        MatchLocation(ctx, locations[i]);
}

// Initialised here so that the destructor can free patterns Compile never reached.
BuiltinExpressions::BuiltinExpressions() {
    for (RegexPattern& p : m_patterns)
        RegexInit(&p);
}

BuiltinExpressions::~BuiltinExpressions() {
    for (RegexPattern& p : m_patterns)
        RegexFree(&p);
}

// Stops at the first text that does not compile; the patterns after it stay initialised but empty.
bool BuiltinExpressions::Compile() {
    for (u32 i = 0; i < kBuiltinCount; ++i)
        if (RegexCompile(&m_patterns[i], kBuiltinTexts[i], -1, REGEX_SYNTAX_PERL, 0) != 0)
            return false;
    return true;
}

// Returns the result of RegexSearch, negative when nothing matches. The match positions are left
// in ctx->regexRegisters until the next search that uses them, so read them before running
// another. text must not be null.
int SearchBuiltin(AntiSpamScanContext* ctx, BuiltinExpression n, const char* text) {
    int length = static_cast<int>(std::strlen(text));
    return RegexSearch(ctx->engine->Builtins().Get(n), &ctx->regexScratch, text, length, 0, length,
                       &ctx->regexRegisters);
}
