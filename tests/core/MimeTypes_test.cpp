/*
 * Checks the lookup of a MIME type by file name, including the fallback to
 * application/octet-stream.
 */
#include "core/text/MimeTypes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The text after the last dot is compared as a whole: "dir dxr" matches its row, while "dir" alone
// does not.
TEST(GetMimeTypeByExtension, LastExtensionFirstRowAnyCase) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"archive.TAR.GZ", "application/octet-stream"},
        {"report.PDF", "application/pdf"},
        {"letter.rtf", "application/rtf"},  // first of the two rtf rows
        {"zip", "application/zip"},         // no dot: the whole name
        {"a.b.Jpg", "image/jpeg"},
        {"page.htm", "text/html"},
        {"x.dir dxr", "application/x-director"},
        {"x.dir", "application/octet-stream"},
        {"x.skm", "application/x-koan"},
        {"x.csv", "text/comma-separated-values"},
        {"x.ice", "x-conference/x-cooltalk"},
        {"name.", "application/octet-stream"},
        {"", "application/octet-stream"},
        {nullptr, "application/octet-stream"},
    };
    for (const Case& c : cases) {
        // The null row needs a substitute here, since a null char pointer must not be streamed.
        EXPECT_STREQ(GetMimeTypeByExtension(c.name), c.type) << "name \"" << (c.name ? c.name : "(null)") << "\"";
    }
}

}  // namespace
