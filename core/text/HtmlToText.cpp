// HTML to plain text in one pass over the input.

#include "core/text/HtmlToText.h"

#include "core/strings/AsciiCase.h"
#include "core/text/HtmlEntities.h"
#include "core/text/TextMatch.h"

namespace {

enum class TagWord { None, LineBreak, Cell, Head, HeadEnd, Style, Script };

// True when text begins with word, letters compared without regard to case.
bool StartsNoCase(const char* text, const char* word) {
    for (; *word != 0; ++text, ++word) {
        if (*text == 0 || !AsciiEqualNoCase(static_cast<u8>(*text), static_cast<u8>(*word))) return false;
    }
    return true;
}

// Classifies the tag whose text starts at tag (just behind "<").
TagWord ClassifyTag(const char* tag) {
    static const char* const kLineBreaks[] = {"br>", "p>", "/p>", "/tr>", "/div>"};
    for (const char* word : kLineBreaks) {
        if (StartsNoCase(tag, word)) return TagWord::LineBreak;
    }
    if ((tag[0] == '/' && (tag[1] == 'h' || tag[1] == 'H')) && tag[2] >= '0' && tag[2] <= '9' && tag[3] == '>')
        return TagWord::LineBreak;
    if (StartsNoCase(tag, "td>")) return TagWord::Cell;
    if (StartsNoCase(tag, "head>")) return TagWord::Head;
    if (StartsNoCase(tag, "/head>")) return TagWord::HeadEnd;
    if (StartsNoCase(tag, "STYLE")) return TagWord::Style;
    if (StartsNoCase(tag, "SCRIPT")) return TagWord::Script;
    return TagWord::None;
}

class Converter {
public:
    Converter(char* out, const char* in) : m_out(out), m_p(in) {}

    void Run() {
        while (*m_p != 0) {
            char c = *m_p;
            if (c == '<') {
                StartTag();
            } else if (c == '>') {
                EndTag();
            } else if (m_inTag) {
                if (c == '"') SkipQuoted();
                else ++m_p;
            } else {
                if (c != '\r' && c != '\n') m_out[m_w++] = c;
                ++m_p;
            }
        }
        m_out[m_w] = 0;
        DecodeHtmlEntities(m_out, m_out);
    }

private:
    // At "<": acts on the tag word, then stays in the tag up to its ">".
    // Every write here is at most as long as the tag text read so far, so
    // writing in place never overtakes the input.
    void StartTag() {
        const char* tag = m_p + 1;
        switch (ClassifyTag(tag)) {
        case TagWord::LineBreak:
            m_out[m_w++] = '\r';
            m_out[m_w++] = '\n';
            break;
        case TagWord::Cell: m_out[m_w++] = ' '; break;
        case TagWord::Head: m_inHead = true; break;
        case TagWord::HeadEnd:
            if (m_inHead) {
                m_w = 0;
                m_inHead = false;
            }
            break;
        case TagWord::Style: SkipElement("</style", &m_noStyleEnd); break;
        case TagWord::Script: SkipElement("</script", &m_noScriptEnd); break;
        case TagWord::None: break;
        }
        m_inTag = true;
        ++m_p;
    }

    // Jumps to the closing tag of a style or script element; without one the
    // tag is an ordinary one. A failed search is remembered: no later tag
    // can find the closing text either, and searching again for every tag
    // would make the pass quadratic.
    void SkipElement(const char* closing, bool* missing) {
        if (*missing) return;
        const char* end = FindTextNoCase(m_p, closing);
        if (end == nullptr) {
            *missing = true;
            return;
        }
        // m_p is advanced past the "<" of the closing tag by StartTag.
        m_p = end;
    }

    // At ">": the tag ends; white space behind it is passed over, and text
    // that follows gets one blank in front.
    void EndTag() {
        m_inTag = false;
        ++m_p;
        while (*m_p == ' ' || *m_p == '\t' || *m_p == '\r' || *m_p == '\n') ++m_p;
        if (*m_p != 0 && *m_p != '<') m_out[m_w++] = ' ';
    }

    // At a double quote inside a tag: skips to the partner quote on the same
    // line, or only the quote itself when there is none.
    void SkipQuoted() {
        const char* q = m_p + 1;
        while (*q != 0 && *q != '"' && *q != '\r' && *q != '\n') ++q;
        m_p = *q == '"' ? q + 1 : m_p + 1;
    }

    char* m_out;
    const char* m_p;
    size_t m_w = 0;
    bool m_inTag = false;
    bool m_inHead = false;
    bool m_noStyleEnd = false;
    bool m_noScriptEnd = false;
};

}  // namespace

void HtmlToText(char* out, const char* in) {
    Converter converter(out, in);
    converter.Run();
}
