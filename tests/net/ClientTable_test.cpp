#include "net/client/ClientTable.h"

#include <gtest/gtest.h>

#include <string>

#include "core/strings/FString.h"

namespace {

u64 g_nowMs = 0;
u64 ClientTableTestClock() { return g_nowMs; }

constexpr u64 kMinute = 60000;
constexpr u64 k48Hours = 2880 * kMinute;

class ClientTableTest : public ::testing::Test {
protected:
    void SetUp() override { g_nowMs = 5 * kMinute + 1234; }
    ClientTable table_{ClientTableTestClock};
};

TEST_F(ClientTableTest, TwoSessionsShareOneRecordThatWaitsOnlyAfterBoth) {
    ClientRecord* a = table_.Acquire(0xC0A80105);
    ClientRecord* b = table_.Acquire(0xC0A80105);
    ClientRecord* other = table_.Acquire(0xC0A80106);  // differs in the last digit only
    EXPECT_EQ(a, b);
    EXPECT_NE(a, other);
    EXPECT_EQ(a->references, 2u);
    EXPECT_EQ(a->address, 0xC0A80105u);
    EXPECT_EQ(table_.GetRecordCount(), 2u);

    table_.Release(a);
    EXPECT_EQ(table_.GetIdleCount(), 0u);
    EXPECT_EQ(table_.ExpireIdle(), INFINITE);  // empty wheel: no time-out
    table_.Release(b);
    EXPECT_EQ(table_.GetIdleCount(), 1u);
    // Due 2880 minutes after the minute of the release, counted from now.
    EXPECT_EQ(table_.ExpireIdle(), (5 + 2880) * kMinute - g_nowMs);
    table_.Release(other);
}

TEST_F(ClientTableTest, ReconnectWithin48HoursKeepsStateAfterwardsItIsGone) {
    ClientRecord* r = table_.Acquire(0x0A000001);
    TanGrant grant{};
    grant.categories[0] = 0x6;
    r->tanGrants.Add(grant, 3 * 86400, static_cast<u32>(g_nowMs));  // outlives both steps
    r->credentials.Store("alice", "secret", static_cast<u32>(g_nowMs));
    table_.Release(r);

    // Just before the end of the 48 hours the client comes back.
    g_nowMs += k48Hours - kMinute;
    EXPECT_GT(table_.ExpireIdle(), 0u);
    ClientRecord* again = table_.Acquire(0x0A000001);
    ASSERT_EQ(again, r);
    EXPECT_EQ(table_.GetIdleCount(), 0u);
    EXPECT_FALSE(again->tanGrants.IsEmpty());
    FString_G user, password;
    EXPECT_NE(again->credentials.Get(user, password, 0), CachedProxyCredentials::kNone);
    EXPECT_STREQ(user.CStr(), "alice");
    table_.Release(again);

    // 48 hours after this last release it is freed, not a minute earlier.
    g_nowMs += k48Hours - kMinute;
    table_.ExpireIdle();
    EXPECT_EQ(table_.GetRecordCount(), 1u);
    g_nowMs += kMinute;
    EXPECT_EQ(table_.ExpireIdle(), INFINITE);
    EXPECT_EQ(table_.GetRecordCount(), 0u);
    ClientRecord* fresh = table_.Acquire(0x0A000001);
    EXPECT_TRUE(fresh->tanGrants.IsEmpty());
    EXPECT_EQ(fresh->credentials.Get(user, password, 0), CachedProxyCredentials::kNone);
    table_.Release(fresh);
}

TEST_F(ClientTableTest, ExpiryFollowsReleaseOrderAndSkipsRetakenRecords) {
    ClientRecord* first = table_.Acquire(1);
    ClientRecord* second = table_.Acquire(2);
    ClientRecord* third = table_.Acquire(0xFFFFFFFF);
    table_.Release(first);
    g_nowMs += 10 * kMinute;
    table_.Release(second);
    g_nowMs += 10 * kMinute;
    table_.Release(third);
    // The first release is due first; retaking it moves the due time on.
    u32 wait = table_.ExpireIdle();
    EXPECT_EQ(wait, k48Hours - 20 * kMinute - 1234);
    EXPECT_EQ(table_.Acquire(1), first);
    EXPECT_EQ(table_.ExpireIdle(), wait + 10 * kMinute);

    g_nowMs += k48Hours - 10 * kMinute;  // second is due, third not yet
    EXPECT_EQ(table_.ExpireIdle(), 10 * kMinute - 1234);
    EXPECT_EQ(table_.GetRecordCount(), 2u);
    g_nowMs += 10 * kMinute;
    EXPECT_EQ(table_.ExpireIdle(), INFINITE);
    EXPECT_EQ(table_.GetRecordCount(), 1u);  // only the retaken one
    table_.Release(first);
}

TEST_F(ClientTableTest, ManyAddressesFreeTheirTreeNodes) {
    // Checked by the leak sanitizer: every inner node must go with the last
    // record below it.
    for (u32 i = 0; i < 500; ++i) table_.Release(table_.Acquire(i * 0x01010101u));
    EXPECT_EQ(table_.GetRecordCount(), 500u);
    g_nowMs += k48Hours + kMinute;
    EXPECT_EQ(table_.ExpireIdle(), INFINITE);
    EXPECT_EQ(table_.GetRecordCount(), 0u);
}

TEST(TanGrantList, GrantsUnlockUntilExpiredThenGoWithOlderOnes) {
    TanGrantList list;
    u32 now = 1000;
    TanGrant older{}, newer{};
    older.categories[1] = 0xF0;
    newer.categories[0] = 0x3;
    list.Add(older, 60, now);
    list.Add(newer, TanGrantList::kDefaultLifetimeSeconds, now + 100);

    u64 masks[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    list.ApplyGrants(masks, now + 1000);
    EXPECT_EQ(masks[0], 0xFCu);
    EXPECT_EQ(masks[1], 0x0Fu);
    EXPECT_EQ(masks[2], 0xFFu);

    // The older grant has expired: the walk applies the live newer one,
    // then stops at the expired one and cuts it off.
    u64 later[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    list.ApplyGrants(later, now + 60 * 1000);
    EXPECT_EQ(later[0], 0xFCu);
    EXPECT_EQ(later[1], 0xFFu);  // the expired older grant was cut

    // After 900 s the newest expires too, and with it the list.
    u64 last[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    list.ApplyGrants(last, now + 100 + 900 * 1000);
    EXPECT_EQ(last[0], 0xFFu);
    EXPECT_TRUE(list.IsEmpty());
}

TEST(CachedProxyCredentials, StoreRefreshReplaceAndExpire) {
    CachedProxyCredentials cache;
    FString_G user, password;
    EXPECT_EQ(cache.Get(user, password, 0), CachedProxyCredentials::kNone);

    cache.Store("bob", "pw1", 1000);
    EXPECT_EQ(cache.Get(user, password, 1000 + 29999), CachedProxyCredentials::kValid);
    EXPECT_STREQ(password.CStr(), "pw1");
    EXPECT_EQ(cache.Get(user, password, 1000 + 30000), CachedProxyCredentials::kExpired);

    // Same user and password: refreshed, also after expiry.
    cache.Store("bob", "pw1", 40000);
    EXPECT_EQ(cache.Get(user, password, 40000 + 20000), CachedProxyCredentials::kValid);
    // Same user, another password: refreshed, the stored password kept;
    // also once the entry has expired.
    cache.Store("bob", "pw-new", 60000);
    EXPECT_EQ(cache.Get(user, password, 60000 + 15000), CachedProxyCredentials::kValid);
    EXPECT_STREQ(password.CStr(), "pw1");
    EXPECT_EQ(cache.Get(user, password, 60000 + 30000), CachedProxyCredentials::kExpired);
    cache.Store("bob", "pw-other", 95000);
    EXPECT_EQ(cache.Get(user, password, 95000 + 29999), CachedProxyCredentials::kValid);
    EXPECT_STREQ(password.CStr(), "pw1");
    // Another user replaces the entry.
    cache.Store("carol", "pw2", 130000);
    EXPECT_EQ(cache.Get(user, password, 130000), CachedProxyCredentials::kValid);
    EXPECT_STREQ(user.CStr(), "carol");
    EXPECT_STREQ(password.CStr(), "pw2");
}

}  // namespace
