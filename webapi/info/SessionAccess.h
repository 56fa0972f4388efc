#pragma once
// The web API session of the request being served, for the nodes of the
// information and command branches.

#include "webapi/server/Session.h"

namespace ConfModel::detail {

// The current session; InternalError when no request is being served.
WebApi::Session& RequestSession();

}  // namespace ConfModel::detail
