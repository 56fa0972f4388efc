#pragma once
// Whether the remote manager's LOGIN can accept any password at all: on a
// fresh installation nobody has set one yet. A refused login may say so
// (and how to set one) without telling a caller anything else: it is the
// state every fresh installation is in.

namespace RemoteManagerLoginState {

// True when the current configuration authenticates against the internal
// user store, the store holds no user, and no user section of the remote
// manager carries a password of its own (auth other than "system").
bool NoPasswordSet();

}  // namespace RemoteManagerLoginState
