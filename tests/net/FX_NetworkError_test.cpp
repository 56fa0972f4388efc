/*
 * Checks that an error's text, source pointer and peer-closed flag can be read back after it is
 * thrown as an FX_NetworkError. One test builds the exception directly and catches it by its base
 * type. The other fills an FX_MediaError and throws from it twice, with owned and then static
 * text.
 */
#include "core/errors/FX_NetworkError.h"

#include <gtest/gtest.h>

#include "core/strings/FString.h"

namespace {

const int kSocket = 0;  // stands for the raising socket

// Taking the base type makes the throw build the exception from a plain record.
void ThrowPending(const FX_MediaError& record) { throw FX_NetworkError(record); }

TEST(FX_NetworkError, CaughtAsMediaErrorWithTextSourceAndNoPeerClose) {
    try {
        throw FX_NetworkError(&kSocket, "Maximum line-length reached");
    } catch (const FX_MediaError& e) {
        EXPECT_STREQ(e.GetText(), "Maximum line-length reached");
        EXPECT_EQ(e.GetSource(), &kSocket);
        EXPECT_FALSE(e.IsClosedByPeer());
        EXPECT_EQ(e.GetCode(), 0u);
    }
}

TEST(FX_NetworkError, PendingRecordBecomesTheExceptionWithItsFlag) {
    // A receive that saw the peer close, with an owned formatted text.
    FString_G* text = new FString_G;
    text->AssignCStr("closed while receiving");
    FX_MediaError record(&kSocket, static_cast<FString*>(text));
    record.SetClosedByPeer(true);
    try {
        ThrowPending(record);
        FAIL() << "nothing thrown";
    } catch (const FX_NetworkError& e) {
        EXPECT_TRUE(e.IsClosedByPeer());
        EXPECT_EQ(e.GetSource(), &kSocket);
        ASSERT_TRUE(e.IsOwned());
        EXPECT_STREQ(e.GetText(), "closed while receiving");
        // Compares addresses, not characters, which are equal here.
        EXPECT_NE(e.GetText(), record.GetText());  // its own copy: the record may go
    }
    // The record is reused, so the flag set for the first throw is cleared.
    record.SetClosedByPeer(false);
    record.InitStatic(&kSocket, "Timeout on send");
    try {
        ThrowPending(record);
    } catch (const FX_NetworkError& e) {
        EXPECT_FALSE(e.IsClosedByPeer());
        EXPECT_STREQ(e.GetText(), "Timeout on send");
    }
}

}  // namespace
