// The request description of a gateway session.

#include "net/httpproto/GatewayRequestInfo.h"

void GatewayRequestInfo::GetUrlFileName(FString& out) const {
    u32 end = path.FindChar(0, '?');
    if (end == FString::kNotFound) end = path.Length();
    // The test keeps end - 1 from wrapping when nothing precedes the query; slashes inside the
    // query don't count: "/a/b?c/d" gives "b".
    u32 slash = end ? path.ReverseFindChar(end - 1, '/') : FString::kNotFound;
    u32 start = slash == FString::kNotFound ? 0 : slash + 1;
    out.Assign(path.Data() + start, end - start);
}
