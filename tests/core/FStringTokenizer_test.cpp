/*
 * Checks FStringTokenizer in three ways: tables of texts with the tokens they must give, exact
 * checks of the text left behind after a token, and a comparison with a small model on random
 * input. Tokens are drained both through NextToken(), which throws FX_StringTokenizer when none is
 * left, and through GetNextToken(), which returns false. Taking a token changes the tokenizer's
 * text, so each run starts from a newly built tokenizer and, in the random test, a model given the
 * same text.
 */
#include "core/strings/FStringTokenizer.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Passes the length explicitly, so a zero byte inside the text reaches the tokenizer instead of
// ending the string.
FString MakeToken(const std::string& s) {
    FString f;
    f.Assign(s.data(), static_cast<u32>(s.size()));
    return f;
}

std::string TokenText(const FString& s) {
    return std::string(reinterpret_cast<const char*>(s.Data()), s.Length());
}

std::string Rest(const FStringTokenizer& t) {
    return std::string(reinterpret_cast<const char*>(t.RestData()), t.RestLength());
}

// The tokenizing steps written out on std::string: erase() removes the token
// (and an empty quoted token) and leaves the delimiters around it in place.
struct ModelTokenizer {
    std::string text;
    std::string delims;
    bool quote;

    // Gives the index of the first byte that is not a delimiter and removes nothing. A result
    // equal to text.size() means that no token is left; an empty set skips nothing.
    size_t Skip() const {
        if (delims.empty()) return 0;
        size_t i = 0;
        while (i < text.size() && delims.find(text[i]) != std::string::npos) ++i;
        return i;
    }

    // Takes one token and leaves the rest in text. With text "  ab, cd" and delims ", ", Skip()
    // gives 2, the token ends at 4, and erasing two bytes leaves "  , cd". The leading blanks stay
    // and are skipped again by the next call.
    std::optional<std::string> Next() {
        for (;;) {
            size_t pos = Skip();
            if (pos == text.size()) return std::nullopt;
            if (quote && text[pos] == '"') {
                // A quote as the last byte opens nothing. It stays in text, so further calls end
                // here as well.
                if (pos + 1 == text.size()) return std::nullopt;
                if (text[pos + 1] == '"') {
                    // Dropping the pair joins the delimiters on both sides of it, so the loop
                    // skips again from the start of the text.
                    text.erase(pos, 2);
                    continue;
                }
                // The token excludes the quotes but the erased range includes them. For "a b" in
                // quotes followed by " c", close is 4: the token is the 3 bytes from index 1, and
                // 5 bytes are erased. Without a closing quote both ends are the end of the text.
                size_t close = text.find('"', pos + 1);
                size_t tokenEnd = close == std::string::npos ? text.size() : close;
                size_t end = close == std::string::npos ? text.size() : close + 1;
                std::string token = text.substr(pos + 1, tokenEnd - pos - 1);
                text.erase(pos, end - pos);
                return token;
            }
            // Quotes are not looked at here, so one in the middle of a token is an ordinary byte.
            // If the delimiter set itself holds the quote, Skip() has passed over it and the
            // quoted branch is not reached.
            size_t end = delims.empty() ? std::string::npos : text.find_first_of(delims, pos);
            if (end == std::string::npos) end = text.size();
            std::string token = text.substr(pos, end - pos);
            text.erase(pos, end - pos);
            return token;
        }
    }
};

// The exception is the normal end of this loop. Another exception type would pass through and fail
// the calling test.
std::vector<std::string> AllTokens(FStringTokenizer& t) {
    std::vector<std::string> tokens;
    for (;;) {
        try {
            tokens.push_back(TokenText(t.NextToken()));
        } catch (const FX_StringTokenizer&) {
            return tokens;
        }
    }
}

// text is a std::string so that a case can hold zero bytes, while delims stays a plain pointer so
// that a case can pass null.
struct StringTokenizerCase {
    const char* name;
    std::string text;
    const char* delims;
    u64 quote;
    std::vector<std::string> tokens;
};

} // namespace

TEST(FStringTokenizer, SplitsQuotesAndSkipsDelimiterRuns) {
    const StringTokenizerCase cases[] = {
        {"runs of delimiters", "a, b,,c", ", ", 0, {"a", "b", "c"}},
        {"leading and trailing delimiters", ",, a ,", ", ", 0, {"a"}},
        {"quoted token keeps its blank", "x \"a b\" y", " ", 1, {"x", "a b", "y"}},
        {"empty quoted token dropped", "\"\" y", " ", 1, {"y"}},
        {"unclosed quote runs to the end", "\"abc", " ", 1, {"abc"}},
        {"unclosed quote with blanks", "\"a b c", " ", 1, {"a b c"}},
        {"quote as last byte is no token", "x \"", " ", 1, {"x"}},
        {"quote inside a token is ordinary", "ab\"c d\"", " ", 1, {"ab\"c", "d\""}},
        {"closing quote ends the token without a delimiter", "\"a,b\"c,d", ",", 1, {"a,b", "c", "d"}},
        {"quotes are ordinary without the flag", "\"a b\"", " ", 0, {"\"a", "b\""}},
        {"empty delimiter set: one token", "a b,c", "", 0, {"a b,c"}},
        {"null delimiter set: one token", "a b", nullptr, 0, {"a b"}},
        {"empty text", "", ",", 0, {}},
        {"delimiters only", " ,, ", ", ", 1, {}},
        {"zero and high bytes are token bytes", std::string("a\0b,\xff\xfe", 6), ",", 0,
         {std::string("a\0b", 3), "\xff\xfe"}},
    };
    // Each case is drained twice, from two separate tokenizers, because the first run uses up its
    // text. Both ways must give the same tokens.
    for (const StringTokenizerCase& c : cases) {
        FStringTokenizer byValue(MakeToken(c.text), c.delims, c.quote);
        EXPECT_EQ(AllTokens(byValue), c.tokens) << c.name;

        FStringTokenizer byOut(MakeToken(c.text), c.delims, c.quote);
        std::vector<std::string> got;
        FString out;
        while (byOut.GetNextToken(out)) got.push_back(TokenText(out));
        EXPECT_EQ(got, c.tokens) << c.name;
    }
}

TEST(FStringTokenizer, NoTokenLeftThrowsOrReturnsFalse) {
    FStringTokenizer t(MakeToken("only ,, delimiters"), ", ", 0);
    t.NextToken();
    t.NextToken();
    // The second round shows that a failed call does not change the outcome of the next one, for
    // taking as well as for peeking.
    for (int round = 0; round < 2; ++round) {
        try {
            t.NextToken();
            ADD_FAILURE() << "NextToken gave a token";
        } catch (const FX_StringTokenizer& e) {
            EXPECT_STREQ(e.GetText(), "Token not found");
        }
        try {
            t.PeekToken();
            ADD_FAILURE() << "PeekToken gave a token";
        } catch (const FX_StringTokenizer& e) {
            EXPECT_STREQ(e.GetText(), "Token not found");
        }
    }

    // The out string keeps what it held.
    FStringTokenizer delimitersOnly(MakeToken(" ,  ,"), ", ", 1);
    FString out = MakeToken("previous");
    EXPECT_FALSE(delimitersOnly.GetNextToken(out));
    EXPECT_EQ(TokenText(out), "previous");
}

TEST(FStringTokenizer, PeekLeavesTheTokenInPlace) {
    FStringTokenizer t(MakeToken(" \"\" \"a b\" c"), " ", 1);
    EXPECT_EQ(TokenText(t.PeekToken()), "a b");
    std::string rest = Rest(t);
    EXPECT_EQ(TokenText(t.PeekToken()), "a b");
    EXPECT_EQ(Rest(t), rest);
    // The empty quoted token in front was dropped by the first peek.
    EXPECT_EQ(rest, "  \"a b\" c");
    EXPECT_EQ(TokenText(t.NextToken()), "a b");
    // The text is now three blanks and "c": two were in front of the quoted token and one behind
    // it.
    EXPECT_EQ(TokenText(t.PeekToken()), "c");
    EXPECT_EQ(TokenText(t.NextToken()), "c");
    EXPECT_THROW(t.PeekToken(), FX_StringTokenizer);
}

TEST(FStringTokenizer, TakingKeepsTheDelimitersAroundTheToken) {
    FStringTokenizer t(MakeToken("  ab, cd"), ", ", 0);
    EXPECT_EQ(TokenText(t.NextToken()), "ab");
    EXPECT_EQ(Rest(t), "  , cd");
    // SkipDelimiters() returns an index and takes nothing away: blanks alone reach the comma at 2,
    // blanks and comma together reach "c" at 4. The NextToken() below still finds "cd".
    EXPECT_EQ(t.SkipDelimiters(" ", 1), 2u);
    EXPECT_EQ(t.SkipDelimiters(", ", 2), 4u);
    EXPECT_EQ(t.SkipDelimiters("", 0), 0u);
    EXPECT_EQ(TokenText(t.NextToken()), "cd");
    EXPECT_EQ(Rest(t), "  , ");
    EXPECT_EQ(t.SkipDelimiters(", ", 2), t.RestLength());
}

TEST(FStringTokenizer, InitCharUsesOneDelimiterAndNoQuotes) {
    // Starts with unread text, another delimiter and quoting switched on, so that the checks below
    // show InitChar() replacing all three. With quoting off, a pair of quotes comes out as a
    // two-byte token instead of being dropped.
    FStringTokenizer t(MakeToken("left over"), " ", 1);
    t.InitChar(MakeToken("a;\"b c\";;\"\""), ';');
    EXPECT_EQ(AllTokens(t), (std::vector<std::string>{"a", "\"b c\"", "\"\""}));
    t.InitChar(FString(), ';');
    EXPECT_EQ(AllTokens(t), std::vector<std::string>{});
    FStringTokenizer fresh;
    FString out;
    EXPECT_FALSE(fresh.GetNextToken(out));
}

TEST(FStringTokenizer, AgreesWithTheModelOnRandomTexts) {
    // Texts over an alphabet rich in delimiters and quotes; every token, and
    // the rest after it, must match the model through all three ways of
    // taking a token.
    std::mt19937 rng(104);
    const char alphabet[] = "ab, \";\"";
    // The set with a quote in it makes quotes delimiters even when quoting is on, and the empty
    // set turns the whole text into one token unless quoting splits it.
    const char* delimSets[] = {", ", ",", "", " \"", ";"};
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        size_t len = rng() % 24;
        for (size_t i = 0; i < len; ++i) text += alphabet[rng() % (sizeof alphabet - 1)];
        const char* delims = delimSets[rng() % 5];
        u64 quote = rng() % 2;
        ModelTokenizer model{text, delims, quote != 0};
        FStringTokenizer t(MakeToken(text), delims, quote);
        // The rounds take turns: 0 uses NextToken(), 1 peeks before it takes, 2 uses
        // GetNextToken().
        int way = round % 3;
        for (int step = 0;; ++step) {
            std::optional<std::string> want = model.Next();
            std::string label = "text \"" + text + "\" delims \"" + delims + "\" quote " +
                                std::to_string(quote) + " step " + std::to_string(step);
            if (way == 0) {
                if (!want) {
                    EXPECT_THROW(t.NextToken(), FX_StringTokenizer) << label;
                    break;
                }
                EXPECT_EQ(TokenText(t.NextToken()), *want) << label;
            } else if (way == 1) {
                if (!want) {
                    EXPECT_THROW(t.PeekToken(), FX_StringTokenizer) << label;
                    break;
                }
                EXPECT_EQ(TokenText(t.PeekToken()), *want) << label;
                EXPECT_EQ(TokenText(t.NextToken()), *want) << label;
            } else {
                FString out;
                bool got = t.GetNextToken(out);
                EXPECT_EQ(got, want.has_value()) << label;
                // Stops when either side has run out, so the next line does not read an empty
                // optional after a mismatch.
                if (!got || !want) break;
                EXPECT_EQ(TokenText(out), *want) << label;
            }
            // Comparing the rest after each token catches a wrongly removed delimiter at once,
            // even where the later tokens would still come out right.
            EXPECT_EQ(Rest(t), model.text) << label;
        }
    }
}
