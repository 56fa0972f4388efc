#pragma once
// How a cluster member proves itself to another member. The address of a
// peer is not enough to be trusted with the member privilege: a member
// connects over TLS (the client verifies the server's certificate first)
// and sends CLUSTERAUTH with an HMAC-SHA256, keyed with the cluster's
// shared secret, of keying material exported from that very TLS session.
// The proof is worthless on any other connection, so neither an observer
// nor a server that relays it can reuse it, and the secret never travels.
//
// Server side: CLUSTERAUTH <proof> is accepted only over TLS, from a peer
// whose address is a configured member, when this host has a secret; the
// session's privileges then become the cluster-member bit.

#include "core/strings/FString.h"
#include "core/winport/WinTypes.h"
#include "remotemgr/RemoteManager.h"
#include "remotemgr/RemoteManagerClient.h"

typedef struct ssl_st SSL;

// Hex length of a proof (SHA-256).
constexpr u32 kClusterProofLength = 64;

// The proof of secret on the TLS session ssl into proof (kClusterProofLength
// lower-case hex digits and a zero). False when ssl is null, TLS is not
// established or the export fails.
bool ComputeClusterProof(SSL* ssl, const char* secret, u32 secretLength, char* proof);

// Handler of CLUSTERAUTH <proof>: 230 "Cluster member authenticated" and the
// member privilege, or 530 "Not logged in, authentication failed" (logged).
bool cmd_CLUSTERAUTH(RemoteManager& s, RemoteManagerBase::tRequest& request, RemoteManagerBase::tResponse& response);

// Connects client (its host a configured member) and proves this host with
// secret. A connection to this host itself needs no proof (true). False
// when the host is no configured member, the connection failed or the proof
// was refused.
bool ClusterAuthenticate(RemoteManagerClient& client, const char* host, const FString& secret, const char* label);
