#pragma once
// The failure of every web API node operation: a row of the result table, a
// text (the row's message or empty) and the message parameters in order
// (method word, node name, type word ...). The HTTP layer renders it.

#include <utility>

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"
#include "webapi/result/ResultCode.h"

namespace WebApi {

class Exception {
public:
    // Null parameters are skipped.
    template <typename... Params>
    Exception(const ResultCode& result, const char* text, Params... params) : m_result(&result) {
        m_text.SetCStr(text);
        (AddParam(params), ...);
    }
    Exception(const Exception& other);
    Exception& operator=(const Exception&) = delete;

    const ResultCode* Result() const { return m_result; }
    const char* Text() const;
    const CMyStringListT& Params() const { return m_params; }
    // The parameter at index, "" past the end (tests and messages).
    const char* Param(u32 index) const;

    void AddParam(const char* text);
    void AddParam(const FString& text);

private:
    const ResultCode* m_result;
    mutable FString_G m_text;
    CMyStringListT m_params;
};

// Throws the row "InternalError" with its message and no parameters.
[[noreturn]] void ThrowWebApiException();

// The status line of an answer with the row: "HTTP/1.1 %u %s".
void FormatStatusLine(FString& out, const ResultCode& row);

}  // namespace WebApi
