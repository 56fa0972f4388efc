// Rendering a parsed response file.

#include "service/pages/FResponseReader.h"

#include "net/httpproto/HttpTables.h"

// A file without a header starts with a null bodyEscaper, so its values go out unescaped.
FResponseReader::FResponseReader(Callback callback, void* context, const FResponseFile& file)
    : bodyEscaper(file.HasHeader() ? &g_htmlPageTextEscaper : nullptr),
      m_callback(callback),
      m_context(context),
      m_item(file.First()),
      m_inHeader(file.HasHeader()) {}

u32 FResponseReader::Read(u8* out, u32 space) {
    headerEndPos = nullptr;
    u32 total = 0;
    while (m_item && space > 0) {
        u32 n = m_item->produce(out, space, *this);
        if (n == 0) {
            m_item = m_item->next;
            m_offset = 0;
            continue;
        }
        m_offset += n;
        out += n;
        total += n;
        // A short count means the item is finished. One that filled the space exactly stays
        // current and answers 0 on the next call.
        if (n < space) {
            m_item = m_item->next;
            m_offset = 0;
        }
        space -= n;
    }
    return total;
}

void FResponseReader::RenderToString(FString& text) {
    text.CutRight(text.Length());
    u8 piece[4096];
    for (u32 n; (n = Read(piece, sizeof piece)) != 0;) text.Append(piece, n);
}

// A pieceSize of 0 or above 4096 becomes 4096. After a short write the reader has already passed
// that piece, so calling again does not resend it.
bool FResponseReader::RenderToWriter(CSeqWrite& sink, u32 pieceSize) {
    u8 piece[4096];
    if (pieceSize == 0 || pieceSize > sizeof piece) pieceSize = sizeof piece;
    for (u32 n; (n = Read(piece, pieceSize)) != 0;) {
        if (sink.Write(piece, n) != n) return false;
    }
    return true;
}
