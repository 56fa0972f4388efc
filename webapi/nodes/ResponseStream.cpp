#include "webapi/nodes/NodeInterfaces.h"

namespace WebApi {

u32 Response::CMyStreamAdapter::RawWrite(const void* src, u32 count) {
    Response::WriteFn write = m_response.write;
    if (write == nullptr) return count;
    m_response.write = nullptr;
    write(m_response.arg, src, count);
    m_response.write = write;
    return count;
}

}  // namespace WebApi
