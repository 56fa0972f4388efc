/*
 * Checks FStringSplit and FStringArray against small models built on std::string and std::vector.
 * The helpers convert items to std::string and back by explicit length, so zero bytes inside an
 * item take part in the comparison. The tests cover splitting, growth in steps of 16, a long
 * random run of adds and removals, and what is left of the array when memory runs out in the
 * middle of an add.
 */
#include "core/strings/FStringArray.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "FailingStringHeap.h"

namespace {

std::string Text(const FString& s) {
    return std::string(reinterpret_cast<const char*>(s.Data()), s.Length());
}

std::vector<std::string> Items(const FStringArray& a) {
    std::vector<std::string> items;
    for (u32 i = 0; i < a.Count(); ++i) items.push_back(Text(a[i]));
    return items;
}

FString Make(const std::string& s) {
    FString f;
    f.Assign(s.data(), static_cast<u32>(s.size()));
    return f;
}

// The splitting rule on std::string: pieces between separators, none after a
// separator that ends the text.
std::vector<std::string> ModelSplit(const std::string& text, char sep) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    // Text that ends in a separator puts pos at text.size(), which ends the loop before an empty
    // last piece is added: "a,,b," gives "a", "" and "b".
    while (pos < text.size()) {
        size_t end = text.find(sep, pos);
        if (end == std::string::npos) end = text.size();
        pieces.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return pieces;
}

// Capacity after growing one item at a time from an empty array.
u32 ModelCapacity(u32 capacity, u32 count) {
    // A full array gets the next multiple of 16 above its count: 0 becomes 16, and 16 becomes 32.
    // Removals leave the capacity alone.
    return count == capacity ? (count + 16) / 16 * 16 : capacity;
}

} // namespace

TEST(FStringArray, SplitGivesThePiecesBetweenSeparators) {
    struct Case {
        std::string text;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a,,b,", {"a", "", "b"}},
        {"", {}},
        {",a", {"", "a"}},
        {",", {""}},
        {",,", {"", ""}},
        {"abc", {"abc"}},
        {std::string("x\0y,z", 5), {std::string("x\0y", 3), "z"}},
    };
    FStringArray items;
    for (const Case& c : cases) {
        // Each split starts from an array that still holds the previous pieces.
        EXPECT_EQ(FStringSplit(Make(c.text), ',', items), c.pieces.size()) << c.text;
        EXPECT_EQ(Items(items), c.pieces) << c.text;
        EXPECT_EQ(Items(items), ModelSplit(c.text, ',')) << c.text;
    }
}

TEST(FStringArray, SplitOfManyPiecesGrowsInSteps) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += std::to_string(i) + ";";
    FStringArray items;
    EXPECT_EQ(FStringSplit(Make(text), ';', items), 1000u);
    EXPECT_EQ(Items(items), ModelSplit(text, ';'));
    // The last growth comes at 992 items: (992 + 16) / 16 * 16 = 1008.
    EXPECT_EQ(items.Capacity(), 1008u);
}

TEST(FStringArray, AddAndRemoveMatchAVectorModel) {
    std::mt19937 rng(16);
    FStringArray array;
    std::vector<std::string> model;
    u32 modelCapacity = 0;
    for (int step = 0; step < 5000; ++step) {
        // About two steps in three add, so the array grows over the run; an empty model forces an
        // add, as there is nothing to remove.
        bool add = model.empty() || rng() % 3 != 0;
        if (add) {
            std::string s(rng() % 40, static_cast<char>('a' + step % 26));
            // Worked out before model.push_back, because growth depends on the count before the
            // new item.
            modelCapacity = ModelCapacity(modelCapacity, static_cast<u32>(model.size()));
            FString& added = array.AddCopy(s.data(), static_cast<u32>(s.size()));
            EXPECT_EQ(Text(added), s);
            model.push_back(s);
        } else {
            u32 at = rng() % model.size();
            array.RemoveAt(at);
            model.erase(model.begin() + at);
        }
        ASSERT_EQ(array.Count(), model.size()) << "step " << step;
        ASSERT_EQ(array.Capacity(), modelCapacity) << "step " << step;
        if (step % 97 == 0) {
            ASSERT_EQ(Items(array), model) << "step " << step;
        }
    }
    EXPECT_EQ(Items(array), model);
    // RemoveAll also gives up the capacity, unlike RemoveAt, and the array must still take new
    // items afterwards.
    array.RemoveAll();
    EXPECT_EQ(array.Count(), 0u);
    EXPECT_EQ(array.Capacity(), 0u);
    array.AddCopy("again", 5);
    EXPECT_EQ(Items(array), std::vector<std::string>{"again"});
}

TEST(FStringArray, FailedGrowthThrowsAndKeepsTheArray) {
    FStringArray array;
    for (int i = 0; i < 16; ++i) array.AddCopy("x", 1);
    ASSERT_EQ(array.Capacity(), 16u);
    std::string big(100000, 'b');  // beyond the pool: needs the C heap
    {
        FailingStringHeap failing;
        // The item block is full, so the 17th item needs a new one.
        EXPECT_THROW(array.AddCopy("y", 1), FX_NoMem);
        EXPECT_EQ(array.Count(), 16u);
        EXPECT_EQ(array.Capacity(), 16u);
    }
    array.AddCopy("y", 1);
    {
        // The 17th item raised the capacity to 32, so this time only the string's own buffer can
        // fail.
        FailingStringHeap failing;
        // Room for the item, but not for its string.
        EXPECT_THROW(array.AddCopy(big.data(), static_cast<u32>(big.size())), FX_NoMem);
        EXPECT_EQ(array.Count(), 17u);
    }
    std::vector<std::string> want(16, "x");
    want.push_back("y");
    EXPECT_EQ(Items(array), want);
}
