#pragma once
// FResponseReader: renders a parsed FResponseFile piece by piece into a
// caller's buffer, asking a callback for the value of each variable. One
// reader per response; it holds no ownership of the file.
//
// Values go into the page escaped: before the end of the HTTP header with
// the attribute escaper (no CR or LF can start a header line of its own),
// after it with the reader's body escaper (the HTML page text escaper for
// pages, which keeps blanks as they are; none for body-only files). A callback that has built safe HTML itself
// answers kVarRaw.

#include "core/strings/FString.h"
#include "core/strings/FStringReplacer.h"
#include "core/text/SeqIo.h"
#include "core/winport/WinTypes.h"
#include "service/pages/FResponseFile.h"

class FResponseReader {
public:
    // Callback answers.
    enum : int {
        kVarUnknown = 0,  // the variable is written back as "%NAME%"
        kVarText = 1,     // value is plain text: the reader escapes it
        kVarRaw = 2,      // value is safe as it stands
    };
    // Sets value for the name (length bytes, not terminated) and answers
    // one of the codes above.
    using Callback = int (*)(void* context, const char* name, u32 length, FString& value);

    FResponseReader(Callback callback, void* context, const FResponseFile& file);

    // Fills out with up to space bytes; returns the count, 0 only at the end.
    u32 Read(u8* out, u32 space);

    // Renders the rest into text (replacing it).
    void RenderToString(FString& text);
    // Renders the rest in pieces of pieceSize bytes into sink; false when the
    // sink refused a piece.
    bool RenderToWriter(CSeqWrite& sink, u32 pieceSize = 4096);

    // The request's version (major * 256 + minor; 1.0 until set): the status
    // line follows it.
    u32 httpVersion = 256;
    // Header lines inserted at the end of the header (each ending in CR LF).
    FString headerText;
    // Points behind the header in the output of the last Read, or null.
    const u8* headerEndPos = nullptr;
    // Shows sections between "<!--ELEVATE_PRIVILEGES" or
    // "<!--QUARANTINE_STORE" and "-->"; hidden when false.
    bool showConditional = false;
    // Escaper of values in the body; null to insert them unchanged.
    const FStringReplacer* bodyEscaper;

    // A place in the rendering, for sections that repeat (the loops of the
    // listing and form pages). A variable callback takes the mark of its
    // own item; a later callback's ResumeAfter makes the reader go on with
    // the item after the marked one once that callback returns.
    struct Mark {
        const FResponseFile::item* item = nullptr;
        bool skipping = false;
        bool inHeader = false;
    };
    Mark GetMark() const { return Mark{m_item, m_skipping, m_inHeader}; }
    void ResumeAfter(const Mark& mark) {
        m_item = mark.item;
        m_offset = 0;
        m_skipping = mark.skipping;
        m_inHeader = mark.inHeader;
    }

private:
    friend class FResponseFile::text;
    friend class FResponseFile::var;
    friend class FResponseFile::headerStatus;
    friend class FResponseFile::headerEnd;
    friend class FResponseFile::conditional;

    Callback m_callback;
    void* m_context;
    const FResponseFile::item* m_item;
    u32 m_offset = 0;
    bool m_skipping = false;
    bool m_inHeader;
    FString m_value;  // scratch for variable values
};
