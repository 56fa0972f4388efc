#pragma once
// CUnpackNsis: the payload files of an NSIS installer (type 26; the 2.x
// data layout, with the 8-bit strings of NSIS 2 and of NSIS 3's "Unicode
// false" or the UTF-16 strings of NSIS 3's default "Unicode true"), found
// through the EXTRACTFILE commands of the installer's header, plus the
// installer script rendered as text ("script.nsi").
// Blocks are stored, deflated, bzip2- or LZMA-compressed, one by one or as
// one solid stream.
//
// Installers come from outside: every offset, size and string reference
// is checked against the header, strings are expanded into bounded
// buffers, and a solid stream is decoded on demand under the output limit
// up to the block wanted, never held in memory as a whole.

#include "unpack/frame/CUnpack.h"

class NsisSink;

class CUnpackNsis : public CUnpackT<ZIPLIBITEM32, u32> {
public:
    static constexpr i32 kScriptBlock = -185;
    static constexpr i32 kHeaderBlock = -1;

    explicit CUnpackNsis(CMyStream* input) : CUnpackT(input) {}
    ~CUnpackNsis() override;

    // 0; -1 for an unreadable, inconsistent or undecodable installer; -2
    // when the data length exceeds 2^30 - 1. Items appended before a
    // failure stay.
    i32 Open(u64* count) override;
    // -2 for a bad index or an item without its block offset; otherwise
    // ExtractBlock's result. No check value is given out.
    i32 Extract(u64 index, CMyStream* output, u32* crc, u32* kind) override;

    // Writes the script (kScriptBlock), the header block (kHeaderBlock) or
    // a file block. 0; -12 when a block's position or size word cannot be
    // reached; -1 when nothing could be copied, for a bad method or a
    // failed bzip2 or solid decode; -18 past the output limit; the deflate
    // or LZMA decoder's code.
    i32 ExtractBlock(CMyStream* output, i32 blockOffset, u8 storedVariant);
    // The script, one line per command. False (nothing written) when the
    // command table does not fit the header.
    bool WriteScript(CMyStream* output);
    // Expands string reference ref into out (size bytes, always
    // zero-terminated; UTF-8 for the strings of a Unicode installer).
    void ExpandString(char* out, i32 ref, u32 size) const;
    bool Unicode() const { return m_unicode; }

    // For tests: the header as decoded at Open.
    const u8* Header() const { return m_header; }
    u32 HeaderLength() const { return m_headerLength; }
    bool Solid() const { return m_solid; }
    u32 Method() const { return m_method; }

private:
    bool ChooseLayout();
    // Decodes compressed bytes from source with the installer's method.
    i32 DecodeMethod(CMyStream* source, u64 compressedSize, CMyStream* target, u64 limit, u8 storedVariant);
    // Runs the solid stream's decoder into sink until the sink is done.
    i32 DecodeSolid(NsisSink* sink);
    // Decodes the solid stream once, up to the output limit, into
    // m_solidCache (memory, then a temporary file), so that the items are
    // copied from there instead of each decoding the stream from its start.
    // 0, or -10 when the cache cannot be written.
    i32 FillSolidCache();
    // A solid file block from the cache: -18 when it lies beyond the output
    // limit, -33 when the decoded data ends before it does.
    i32 CopyCachedBlock(CMyStream* output, i32 blockOffset);
    i32 ReadHeader();
    void ListFiles();
    void FixSizes();
    u32 HeaderWord(u64 offset) const;
    bool TableFits() const;
    i32 BlockOffsetOf(u64 index);

    // The code bytes of the header's strings: 252 skip, 253 variable, 254
    // shell folder, 255 language (2.x); makensis 3 writes 4, 3, 2 and 1.
    u8 m_skipCode = 252, m_varCode = 253, m_shellCode = 254, m_langCode = 255;
    // Strings of 16-bit characters (makensis 3's Unicode installers): a
    // reference counts characters, and a code is followed by one character
    // that holds its parameter.
    bool m_unicode = false;
    void ChooseStringCodes();
    // The text of code c with parameter bytes a (low) and b (high) into
    // text (size bytes).
    void CodeText(u32 c, u32 a, u32 b, char* text, u32 size) const;
    void ExpandUnicodeString(char* out, u64 start, u32 size) const;
    u8 m_first[39] = {};
    u32 m_headerBlockWord = 0;
    u32 m_method = 0;  // 0 stored, 1 deflate, 2 bzip2, 3 LZMA
    u32 m_lzmaFlag = 0;  // 1 when a flag byte stands before the LZMA properties
    u64 m_dataStart = 0;
    u64 m_dataLength = 0;
    bool m_solid = false;
    CMyStream* m_solidCache = nullptr;
    u64 m_cacheLimit = 0;     // the output limit the cache was filled under
    bool m_cacheCut = false;  // that limit ended the decoding
    u8* m_header = nullptr;
    u32 m_headerCapacity = 0;
    u32 m_headerLength = 0;
};

// True when bytes hold LZMA properties as installers write them (0x5D and
// a dictionary size whose bytes 1, 2 and 5 are 0); *dictionary gets it.
bool IsLzmaPropertiesAt(const u8* bytes, u32* dictionary);
