#pragma once
// The exceptions of the F-prefixed classes. The CMy classes return status
// codes; the F classes throw one of these, and the session or job boundary
// catches it, logs it and ends that session.

#include "core/winport/WinTypes.h"

class FString;

// A string, string array or other buffer of the common library could not be
// allocated.
class FX_NoMem {};

// A mutex or condition variable could not be created.
class FX_ObjectCreate {};

// The tokenizer has no token left. The text is a constant and never owned.
class FX_StringTokenizer {
public:
    explicit FX_StringTokenizer(const char* text = "Token not found") : m_text(text) {}
    const char* GetText() const { return m_text; }

private:
    const char* m_text;
};

// Base of the errors of media objects (files, sockets, buffers). It carries
// the raising object, a message that is either a constant text or an owned
// FString, and a 32-bit code.
//
// The network errors keep their closed-by-peer flag in the code field: 1
// when a plain receive saw the peer close the connection, 0 for every other
// error. IsClosedByPeer / SetClosedByPeer read and write the field that way.
class FX_MediaError {
public:
    FX_MediaError() = default;
    // InitStatic(source, text).
    FX_MediaError(const void* source, const char* text) { InitStatic(source, text); }
    // InitOwned(source, text): the error takes ownership of text.
    FX_MediaError(const void* source, FString* text) { InitOwned(source, text); }
    // A full copy: Copy plus the code, so that rethrowing keeps everything.
    FX_MediaError(const FX_MediaError& other);
    // Takes over the other's message; the other is left with no message.
    FX_MediaError(FX_MediaError&& other) noexcept;
    FX_MediaError& operator=(const FX_MediaError& other);
    FX_MediaError& operator=(FX_MediaError&& other) noexcept;
    // Deletes an owned string.
    ~FX_MediaError();

    // Sets source and constant text (owned 0); any owned string held before
    // is deleted. The text is not copied: it must outlive the error.
    void InitStatic(const void* source, const char* text);
    // Sets source and string (owned 1); the error now owns the string and
    // deletes it. Any owned string held before is deleted.
    void InitOwned(const void* source, FString* text);
    // Copies source and message kind from other: an owned string is copied
    // into a new string of the C heap that this error owns, a constant text is
    // shared. The code is not copied; the caller sets it.
    void Copy(const FX_MediaError& other);

    // The object that raised the error.
    const void* GetSource() const { return m_source; }
    // The constant text; for an owned string its zero-terminated view ("" when
    // the string has no buffer); null when there is no message at all.
    const char* GetText() const;
    // True when the message is an owned FString.
    bool IsOwned() const { return m_owned != 0; }

    u32 GetCode() const { return m_code; }
    void SetCode(u32 code) { m_code = code; }
    bool IsClosedByPeer() const { return m_code != 0; }
    void SetClosedByPeer(bool closed) { m_code = closed ? 1 : 0; }

private:
    void ReleaseMessage();
    // Takes source, message and code; other is left with no message.
    void TakeFrom(FX_MediaError& other) noexcept;

    const void* m_source = nullptr;
    union {
        const char* m_staticText = nullptr;
        FString* m_ownedText;
    };
    u32 m_owned = 0;  // 0: m_staticText is valid, 1: m_ownedText is valid
    u32 m_code = 0;   // error code; the network errors' closed-by-peer flag
};
