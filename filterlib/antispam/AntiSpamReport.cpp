// Finishing a scan and its report: the nested message's hits merged in,
// the total points of the defined rules, and the text, HTML or name-list
// report written into the caller's buffer, never past its end.

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "filterlib/antispam/AntiSpamMeta.h"
#include "filterlib/antispam/AntiSpamScanContext.h"

namespace {

// Hits of a nested message that stay out of the outer result.
const u32 kNestedOnlyRules[] = {3, 4, 15, 16, 17, 18};

constexpr u32 kSubjectPreview = 59;
constexpr u32 kBodyPreview = 109;
constexpr u32 kHtmlRow = 1024;
constexpr u32 kTableEndRoom = 9;

// A bounded writer into the caller's buffer; the text stays terminated.
class ReportWriter {
public:
    ReportWriter(char* buffer, u32 length) : m_buffer(buffer), m_length(length) {
        if (m_length > 0)
            m_buffer[0] = '\0';
    }
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (m_used + 1 >= m_length)
            return;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(m_buffer + m_used, m_length - m_used, format, args);
        va_end(args);
        if (n > 0)
            m_used += static_cast<u32>(n) < m_length - m_used ? static_cast<u32>(n) : m_length - m_used - 1;
    }
    u32 Room() const { return m_length - m_used; }
    u32 Used() const { return m_used; }

private:
    char* m_buffer;
    u32 m_length;
    u32 m_used = 0;
};

// The first limit characters of text with CR removed and LF as a blank;
// escaped for HTML when html is set.
void Preview(const char* text, u32 limit, bool html, char* out, u32 size) {
    u32 o = 0;
    for (u32 i = 0; text != nullptr && text[i] != '\0' && i < limit; ++i) {
        char c = text[i];
        if (c == '\r')
            continue;
        if (c == '\n')
            c = ' ';
        const char* escape = nullptr;
        if (html) {
            if (c == '&')
                escape = "&amp;";
            else if (c == '<')
                escape = "&lt;";
            else if (c == '>')
                escape = "&gt;";
            else if (c == '"')
                escape = "&quot;";
        }
        size_t n = escape != nullptr ? std::strlen(escape) : 1;
        if (o + n + 1 > size)
            break;
        if (escape != nullptr)
            std::memcpy(out + o, escape, n);
        else
            out[o] = c;
        o += static_cast<u32>(n);
    }
    out[o] = '\0';
}

using Visit = void (*)(void* state, const RuleDefinition& rule, const char* description, const char* text);

// Sums the points of the defined hits and calls visit for each of them.
i32 ForEachDefinedHit(const AntiSpamScanContext* ctx, Visit visit, void* state) {
    i32 total = 0;
    const CMyHashTable& table = ctx->hits.Table();
    for (CMyHashTable::Entry* e = table.GetFirst(); e != nullptr;) {
        u32 number;
        std::memcpy(&number, e->Key(), 4);
        RuleDefinition rule = ctx->engine->Rule(number);
        if (rule.number != 0) {
            total += rule.points;
            if (visit != nullptr)
                visit(state, rule, ctx->engine->Description(number),
                      e->valueSize > 0 ? static_cast<const char*>(e->value) : nullptr);
        }
        if (!table.GetNext(e))
            break;
    }
    return total;
}

struct ReportState {
    ReportWriter* writer;
    bool html;
};

void FullRow(void* state, const RuleDefinition& rule, const char* description, const char* text) {
    auto* s = static_cast<ReportState*>(state);
    if (!s->html) {
        if (s->writer->Used() > 0)
            s->writer->Print("\n");
        s->writer->Print("%5d %-22s %-48s", rule.points, rule.name, description);
        if (text != nullptr)
            s->writer->Print(" %s", text);
        return;
    }
    char row[kHtmlRow];
    int n = std::snprintf(row, sizeof row, "<tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td></tr>", rule.points,
                          rule.name, description, text != nullptr ? text : "");
    // A row goes in only while "</table>" still fits behind it.
    if (n >= 0 && s->writer->Room() > kTableEndRoom && static_cast<u32>(n) < s->writer->Room() - kTableEndRoom)
        s->writer->Print("%s", row);
}

void NameItem(void* state, const RuleDefinition& rule, const char*, const char*) {
    auto* s = static_cast<ReportState*>(state);
    if (rule.name[0] == '_' && rule.points == 0)
        return;
    s->writer->Print(s->writer->Used() > 0 ? ",%s" : "%s", rule.name);
}

} // namespace

i32 FinishScan(AntiSpamScanContext* ctx, char* buffer, u32 length, bool html) {
    if (ctx->nested != nullptr) {
        FinishScan(ctx->nested, nullptr, 0, html);
        ctx->hits.Merge(ctx->nested->hits, kNestedOnlyRules, sizeof kNestedOnlyRules / sizeof kNestedOnlyRules[0]);
        delete ctx->nested;
        ctx->nested = nullptr;
    }
    ctx->SetStatus(kStatusDnsAnswers);
    if (ctx->resolver != nullptr)
        EvaluateDnsAnswers(ctx);
    ctx->SetStatus(kStatusMetaRules);
    EvaluateMetaRules(ctx);
    ctx->SetStatus(kStatusReport);

    u32 level = buffer != nullptr && length > 0 ? ctx->request.detailLevel : 0;
    // A given buffer never keeps the caller's old bytes as a report.
    ReportWriter writer(buffer, buffer != nullptr ? length : 0);
    if (level != 1 && level != 2)
        return ForEachDefinedHit(ctx, nullptr, nullptr);
    ReportState state{&writer, html};
    if (level == 1)
        return ForEachDefinedHit(ctx, NameItem, &state);

    char preview[kBodyPreview * 6 + 1];
    Preview(ctx->subject, kSubjectPreview, html, preview, sizeof preview);
    writer.Print(html ? "<p>Content preview: %s<br>" : "Content preview: %s\n", preview);
    const char* body = ctx->renderedText != nullptr && ctx->renderedText[0] != '\0' ? ctx->renderedText
                                                                                     : ctx->bodyText;
    Preview(body, kBodyPreview, html, preview, sizeof preview);
    writer.Print(html ? "%s</p><table>" : "  %s\n", preview);
    i32 total = ForEachDefinedHit(ctx, FullRow, &state);
    if (html)
        writer.Print("</table>");
    return total;
}
