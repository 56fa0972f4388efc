/*
 * Checks the table of API results and the exception that carries one of its rows. The table tests
 * walk the rows through kAll, then pin single codes, status lines and identifiers. The exception
 * test throws, copies and catches, then reads back row, text and parameters.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "webapi/result/ResultCode.h"
#include "webapi/result/WebApiException.h"

using namespace WebApi;

TEST(ResultCode, RowsHaveDistinctNamesAndTheirOwnAddress) {
    std::set<std::string> names;
    std::set<const ResultCode*> rows;
    for (u32 i = 0; i < Result::kCount; ++i) {
        // insert gives false in second for a value already in the set, so a repeat fails and
        // prints the row's name.
        EXPECT_TRUE(names.insert(Result::kAll[i]->name).second) << Result::kAll[i]->name;
        EXPECT_TRUE(rows.insert(Result::kAll[i]).second) << Result::kAll[i]->name;
    }
    // Adding or removing a row means changing this number too.
    EXPECT_EQ(Result::kCount, 42u);
    EXPECT_EQ(Result::ServiceUnavailable.code, 503);
    // Shared status codes: rows are told apart by address, not by code.
    EXPECT_EQ(Result::SyntaxError.code, Result::NotImplemented.code);
    EXPECT_NE(&Result::SyntaxError, &Result::NotImplemented);
    EXPECT_EQ(Result::ConfigurationNotApplied.code, 530);
    EXPECT_EQ(Result::ObjectAlreadyExists.code, 409);
    EXPECT_EQ(Result::ServerCommandFailed.code, 555);
}

TEST(ResultCode, StatusLineAndIdentifier) {
    FString line;
    FormatStatusLine(line, Result::WrongInputType);
    EXPECT_STREQ(line.CStr(), "HTTP/1.1 432 Wrong input type");
    // The reused string must be overwritten, not appended to, or the 432 line would still stand in
    // front.
    FormatStatusLine(line, Result::MandatoryFieldMissing);
    EXPECT_STREQ(line.CStr(), "HTTP/1.1 536 Mandatory field(s) missing");
    EXPECT_STREQ(ResultIdentifier(&Result::Not_a_value), "InternalError");
    EXPECT_STREQ(ResultIdentifier(nullptr), "InternalError");
    EXPECT_STREQ(ResultIdentifier(&Result::ValidationFailed), "ValidationFailed");
}

TEST(WebApiException, KeepsRowTextAndParametersThroughACopy) {
    try {
        try {
            throw Exception(Result::MethodNotAllowed, "", "GET", "SERVICES/HTTP", nullptr);
        } catch (const Exception& e) {
            // The inner exception object ends with this handler, so the copy must keep its
            // parameters readable.
            throw Exception(e);  // rethrown by copy
        }
    } catch (const Exception& e) {
        EXPECT_EQ(e.Result(), &Result::MethodNotAllowed);
        EXPECT_EQ(e.Params().count, 2u);
        EXPECT_STREQ(e.Param(0), "GET");
        EXPECT_STREQ(e.Param(1), "SERVICES/HTTP");
        // Index 2 is past the two parameters and reads as empty text, not null.
        EXPECT_STREQ(e.Param(2), "");
    }
    try {
        ThrowWebApiException();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Result(), &Result::InternalError);
        EXPECT_STREQ(e.Text(), "Internal error");
        EXPECT_EQ(e.Params().count, 0u);
    }
}
