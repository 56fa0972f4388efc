/*
 * Implements the exception that carries a result row with its text and parameters. The row is held
 * by pointer and shared between copies, while the parameters are copied one by one into a list of
 * the copy's own.
 */
#include "webapi/result/WebApiException.h"

namespace WebApi {

Exception::Exception(const Exception& other) : m_result(other.m_result), m_text(other.m_text) {
    for (auto* n = other.m_params.head; n; n = n->next)
        if (m_params.AddTail(n->Text()) == nullptr) throw FX_NoMem();
}

const char* Exception::Text() const { return m_text.CStr(); }

const char* Exception::Param(u32 index) const {
    auto* n = m_params.head;
    for (; n && index > 0; --index) n = n->next;
    return n ? n->Text() : "";
}

void Exception::AddParam(const char* text) {
    if (text != nullptr && m_params.AddTail(text) == nullptr) throw FX_NoMem();
}

void Exception::AddParam(const FString& text) {
    // A string without data still adds an empty parameter, so later ones keep their index; a null
    // C string adds none.
    if (m_params.AddTail(text.Data() ? static_cast<const void*>(text.Data()) : "", text.Length()) == nullptr)
        throw FX_NoMem();
}

void ThrowWebApiException() { throw Exception(Result::InternalError, Result::InternalError.text); }

void FormatStatusLine(FString& out, const ResultCode& row) {
    out.Format("HTTP/1.1 %u %s", static_cast<unsigned>(row.code), row.text);
}

}  // namespace WebApi
