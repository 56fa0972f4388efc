// The HTML escapers of generated pages.

#include "net/httpproto/HtmlEscapers.h"

#include "net/httpproto/HttpTables.h"

void InitHtmlPageTextEscaper(FStringReplacer& replacer) {
    replacer.Add('\n', "<BR>\r\n");
    replacer.Add('\r', "");
    replacer.Add('<', "&lt;");
    replacer.Add('>', "&gt;");
    replacer.Add('&', "&amp;");
    replacer.Add('"', "&quot;");
}

void InitHtmlTextEscaper(FStringReplacer& replacer) {
    InitHtmlPageTextEscaper(replacer);
    replacer.Add(' ', "&nbsp;");
}

void InitHtmlAttributeEscaper(FStringReplacer& replacer) {
    replacer.Add(' ', "&#32;");
    replacer.Add('\n', "&#10;");
    replacer.Add('\r', "&#13;");
    replacer.Add('<', "&lt;");
    replacer.Add('>', "&gt;");
    replacer.Add('&', "&amp;");
    replacer.Add('"', "&quot;");
}

void EscapeHtmlText(FString& text) { text.ApplyReplacer(g_htmlTextEscaper); }

void EscapeHtmlAttribute(FString& text) { text.ApplyReplacer(g_htmlAttributeEscaper); }

bool MakeSafeLinkTarget(FString& url) {
    // A javascript:, data: or scheme-less target in a page that the proxy
    // generates would run in the context of the blocked site.
    if (url.CompareNoCaseAt("http://", 7, 0) != 0 && url.CompareNoCaseAt("https://", 8, 0) != 0) {
        url.Empty();
        return false;
    }
    EscapeHtmlAttribute(url);
    return true;
}
