/*
 * Rewrites both match paths in directory form; the path sent upstream stays untouched.
 */
#include "net/httpproto/FtpMatchPath.h"

#include "net/httpproto/GatewayRequestInfo.h"

namespace {

void AsDirectory(FString& path) {
    const u32 length = path.Length();
    // Any one character after "=" is cut with it: "/a;type=i" (length 9) matches at 2, leaving
    // "/a", then "/a/".
    if (length >= 7 && path.CompareNoCaseAt(";type=", 6, length - 7) == 0) path.CutRight(7);
    if (path.Length() == 0 || path.Data()[path.Length() - 1] != '/') path.AppendChar('/');
}

} // namespace

void MatchFtpPathAsDirectory(GatewayRequestInfo& request) {
    // Empty stands for path, so it is filled first.
    if (request.matchPath.IsEmpty()) request.matchPath.AssignFString(request.path);
    AsDirectory(request.matchPath);
    if (request.separatorMatchPath.IsEmpty()) return;
    AsDirectory(request.separatorMatchPath);
    if (request.separatorMatchPath.Compare(request.matchPath.Data(), request.matchPath.Length()) == 0)
        request.separatorMatchPath.Empty();
}
