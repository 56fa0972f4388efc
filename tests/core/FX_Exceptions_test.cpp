/*
 * Exercises a media error as a value that is copied, moved, re-initialised and thrown, with a
 * message that is either a borrowed static text or a heap string the error owns. Ownership is
 * checked by handing over a string whose destructor raises a shared counter: a test zeroes it,
 * lets errors replace or drop the string, then compares the count. Sharing is checked by comparing
 * text addresses, independence by comparing contents after one side has changed or gone.
 */
#include "core/errors/FX_Exceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>

#include "core/strings/FString.h"
#include "core/strings/WordPool.h"

namespace {

// Shared by the tests in this program, so a test that reads it must set it to zero first.
int g_destroyed = 0;

// An owned message that counts its destructions.
class CountedString : public FString_G {
public:
    explicit CountedString(const char* text) { AssignCStr(text); }
    // The base destructor is virtual, so deleting the string through an FString pointer still
    // counts here.
    ~CountedString() override { ++g_destroyed; }
};

const int kSource = 0;  // stands for the raising object

TEST(FX_MediaError, StaticTextIsSharedByCopies) {
    static const char kText[] = "Error creating socket";
    FX_MediaError a(&kSource, kText);
    a.SetCode(7);
    FX_MediaError b;
    b.Copy(a);
    // EXPECT_EQ on char pointers compares addresses, so a duplicate with equal characters would
    // fail here.
    EXPECT_EQ(b.GetText(), kText);
    EXPECT_EQ(b.GetSource(), &kSource);
    EXPECT_FALSE(b.IsOwned());
    EXPECT_EQ(b.GetCode(), 0u);  // Copy leaves the code to the copier
    FX_MediaError c(a);
    EXPECT_EQ(c.GetText(), kText);
    EXPECT_EQ(c.GetCode(), 7u);  // a full copy keeps it
}

TEST(FX_MediaError, OwnedTextIsCopiedIntoAnIndependentString) {
    g_destroyed = 0;
    {
        auto* text = new CountedString("closed while receiving");
        FX_MediaError a(&kSource, text);
        FX_MediaError b;
        b.Copy(a);
        EXPECT_TRUE(b.IsOwned());
        EXPECT_STREQ(b.GetText(), "closed while receiving");
        EXPECT_NE(b.GetText(), a.GetText());
        // The test still holds the pointer it handed over; a owns that very object and sees the
        // change, while b has its own characters.
        text->AssignCStr("changed");
        EXPECT_STREQ(a.GetText(), "changed");
        EXPECT_STREQ(b.GetText(), "closed while receiving");
    }
    // Two errors die in the block, yet the count is 1, because the string that Copy made is not a
    // CountedString.
    EXPECT_EQ(g_destroyed, 1);  // the original once; the copy freed its own
}

TEST(FX_MediaError, GetTextOfEmptyAndMissingMessages) {
    FX_MediaError none;
    EXPECT_EQ(none.GetText(), nullptr);
    FX_MediaError empty(&kSource, static_cast<FString*>(new FString_G));
    EXPECT_STREQ(empty.GetText(), "");
    // The cast selects the owned-string constructor; a bare nullptr would fit a char pointer just
    // as well.
    FX_MediaError nullOwned(&kSource, static_cast<FString*>(nullptr));
    EXPECT_EQ(nullOwned.GetText(), nullptr);
    FX_MediaError copyOfNull(nullOwned);
    EXPECT_EQ(copyOfNull.GetText(), nullptr);
}

TEST(FX_MediaError, ReinitialisingReleasesTheOwnedString) {
    g_destroyed = 0;
    FX_MediaError e(&kSource, new CountedString("first"));
    e.InitOwned(&kSource, new CountedString("second"));
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_STREQ(e.GetText(), "second");
    // Switching from owned to static text must also free the old string, which takes the count
    // from 1 to 2.
    e.InitStatic(nullptr, "static");
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_STREQ(e.GetText(), "static");
    e.Copy(e);  // copying itself changes nothing
    EXPECT_STREQ(e.GetText(), "static");
}

TEST(FX_MediaError, MoveAndAssignmentTransferOrDuplicateOwnership) {
    g_destroyed = 0;
    {
        FX_MediaError a(&kSource, new CountedString("moved"));
        a.SetClosedByPeer(true);
        FX_MediaError b(std::move(a));
        EXPECT_EQ(a.GetText(), nullptr);
        EXPECT_STREQ(b.GetText(), "moved");
        EXPECT_TRUE(b.IsClosedByPeer());
        FX_MediaError c;
        c = b;
        EXPECT_STREQ(c.GetText(), "moved");
        EXPECT_TRUE(c.IsClosedByPeer());
        FX_MediaError d(&kSource, "old");
        d = std::move(c);
        EXPECT_STREQ(d.GetText(), "moved");
        EXPECT_EQ(c.GetText(), nullptr);
    }
    // The counted string went from a to b and died once with b. The duplicate made for c, later
    // moved to d, is of another string type and adds nothing.
    EXPECT_EQ(g_destroyed, 1);
}

TEST(FX_MediaError, ThrownOwnedErrorKeepsTextAndFlagThroughRethrow) {
    auto thrower = [] {
        auto* text = new FString_G;
        text->Format("error while receiving (%d)", 104);
        FX_MediaError e(&kSource, text);
        e.SetClosedByPeer(true);
        throw e;
    };
    try {
        try {
            thrower();
        } catch (const FX_MediaError& e) {
            // Throws a new object built from the caught one rather than using a bare throw, so the
            // copy constructor has to carry text, source and flag over.
            throw FX_MediaError(e);
        }
    } catch (const FX_MediaError& e) {
        EXPECT_STREQ(e.GetText(), "error while receiving (104)");
        EXPECT_EQ(e.GetSource(), &kSource);
        EXPECT_TRUE(e.IsClosedByPeer());
        return;
    }
    FAIL() << "nothing was thrown";
}

TEST(FX_MediaError, CopyOutlivesThePoolOfTheOriginalString) {
    auto pool = std::make_unique<WordPool>();
    WordPool* saved;
    SetThreadStringPool(&saved, pool.get());
    // Declared outside the inner block so that it outlives both the original error and the pool.
    FX_MediaError copy;
    {
        auto* text = new FString;  // a pool string, as a thrower would make
        text->AssignCStr("message from the job");
        FX_MediaError original(&kSource, text);
        copy.Copy(original);
        EXPECT_FALSE(pool->Contains(copy.GetText()));
    }
    // The original has released its string by now, so a count above zero would mean that the copy
    // still held pool words.
    EXPECT_EQ(pool->WordsInUse(), 0);
    // The thread must get its former pool back before this one is destroyed, or it would be left
    // pointing at freed memory.
    RestoreThreadStringPool(saved);
    pool.reset();
    EXPECT_STREQ(copy.GetText(), "message from the job");
}

TEST(FX_StringTokenizer, CarriesTheFixedText) {
    EXPECT_STREQ(FX_StringTokenizer().GetText(), "Token not found");
}

}  // namespace
