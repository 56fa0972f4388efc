#pragma once
// The web API session of the request being served, for the nodes of the
// information and command branches.

#include "webapi/server/Session.h"

namespace ConfModel::detail {

// The current session; InternalError when no request is being served.
WebApi::Session& RequestSession();

// Throws ConfigurationNotApplied naming the account as one with read rights
// only unless the current session's login has the write right ("write", or "write_locked" while another holds the lock): the
// right of the configuration download, the support archive and the
// directory check.
void RequireWriteRight();

}  // namespace ConfModel::detail
