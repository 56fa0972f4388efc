// The member proof: HMAC-SHA256 over exported TLS keying material.

#include "remotemgr/cluster/ClusterAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <string.h>

#include "remotemgr/cluster/ClusterSettings.h"
#include "service/log/FZvLogD.h"

namespace {

// Both ends of one TLS session compute the same proof and compare: ClusterAuthenticate sends its
// result as the CLUSTERAUTH argument, and cmd_CLUSTERAUTH computes its own and matches the two.
// Both go through ComputeClusterProof, so members whose label, material size or hex form differ
// refuse one another.
constexpr char kExporterLabel[] = "EXPORTER-vigilox-cluster-member";

}  // namespace

bool ComputeClusterProof(SSL* ssl, const char* secret, u32 secretLength, char* proof) {
    // Emptied first, so that a failure leaves an empty string; the caller's buffer must hold
    // kClusterProofLength + 1 bytes.
    proof[0] = 0;
    if (ssl == nullptr || secretLength == 0 || SSL_is_init_finished(ssl) != 1) return false;
    unsigned char material[32];
    // The label goes without its terminating zero, and no context is mixed in; both ends must
    // agree on this.
    if (SSL_export_keying_material(ssl, material, sizeof(material), kExporterLabel, sizeof(kExporterLabel) - 1,
                                   nullptr, 0, 0) != 1)
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool ok = HMAC(EVP_sha256(), secret, static_cast<int>(secretLength), material, sizeof(material), digest,
                         &length) != nullptr;
    OPENSSL_cleanse(material, sizeof(material));
    // Guards the caller's buffer: 32 digest bytes make exactly 64 digits.
    if (!ok || length * 2 != kClusterProofLength) return false;
    // Each call writes two digits and a zero that the next pair overwrites; the last, at i = 31,
    // puts its zero at proof[64].
    for (unsigned int i = 0; i < length; ++i) snprintf(proof + 2 * i, 3, "%02x", digest[i]);
    return true;
}

bool cmd_CLUSTERAUTH(RemoteManager& s, RemoteManagerBase::tRequest& request, RemoteManagerBase::tResponse& response) {
    FString_G offered;
    if (!RemoteManager::TakeWord(request, offered)) {
        response.Set(501, RemoteManager::kSyntaxError);
        return true;
    }
    bool accepted = false;
    FString_G secret;
    char expected[kClusterProofLength + 1];
    // The order matters: the proof is computed only once TLS, address and secret are settled, and
    // the length check keeps the 64-byte comparison inside the offered word. CRYPTO_memcmp takes
    // the same time wherever the first difference lies.
    if (s.GetConnection().IsTlsActive() && IsClusterMember(s.GetClientAddress()) && ReadClusterSecret(secret) &&
        ComputeClusterProof(s.GetConnection().GetSsl(), secret.CStr(), secret.Length(), expected) &&
        offered.Length() == kClusterProofLength)
        accepted = CRYPTO_memcmp(expected, offered.CStr(), kClusterProofLength) == 0;
    OPENSSL_cleanse(expected, sizeof(expected));
    // Every cause of refusal gets the same answer, so the peer can't tell which check failed.
    if (!accepted) {
        s.Log(LOGT_WARN, "Cluster member authentication failed, access denied.");
        response.Set(530, "Not logged in, authentication failed");
        return true;
    }
    s.SetPrivileges(RemoteManager::kPrivCluster);
    s.Log(LOGT_INFO, "Cluster member authenticated");
    response.Set(230, "Cluster member authenticated");
    return true;
}

bool ClusterAuthenticate(RemoteManagerClient& client, const char* host, const FString& secret, const char* label) {
    if (!IsClusterMember(host)) {
        client.Log(LOGT_WARN, "%s refused: not a configured cluster member", label);
        return false;
    }
    const i32 state = client.Connect(label);
    if (state == RemoteManagerClient::kConnectedLocal) return true;
    if (state != RemoteManagerClient::kConnectedRemote) return false;
    char proof[kClusterProofLength + 1];
    // An empty secret fails here, before any request is sent.
    if (!ComputeClusterProof(client.GetConnection().GetSsl(), secret.Data() != nullptr ? reinterpret_cast<const char*>(secret.Data()) : "",
                             secret.Length(), proof)) {
        client.Log(LOGT_WARN, "%s no cluster secret to prove this member", label);
        return false;
    }
    RemoteManagerClient::tRequest request(label);
    request.Add("CLUSTERAUTH");
    request.Add(proof);
    OPENSSL_cleanse(proof, sizeof(proof));
    // The status is looked at only after a response was read, and nothing but 230 counts as
    // accepted.
    if (!client.SendRequest(request) || !client.ReadResponse() || client.GetResponse().status != 230) {
        client.Log(LOGT_WARN, "%s cluster member authentication refused", label);
        return false;
    }
    return true;
}
