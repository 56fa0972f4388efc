#pragma once
// FResponseFile: an administrator-editable page or mail text with variables
// ("%NAME%"), parsed once into a list of items: literal text, variables, the
// status line and the end of the HTTP header, and the markers of conditional
// sections. FResponseReader (FResponseReader.h) renders it; any number of
// readers may render one parsed file at the same time, since a parsed file
// never changes.
//
// Files come from the configuration directory (administrator input). A file
// without a valid status line and blank line is served as a 503 text/plain
// page with the whole file as body.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"

class FResponseReader;

class FResponseFile {
public:
    // One piece of the parsed text. It points into the file's data.
    class item {
    public:
        item(const char* data, u32 length, i32 word = 0) : data(data), length(length), word(word) {}
        virtual ~item() = default;
        // Writes the next bytes of this item into out (at most space), going
        // on from the reader's offset within the item. Returns the count; 0
        // when the item has nothing more.
        virtual u32 produce(u8* out, u32 space, FResponseReader& reader) const = 0;

        item* next = nullptr;
        const char* data;
        u32 length;
        i32 word;  // kind-specific: status code, or conditional kind
    };
    class text;
    class var;
    class headerStatus;
    class headerEnd;
    class conditional;

    FResponseFile() = default;
    ~FResponseFile();
    FResponseFile(const FResponseFile&) = delete;
    FResponseFile& operator=(const FResponseFile&) = delete;

    // Reads the file and parses it (bodyOnly: no HTTP header handling, for
    // mail bodies). On false the error text holds "response-file '%s':
    // Failed to open", "... Out of memory" (4 GiB or more, or no memory) or
    // "... Unexpected end of file", and the object holds no parsed text.
    bool LoadFile(const char* path, FString& error, bool bodyOnly);
    // Copies the text and parses it; on false the error text holds
    // "string-template 0x%p: Out of memory".
    bool LoadString(const char* text, u32 length, FString& error, bool bodyOnly);

    const item* First() const { return m_items; }
    // True when the parsed text begins with an HTTP header (pages).
    bool HasHeader() const { return m_hasHeader; }

private:
    void Free();
    // Parses m_data[0, m_length); false when an item could not be allocated.
    bool Parse(bool bodyOnly);
    bool ParseVariables(u32 start);
    bool ParseHeader();
    bool ParseConditionals();
    // Splits it at (offset, length): it keeps the bytes before, made (of the
    // given kind) takes the range, a new text item the bytes after. Empty
    // remainders are dropped; *link is the link that points to it. Returns
    // the item after made (where a search goes on), or null on no memory
    // (made is then deleted).
    item* Split(item** link, u32 offset, u32 length, item* made);

    char* m_data = nullptr;  // the whole text plus a zero; owned
    u32 m_length = 0;
    item* m_items = nullptr;  // owned, in text order
    bool m_hasHeader = false;
};
