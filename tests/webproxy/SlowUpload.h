#pragma once
// Slow uploads against ProxyWithOrigin's service: a POST to the origin's
// echo whose body stops after its first bytes, holding a session until the
// client sends the rest or a time-out ends it. Made inside the service's
// namespace (InNamespaceOf).

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

#include "ProxyWithOrigin.h"
#include "support/BoundConnect.h"

namespace {

// The head of the upload and the first 3 of its 6 bytes ("hel"); "lo\n"
// completes it.
[[maybe_unused]] std::string SlowUploadStart(const ProxyWithOrigin& proxy) {
    return "POST " + proxy.Url("/echo") + " HTTP/1.1\r\nHost: 127.0.0.1:18080\r\nContent-Length: 6\r\n\r\nhel";
}

// A connection from source to the proxy with an upload begun; each read of
// it gives up after 30 s. -1 (and a test failure) when it cannot be made.
[[maybe_unused]] int BeginSlowUpload(const ProxyWithOrigin& proxy, const char* source = "127.0.0.1") {
    const int fd = testsupport::ConnectBound(source, "127.0.0.1", 8080, 30);
    EXPECT_GE(fd, 0) << "no connection from " << source;
    if (fd < 0) return -1;
    const std::string start = SlowUploadStart(proxy);
    const ssize_t sent = send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    EXPECT_EQ(sent, static_cast<ssize_t>(start.size())) << "the upload's start from " << source;
    return fd;
}

}  // namespace
