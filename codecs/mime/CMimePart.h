#pragma once
// The parts of a parsed mail: leaves holding a decoded body in a stream,
// multiparts holding their children, and multipart/signed parts that also
// keep the bytes of their signed first child exactly as received.

#include "codecs/mime/MimeHeaderTable.h"
#include "core/containers/CMyList.h"
#include "core/winport/WinTypes.h"

class CMyStream;
class CMimePartMulti;

class CMimePart {
public:
    CMimePart() = default;
    virtual ~CMimePart();
    CMimePart(const CMimePart&) = delete;
    CMimePart& operator=(const CMimePart&) = delete;

    // Writes the part (headers, empty line, body) to stream; false when a
    // write failed.
    virtual bool Write(CMyStream* stream) = 0;
    virtual bool IsMultipart() const = 0;
    virtual bool IsSMime() const = 0;

    // Value (param null or empty) or parameter of header name; def when
    // either is missing.
    const char* GetHeaderParam(const char* name, const char* param, const char* def) const;
    // Creates the header when missing and sets its value (param null or
    // empty) or the parameter. False when the heap fails or there is no
    // table.
    bool SetHeaderParam(const char* name, const char* param, const char* text);
    // Transfer-encoding code (kMimeEnc...) of "Content-Transfer-Encoding".
    int GetTransferEncoding() const;
    // 65001 for a "charset" of "utf-8", 65000 for "utf-7", else 0.
    int GetCodePage() const;
    // The "Content-Type" value, "" when absent.
    const char* GetType() const { return GetHeaderParam("Content-Type", nullptr, ""); }
    // True when the "Content-Type" value is type, letters in any case.
    bool HasType(const char* type) const;
    // The "filename" parameter of "Content-Disposition", else the "name"
    // parameter of "Content-Type". Without a buffer: whether either exists.
    // Otherwise the buffer (size bytes) receives at most size - 1 bytes with
    // encoded words decoded; false (buffer emptied) when neither exists.
    bool GetFileName(char* buffer, u32 size) const;

    CMimePartMulti* parent = nullptr;    // not owned; null for the top part and detached parts
    CMyHashTable* headerTable = nullptr; // owned; freed with FreeHeaderTable
    // The node of parent->children that holds this part, so that walking a
    // wide multipart stays linear; kept by LinkChild and UnlinkChild.
    CMyList::Node* siblingNode = nullptr;
};

// A leaf: its decoded body.
class CMimePartFile : public CMimePart {
public:
    ~CMimePartFile() override;
    bool Write(CMyStream* stream) override;
    bool IsMultipart() const override { return false; }
    bool IsSMime() const override { return false; }

    bool ownsBody = true;
    CMyStream* body = nullptr; // deleted by the destructor when ownsBody
    // Multiparts nested deeper than the parser takes apart, kept as they
    // came, and texts whose encoded files would nest that deep: their
    // content is not scanned part by part.
    bool tooDeep = false;
    // A yEnc block that holds only a piece of its file (its other pieces
    // come in other mails or blocks): it cannot be judged alone.
    bool fragment = false;
};

// A multipart: owns its children (a list of CMimePart*).
class CMimePartMulti : public CMimePart {
public:
    CMimePartMulti() { children.ownsData = false; }
    ~CMimePartMulti() override;
    bool Write(CMyStream* stream) override;
    bool IsMultipart() const override { return true; }
    bool IsSMime() const override { return false; }

    CMyList children;
    // Made by the parser around a plain text and the encoded files it took
    // out of that text (the text first): the input held the text alone.
    bool holdsTextBlocks = false;
};

// Adds child to the children of parent (at the head or tail) and sets its
// parent; false when the heap fails.
bool LinkChild(CMimePartMulti* parent, CMimePart* child, bool atHead);
// Takes child out of its parent's children; false when the parent does not
// list it. The parent pointer is cleared.
bool UnlinkChild(CMimePart* child);

// multipart/signed: the bytes of the first body part as received, written
// back in place of that child so that its signature stays valid.
class CMimePartSMime : public CMimePartMulti {
public:
    ~CMimePartSMime() override;
    bool Write(CMyStream* stream) override;
    bool IsSMime() const override { return true; }

    CMyStream* signedContent = nullptr; // owned; null when absent
};
