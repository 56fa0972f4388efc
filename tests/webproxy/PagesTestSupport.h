#pragma once
// What the response-page tests share: an HTTP gateway on a loopback
// connection, and draining a response the way the gateway sends it.

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "net/SocketTestUtil.h"
#include "service/listen/AcceptedSession.h"
#include "webproxy/HTTPgw.h"
#include "webproxy/HTTPresponse.h"

namespace pagestest {

inline std::string Str(const FString& s) { return std::string(reinterpret_cast<const char*>(s.Data()), s.Length()); }

// What a gateway would send: every piece, and where the header ended.
struct Sent {
    std::string all;
    size_t headerLength = std::string::npos;
    size_t pieces = 0;
    size_t largestPiece = 0;

    std::string Header() const { return all.substr(0, headerLength); }
    std::string Body() const { return headerLength == std::string::npos ? "" : all.substr(headerLength); }
};

inline Sent Drain(HTTPresponse& response, size_t maxPiece = HTTPresponse::kMaxPiece) {
    Sent sent;
    for (int guard = 0; guard < 100000; ++guard) {
        const u8* piece = nullptr;
        i32 n = response.Read(piece);
        EXPECT_GE(n, 0);
        if (n <= 0) break;
        EXPECT_LE(static_cast<size_t>(n), maxPiece);
        if (response.headerEnd != nullptr) {
            EXPECT_TRUE(response.headerEnd >= piece && response.headerEnd <= piece + n);
            sent.headerLength = sent.all.size() + static_cast<size_t>(response.headerEnd - piece);
        }
        sent.all.append(reinterpret_cast<const char*>(piece), static_cast<size_t>(n));
        ++sent.pieces;
        sent.largestPiece = std::max(sent.largestPiece, static_cast<size_t>(n));
    }
    return sent;
}

// An HTTP gateway on a loopback connection.
class GatewayFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto* holder = new AcceptedSession;
        nettest::ConnectPair(client, holder->socket);
        connection = new HTTPgw::connection(holder);
        gateway = std::make_unique<HTTPgw>(connection, false);
    }
    void TearDown() override {
        gateway.reset();
        delete connection;
    }

    FNetwork client;
    HTTPgw::connection* connection = nullptr;
    std::unique_ptr<HTTPgw> gateway;
};

}  // namespace pagestest
