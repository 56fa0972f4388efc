// FX_MediaError: message ownership, copying and the text view.

#include "core/errors/FX_Exceptions.h"

#include "core/strings/FString.h"

FX_MediaError::FX_MediaError(const FX_MediaError& other) {
    Copy(other);
    m_code = other.m_code;
}

FX_MediaError::FX_MediaError(FX_MediaError&& other) noexcept { TakeFrom(other); }

FX_MediaError& FX_MediaError::operator=(const FX_MediaError& other) {
    if (this != &other) {
        Copy(other);
        m_code = other.m_code;
    }
    return *this;
}

FX_MediaError& FX_MediaError::operator=(FX_MediaError&& other) noexcept {
    if (this != &other) TakeFrom(other);
    return *this;
}

void FX_MediaError::TakeFrom(FX_MediaError& other) noexcept {
    ReleaseMessage();
    m_source = other.m_source;
    m_owned = other.m_owned;
    m_code = other.m_code;
    if (m_owned) {
        m_ownedText = other.m_ownedText;
    } else {
        m_staticText = other.m_staticText;
    }
    other.m_owned = 0;
    other.m_staticText = nullptr;
}

FX_MediaError::~FX_MediaError() { ReleaseMessage(); }

void FX_MediaError::ReleaseMessage() {
    if (m_owned) delete m_ownedText;  // virtual: the string's own kind frees its buffer
    m_owned = 0;
    m_staticText = nullptr;
}

void FX_MediaError::InitStatic(const void* source, const char* text) {
    ReleaseMessage();
    m_source = source;
    m_staticText = text;
}

void FX_MediaError::InitOwned(const void* source, FString* text) {
    ReleaseMessage();
    m_source = source;
    m_ownedText = text;
    m_owned = 1;
}

void FX_MediaError::Copy(const FX_MediaError& other) {
    if (this == &other) return;
    if (!other.m_owned) {
        InitStatic(other.m_source, other.m_staticText);
        return;
    }
    // The copy may be caught on another thread or after the thrower's string
    // pool is gone, so its text lives on the C heap.
    FString* text = other.m_ownedText ? new FString_G(*other.m_ownedText) : nullptr;
    InitOwned(other.m_source, text);
}

const char* FX_MediaError::GetText() const {
    if (!m_owned) return m_staticText;
    return m_ownedText ? m_ownedText->CStr() : nullptr;
}
