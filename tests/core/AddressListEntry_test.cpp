#include <gtest/gtest.h>

#include <string>

#include "core/text/AddressListEntry.h"

namespace {

struct Entry {
    bool ok;
    std::string address, name, domain, local;
    const char* next;
};

Entry Split(const char* text) {
    char address[kAddressPartSize], name[kAddressPartSize], domain[kAddressPartSize],
        local[kAddressPartSize];
    Entry e;
    e.ok = ParseAddressListEntry(text, &e.next, address, name, domain, local);
    e.address = address;
    e.name = name;
    e.domain = domain;
    e.local = local;
    return e;
}

} // namespace

TEST(AddressListEntry, SplitsEntries) {
    struct Case {
        const char* text;
        bool ok;
        const char* address;
        const char* name;
        const char* domain;
        const char* local;
        int next; // offset of the next entry, -1 for none
    };
    const Case cases[] = {
        // A quoted name holding a comma does not end the entry.
        {"\"Doe, John\" <john@example.com>, jane@example.org", true, "john@example.com",
         "Doe, John", "example.com", "john", 31},
        // An address followed by its name in parentheses.
        {"john@example.com (John Doe)", true, "john@example.com", "John Doe", "example.com", "john",
         -1},
        // A semicolon ends the entry.
        {"a@example.com;b@example.com", true, "a@example.com", "", "example.com", "a", 14},
        // No at sign and no blank: the local part output gets it, and false.
        {"postmaster", false, "", "", "", "postmaster", -1},
        // No at sign with a name: the name output gets both.
        {"Post Master", false, "", "Post Master", "", "", -1},
        {"  <bare@example.com>  ", true, "bare@example.com", "", "example.com", "bare", -1},
        {"Name\t<tab@example.com>", true, "tab@example.com", "Name", "example.com", "tab", -1},
        // An apostrophe inside a name does not hide the comma.
        {"Pat O'Brien <pat@example.com>, x@example.com", true, "pat@example.com", "Pat O'Brien",
         "example.com", "pat", 30},
        // A mailbox inside the text with words around it.
        {"see mail:me@example.com today", true, "me@example.com", "see mail", "example.com", "me",
         -1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        const Case& c = cases[i];
        Entry e = Split(c.text);
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.text);
        EXPECT_EQ(e.ok, c.ok);
        EXPECT_EQ(e.address, c.address);
        EXPECT_EQ(e.name, c.name);
        EXPECT_EQ(e.domain, c.domain);
        EXPECT_EQ(e.local, c.local);
        if (c.next < 0)
            EXPECT_EQ(e.next, nullptr);
        else
            EXPECT_EQ(e.next, c.text + c.next);
    }
}

TEST(AddressListEntry, WalksAListAndRefusesLongEntries) {
    const char* list = "a@x.example, \"B\" <b@y.example>,c@z.example";
    std::string seen;
    for (const char* p = list; p != nullptr;) {
        char address[kAddressPartSize];
        ASSERT_TRUE(ParseAddressListEntry(p, &p, address, nullptr, nullptr, nullptr));
        seen += std::string(address) + "|";
    }
    EXPECT_EQ(seen, "a@x.example|b@y.example|c@z.example|");

    std::string longEntry(250, 'a');
    longEntry += "@example.com";
    Entry e = Split(longEntry.c_str());
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.address, "");

    const char* next = "x";
    EXPECT_FALSE(ParseAddressListEntry(nullptr, &next, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(next, nullptr);

    // A semicolon anywhere in the first 255 characters ends the entry before
    // any comma.
    Entry mixed = Split("a@x.example, b@y.example; c@z.example");
    EXPECT_EQ(mixed.address, "b@y.example");
    EXPECT_EQ(mixed.name, "a@x.example,");
}
