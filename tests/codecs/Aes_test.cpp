/*
 * Tests AES in ECB, CBC decryption and counter mode against published vectors, libcrypto and the
 * openssl command line. The context sits at a chosen offset in a heap block. The encrypt and
 * decrypt key setups fill the same schedule, so a test picks the one its next operation needs. The
 * chaining block carries state between calls: the last ciphertext block for CBC, the last counter
 * used for counter mode. Many tests therefore cut one message into different pieces and expect the
 * same bytes.
 */
#include "codecs/zip/Aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<u8>;

// Takes two digits per byte; an odd digit at the end is dropped, and std::stoul throws if a pair
// does not start with a hex digit.
Bytes Hex(const std::string& s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<u8>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes lower-case digits, high nibble first, so the result compares directly with the vector
// strings: byte 0xa5 gives a5.
std::string ToHex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (u8 v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

// A context placed at a chosen offset inside a heap block, as an owner that
// embeds it after some other member would place it.
class PlacedContext {
public:
    // The 16 spare bytes leave room for an offset of up to 16. The tables are initialised here, so
    // a test can go straight to setting a key.
    explicit PlacedContext(size_t offset = 0) : mem_(new u8[sizeof(CAesContext) + 16]) {
        ctx_ = new (mem_.get() + offset) CAesContext;
        AesInitTables(ctx_);
    }
    // An object made by placement new needs its destructor called by hand. This body runs before
    // mem_ is destroyed, so the bytes are still there.
    ~PlacedContext() { ctx_->~CAesContext(); }
    // A copy is ruled out because ctx_ points into the block that mem_ owns.
    PlacedContext(const PlacedContext&) = delete;
    PlacedContext& operator=(const PlacedContext&) = delete;
    CAesContext* get() { return ctx_; }
    CAesContext* operator->() { return ctx_; }

private:
    std::unique_ptr<u8[]> mem_;
    CAesContext* ctx_;
};

// Encrypts each block on its own, which is ECB. The input length must be a multiple of 16, since
// the loop hands over a full block at each step, and the schedule must come from AesSetEncryptKey.
Bytes EncryptBlocks(CAesContext* ctx, const Bytes& in) {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); i += 16) AesEncryptBlock(ctx, AesKey(ctx), out.data() + i, in.data() + i);
    return out;
}

// The counterpart of EncryptBlocks, with the same length rule; it needs the schedule that
// AesSetKey makes for decryption.
Bytes DecryptBlocks(CAesContext* ctx, const Bytes& in) {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); i += 16) AesDecryptBlock(ctx, AesKey(ctx), out.data() + i, in.data() + i);
    return out;
}

const char* kFipsPlain = "00112233445566778899aabbccddeeff";

// The fields are hex strings. The length of key selects the AES variant: 32, 48 or 64 digits for
// 16, 24 or 32 bytes.
struct BlockCase {
    const char* key;
    const char* plain;
    const char* cipher;
};

// FIPS-197 appendix C: one block for each key size.
const BlockCase kFipsCases[] = {
    {"000102030405060708090a0b0c0d0e0f", kFipsPlain, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", kFipsPlain, "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", kFipsPlain,
     "8ea2b7ca516745bfeafc49904b496089"},
};

const char* kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kSp800Key256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";

// SP 800-38A F.1: ECB examples, four blocks for each key size.
const BlockCase kEcbCases[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", kSp800Plain,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kSp800Plain,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {kSp800Key256, kSp800Plain,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
};

// Encrypts with one schedule, then replaces it with the decrypt schedule for the way back, so the
// context is left keyed for decryption. A failed ASSERT returns from this helper alone; the
// calling test goes on with its next case.
void CheckBlockCase(CAesContext* ctx, const BlockCase& c, const std::string& name) {
    Bytes key = Hex(c.key), plain = Hex(c.plain), cipher = Hex(c.cipher);
    ASSERT_TRUE(AesSetEncryptKey(ctx, key.data(), static_cast<u32>(key.size()))) << name;
    EXPECT_EQ(ToHex(EncryptBlocks(ctx, plain)), c.cipher) << name << ": encrypt";
    ASSERT_TRUE(AesSetKey(ctx, key.data(), static_cast<u32>(key.size()))) << name;
    EXPECT_EQ(ToHex(DecryptBlocks(ctx, cipher)), c.plain) << name << ": decrypt";
    // In place: out and in may be the same block.
    Bytes inPlace = cipher;
    // One block is enough here: 16 bytes are decrypted, so the first 32 hex digits of the
    // plaintext are compared.
    AesDecryptBlock(ctx, AesKey(ctx), inPlace.data(), inPlace.data());
    EXPECT_EQ(ToHex(Bytes(inPlace.begin(), inPlace.begin() + 16)), std::string(c.plain, 32)) << name << ": in place";
}

TEST(Aes, Fips197AppendixCVectorsAtEveryPlacement) {
    // The owner may put the context at any 4-byte offset; the chaining block
    // and the key schedule must still land on 16-byte boundaries.
    for (size_t offset : {0, 4, 8, 12}) {
        PlacedContext ctx(offset);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(AesChainBlock(ctx.get())) % 16, 0u) << "offset " << offset;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(AesKey(ctx.get())) % 16, 0u) << "offset " << offset;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(AesKey(ctx.get())->W) % 16, 0u) << "offset " << offset;
        for (const BlockCase& c : kFipsCases) {
            CheckBlockCase(ctx.get(), c, "offset " + std::to_string(offset) + " key " + c.key);
        }
    }
}

TEST(Aes, Sp800_38aEcbVectors) {
    PlacedContext ctx;
    for (const BlockCase& c : kEcbCases) CheckBlockCase(ctx.get(), c, std::string("key ") + c.key);
}

TEST(Aes, RoundCountsFollowKeyLength) {
    PlacedContext ctx;
    u8 key[32] = {};
    // NumRounds2 is half the AES round count: 10, 12 and 14 rounds for 16, 24 and 32 bytes give 5,
    // 6 and 7.
    struct { u32 len; u32 rounds2; } cases[] = {{16, 5}, {24, 6}, {32, 7}};
    for (auto c : cases) {
        ASSERT_TRUE(AesSetEncryptKey(ctx.get(), key, c.len));
        EXPECT_EQ(AesKey(ctx.get())->NumRounds2, c.rounds2) << "encrypt key length " << c.len;
        ASSERT_TRUE(AesSetKey(ctx.get(), key, c.len));
        EXPECT_EQ(AesKey(ctx.get())->NumRounds2, c.rounds2) << "decrypt key length " << c.len;
    }
}

TEST(Aes, BadKeyLengthIsRefusedAndLeavesTheKey) {
    PlacedContext ctx;
    const BlockCase& c = kFipsCases[0];
    Bytes key = Hex(c.key), plain = Hex(c.plain);
    ASSERT_TRUE(AesSetEncryptKey(ctx.get(), key.data(), 16));
    // The buffer is as long as the largest length tried, 64, and its content differs from the good
    // key, so a schedule overwritten by a refused call would change the ciphertext checked below.
    u8 longKey[64] = {1, 2, 3};
    for (u32 len : {0u, 8u, 15u, 17u, 20u, 31u, 33u, 64u}) {
        EXPECT_FALSE(AesSetEncryptKey(ctx.get(), longKey, len)) << "length " << len;
        EXPECT_FALSE(AesSetKey(ctx.get(), longKey, len)) << "length " << len;
        EXPECT_EQ(ToHex(EncryptBlocks(ctx.get(), plain)), c.cipher) << "length " << len;
    }
}

// SP 800-38A F.2.6: CBC-AES256 decryption.
TEST(Aes, CbcDecryptSp800_38aInOneCallOrSplit) {
    // Four blocks make 128 hex digits. The last block starts at digit 96 and is what the chaining
    // block must hold at the end.
    const std::string cipherHex =
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
    Bytes key = Hex(kSp800Key256), iv = Hex("000102030405060708090a0b0c0d0e0f");
    // The entries count blocks, and each list adds up to 4. The zeros check that an empty call
    // between two others does not disturb the chain.
    const std::vector<std::vector<u64>> splits = {{4}, {1, 3}, {3, 1}, {2, 2}, {1, 1, 1, 1}, {0, 2, 0, 2, 0}};
    PlacedContext ctx(4);
    for (const auto& split : splits) {
        std::string name = "split";
        for (u64 n : split) name += " " + std::to_string(n);
        // Key and IV are set again for each split, because the previous run has moved the chaining
        // block on to the last ciphertext block.
        ASSERT_TRUE(AesSetKey(ctx.get(), key.data(), 32));
        AesSetIv(ctx.get(), iv.data());
        Bytes data = Hex(cipherHex);
        u8* p = data.data();
        for (u64 n : split) {
            AesCbcDecrypt(ctx.get(), p, n);
            // The call counts in blocks but the pointer moves in bytes, hence the factor 16.
            p += 16 * n;
        }
        EXPECT_EQ(ToHex(data), kSp800Plain) << name;
        // The chaining block ends as the last ciphertext block.
        EXPECT_EQ(ToHex(Bytes(AesChainBlock(ctx.get()), AesChainBlock(ctx.get()) + 16)), cipherHex.substr(96)) << name;
    }
}

TEST(Aes, CbcDecryptOfZeroBlocksChangesNothing) {
    PlacedContext ctx;
    Bytes key = Hex(kSp800Key256), iv = Hex("000102030405060708090a0b0c0d0e0f");
    ASSERT_TRUE(AesSetKey(ctx.get(), key.data(), 32));
    AesSetIv(ctx.get(), iv.data());
    // A nonzero and a zero byte are both checked afterwards, and the chaining block must still
    // equal the IV.
    u8 data[16] = {9, 9, 9};
    AesCbcDecrypt(ctx.get(), data, 0);
    EXPECT_EQ(data[0], 9);
    EXPECT_EQ(data[3], 0);
    EXPECT_EQ(ToHex(Bytes(AesChainBlock(ctx.get()), AesChainBlock(ctx.get()) + 16)), ToHex(iv));
}

// Holds a 100-byte message and its encryption in one call, the yardstick for the piecewise runs.
// 100 bytes are six blocks and 4 bytes, so the message ends inside a block.
class AesCtr : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = Hex(kSp800Key256);
        ASSERT_TRUE(AesSetEncryptKey(ctx_.get(), key_.data(), 32));
        AesCtrReset(ctx_.get());
        // The bytes run 3, 10, 17 and so on modulo 256. As 7 is odd, no value repeats within 100
        // steps, so misplaced bytes show up.
        for (int i = 0; i < 100; i++) msg_.push_back(static_cast<u8>(i * 7 + 3));
        whole_ = msg_;
        AesCtrCrypt(ctx_.get(), whole_.data(), whole_.size());
        // The one-call run has advanced the counter, so it is reset before the test body starts.
        AesCtrReset(ctx_.get());
    }

    // Starts from a reset counter and a fresh copy of the message, so runs do not affect each
    // other. The pieces must not add up to more than 100 bytes; bytes beyond their sum stay
    // unencrypted.
    Bytes CryptInPieces(const std::vector<size_t>& pieces) {
        AesCtrReset(ctx_.get());
        Bytes data = msg_;
        size_t pos = 0;
        for (size_t n : pieces) {
            AesCtrCrypt(ctx_.get(), data.data() + pos, n);
            pos += n;
        }
        return data;
    }

    // Pads head with zeros to 16 bytes. Counters are little-endian, so {1} is counter 1 and {0, 0,
    // 0, 0, 1} is 2^32.
    Bytes Block(std::initializer_list<u8> head) {
        Bytes b(16, 0);
        std::copy(head.begin(), head.end(), b.begin());
        return b;
    }

    PlacedContext ctx_{8};
    Bytes key_, msg_, whole_;
};

TEST_F(AesCtr, PiecesOfAnySizeEqualOneCall) {
    // Without this check, a cipher that left the data alone would pass the comparisons below.
    ASSERT_NE(whole_, msg_);
    // The first two pieces complete one block, the third is exactly one, and the last covers four
    // blocks and 4 bytes.
    EXPECT_EQ(CryptInPieces({1, 15, 16, 68}), whole_) << "pieces 1 15 16 68";
    EXPECT_EQ(CryptInPieces({0, 100, 0}), whole_) << "pieces 0 100 0";
    // The parentheses matter: they make a hundred pieces of one byte, where braces would make the
    // two pieces 100 and 1.
    EXPECT_EQ(CryptInPieces(std::vector<size_t>(100, 1)), whole_) << "one byte at a time";
    for (size_t k = 0; k <= 100; k++) EXPECT_EQ(CryptInPieces({k, 100 - k}), whole_) << "split at " << k;
    // The middle piece of 33 bytes crosses at least two block boundaries wherever it starts. The
    // last piece is 67 - a, at least 28, so the subtraction cannot wrap.
    for (size_t a = 1; a < 40; a++) EXPECT_EQ(CryptInPieces({a, 33, 100 - 33 - a}), whole_) << "pieces " << a << " 33";
    // The same operation decrypts.
    AesCtrReset(ctx_.get());
    Bytes back = whole_;
    AesCtrCrypt(ctx_.get(), back.data(), back.size());
    EXPECT_EQ(back, msg_);
}

TEST_F(AesCtr, KeystreamStartsWithCounterOneAfterReset) {
    // Run the context into the middle of a block first: the reset must drop
    // both the counter and the unused keystream bytes.
    u8 junk[21] = {};
    AesCtrCrypt(ctx_.get(), junk, sizeof junk);
    AesCtrReset(ctx_.get());
    EXPECT_EQ(ToHex(Bytes(AesChainBlock(ctx_.get()), AesChainBlock(ctx_.get()) + 16)), std::string(32, '0'));
    // Encrypting zeros yields the keystream itself, as counter mode XORs it into the data. 48
    // bytes give three blocks, compared with the encryptions of counters 1, 2 and 3.
    Bytes stream(48, 0);
    AesCtrCrypt(ctx_.get(), stream.data(), stream.size());
    Bytes expect = EncryptBlocks(ctx_.get(), Block({1}));
    Bytes b2 = EncryptBlocks(ctx_.get(), Block({2})), b3 = EncryptBlocks(ctx_.get(), Block({3}));
    expect.insert(expect.end(), b2.begin(), b2.end());
    expect.insert(expect.end(), b3.begin(), b3.end());
    EXPECT_EQ(ToHex(stream), ToHex(expect));
}

TEST_F(AesCtr, CounterCarriesIntoTheSecondWord) {
    // The counter shares the chaining block, so a chaining block set just
    // below a word boundary shows the carry.
    struct Case {
        // The counter is raised before use, so the first keystream block is the encryption of
        // next, not start. For example, ff ff ff ff followed by zeros becomes four zero bytes and
        // then 01.
        Bytes start;
        Bytes next;
    } cases[] = {
        {Block({0xff, 0xff, 0xff, 0xff}), Block({0, 0, 0, 0, 1})},
        {Block({0xff, 0xff, 0xff, 0xff, 0x12, 0, 0, 0}), Block({0, 0, 0, 0, 0x13})},
        {Block({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}), Block({0, 0, 0, 0, 0, 0, 0, 1})},
        {Block({0xfe, 0xff, 0xff, 0xff}), Block({0xff, 0xff, 0xff, 0xff})},
    };
    for (const Case& c : cases) {
        AesCtrReset(ctx_.get());
        // Set after the reset, which zeroes the chaining block and would wipe out the start value.
        AesSetIv(ctx_.get(), c.start.data());
        Bytes stream(16, 0);
        AesCtrCrypt(ctx_.get(), stream.data(), 16);
        EXPECT_EQ(ToHex(stream), ToHex(EncryptBlocks(ctx_.get(), c.next))) << "from " << ToHex(c.start);
        EXPECT_EQ(ToHex(Bytes(AesChainBlock(ctx_.get()), AesChainBlock(ctx_.get()) + 16)), ToHex(c.next));
    }
}

// ---- Counter mode against libcrypto's ECB, block by block ----

// The keystream worked out here one block at a time: counter block i + 1
// (first 8 bytes start + i + 1 as a little-endian number that wraps at
// 2^64, last 8 bytes high as given) encrypted alone with EVP ECB.
Bytes ReferenceKeystream(const Bytes& key, u64 start, const u8* high, size_t len) {
    const EVP_CIPHER* cipher = key.size() == 16   ? EVP_aes_128_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                                                  : EVP_aes_256_ecb();
    // The free function is the deleter, so the libcrypto context is released on return.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> evp(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // EXPECT is used since the ASSERT macros need a function that returns void.
    EXPECT_EQ(EVP_EncryptInit_ex(evp.get(), cipher, nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(evp.get(), 0);
    Bytes out;
    // The counter is unsigned and wraps: from a start of 2^64 - 1 the first block is number 0. The
    // loop makes whole blocks until len is covered.
    for (u64 n = start + 1; out.size() < len; n++) {
        u8 block[16], enc[16];
        for (int b = 0; b < 8; b++) block[b] = static_cast<u8>(n >> (8 * b));
        std::memcpy(block + 8, high, 8);
        int written = 0;
        EXPECT_EQ(EVP_EncryptUpdate(evp.get(), enc, &written, block, 16), 1);
        EXPECT_EQ(written, 16);
        out.insert(out.end(), enc, enc + 16);
    }
    // Drops the unused tail of the last block: a len of 40 takes three blocks, 48 bytes, and is
    // cut back to 40.
    out.resize(len);
    return out;
}

class AesCtrReference : public ::testing::Test {
protected:
    // Encrypts msg in the given pieces (the last piece takes what is left)
    // from a counter block of start and high, and compares with the
    // reference keystream.
    void Check(const Bytes& key, u64 start, const u8* high, const Bytes& msg, const std::vector<size_t>& pieces,
               const std::string& what) {
        ASSERT_TRUE(AesSetEncryptKey(ctx_.get(), key.data(), static_cast<u32>(key.size())));
        // The reset has to come before AesSetIv, because it zeroes the chaining block that
        // receives the start value.
        AesCtrReset(ctx_.get());
        u8 chain[16];
        for (int b = 0; b < 8; b++) chain[b] = static_cast<u8>(start >> (8 * b));
        std::memcpy(chain + 8, high, 8);
        AesSetIv(ctx_.get(), chain);
        Bytes data = msg;
        size_t pos = 0;
        for (size_t n : pieces) {
            // Callers may list more bytes than the message has. The excess shrinks to what is
            // left, then to pieces of zero bytes.
            n = std::min(n, data.size() - pos);
            AesCtrCrypt(ctx_.get(), data.data() + pos, n);
            pos += n;
        }
        AesCtrCrypt(ctx_.get(), data.data() + pos, data.size() - pos);
        Bytes expect = ReferenceKeystream(key, start, high, msg.size());
        // Counter mode is a plain XOR, so the keystream turns into the expected ciphertext in
        // place.
        for (size_t i = 0; i < expect.size(); i++) expect[i] ^= msg[i];
        // Compare by position first: a mismatch names the first bad byte.
        size_t bad = 0;
        while (bad < data.size() && data[bad] == expect[bad]) bad++;
        EXPECT_EQ(bad, data.size()) << what << ": first wrong byte " << bad << " of " << data.size();
        // The chaining block holds the counter of the last block used.
        const u64 last = start + (msg.size() + 15) / 16;
        // Keystream may be made ahead in batches, yet the chaining block must name the last block
        // used. 40 bytes from start 0x10 use three blocks and end at 0x13. The sum wraps at 2^64
        // and the high half stays as it was.
        u8 want[16];
        for (int b = 0; b < 8; b++) want[b] = static_cast<u8>(last >> (8 * b));
        std::memcpy(want + 8, high, 8);
        EXPECT_EQ(ToHex(Bytes(AesChainBlock(ctx_.get()), AesChainBlock(ctx_.get()) + 16)), ToHex(Bytes(want, want + 16)))
            << what;
    }

    Bytes Random(size_t n) {
        Bytes b(n);
        for (u8& v : b) v = static_cast<u8>(rng_());
        return b;
    }

    // The fixed seed repeats the same keys, messages and piece sizes on each run, so a failure can
    // be reproduced.
    std::mt19937 rng_{20261214};
    PlacedContext ctx_{4};
};

TEST_F(AesCtrReference, PiecesAcrossBlockAndBatchBoundaries) {
    constexpr size_t kBatch = kAesCtrBatchBlocks * kAesBlockSize;
    const u8 zero[8] = {};
    // The message is the largest piece size plus two batches, so data still follows even after the
    // longest piece.
    const Bytes key = Random(32), msg = Random(64 * 1024 + 3 + 2 * kBatch);
    // The sizes lie just below, on and just above a block and a batch, where leftover keystream
    // handling changes course.
    const size_t sizes[] = {1, 15, 16, 17, kBatch - 1, kBatch, kBatch + 1, 64 * 1024 + 3};
    for (size_t n : sizes) {
        // The same piece size over and over, and once after an odd start.
        Check(key, 0, zero, msg, std::vector<size_t>(msg.size() / n + 1, n), "pieces of " + std::to_string(n));
        // Starting with 7 bytes shifts the following pieces off the block boundaries; where the
        // last piece is too long, Check shortens it.
        Check(key, 0, zero, msg, {7, n, 1, n}, "7, then " + std::to_string(n) + ", 1, " + std::to_string(n));
    }
    for (int round = 0; round < 20; round++) {
        std::vector<size_t> pieces;
        std::string what = "random pieces:";
        // The total may run past the end of the message, which Check tolerates by clamping. Pieces
        // of zero bytes can occur too.
        for (size_t total = 0; total < msg.size();) {
            // Mostly short pieces, now and then one of several batches.
            const size_t n = rng_() % 4 == 0 ? rng_() % (5 * kBatch) : rng_() % 40;
            pieces.push_back(n);
            what += " " + std::to_string(n);
            total += n;
        }
        Check(key, 0, zero, msg, pieces, what);
    }
}

TEST_F(AesCtrReference, KeySizesCountersThatWrapAndTheTableCode) {
    constexpr size_t kBatch = kAesCtrBatchBlocks * kAesBlockSize;
    const u8 zero[8] = {}, high[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const Bytes msg = Random(3 * kBatch + 40);
    // Block k uses counter start + k. From 0xfffffff0 the 16th block is the first past 32 bits;
    // from ~0 - 40 the 41st block wraps to 0. The wrap must not carry into the high half.
    struct Case {
        u64 start;
        const u8* high;
        const char* what;
    } cases[] = {
        {0, zero, "from zero"},
        {0xfffffff0, zero, "carry into the second word inside a batch"},
        {~u64(0) - 40, zero, "wrap at 2^64 inside a batch, high half untouched"},
        {~u64(0) - 40, high, "wrap with a nonzero high half"},
        {~u64(0), high, "wrap on the first block"},
    };
    for (u32 keyLen : {16u, 24u, 32u}) {
        const Bytes key = Random(keyLen);
        for (const Case& c : cases) {
            const std::string what = std::string(c.what) + ", key of " + std::to_string(keyLen);
            // 13 and 16 share no factor, so the piece borders move through each offset within a
            // block.
            Check(key, c.start, c.high, msg, std::vector<size_t>(msg.size() / 13 + 1, 13), what + ", pieces of 13");
            // The second piece starts 5 bytes past a batch boundary, and 35 bytes remain for the
            // final call in Check.
            Check(key, c.start, c.high, msg, {kBatch + 5, 2 * kBatch}, what + ", batch-sized pieces");
        }
    }
    // Without the library's state the table code makes the same keystream.
    const Bytes key = Random(32);
    ASSERT_TRUE(AesSetEncryptKey(ctx_.get(), key.data(), 32));
    Bytes viaLibrary = msg, viaTables = msg;
    AesCtrReset(ctx_.get());
    // 100 bytes end 4 bytes into a block, so the second call has to begin with leftover keystream.
    AesCtrCrypt(ctx_.get(), viaLibrary.data(), 100);
    AesCtrCrypt(ctx_.get(), viaLibrary.data() + 100, msg.size() - 100);
    // Switched after the key setup and with no new key in between, so both runs work from the same
    // key. The reset that follows puts the counter back to zero for an equal start.
    ctx_->LibraryMode = 0;
    AesCtrReset(ctx_.get());
    AesCtrCrypt(ctx_.get(), viaTables.data(), 100);
    AesCtrCrypt(ctx_.get(), viaTables.data() + 100, msg.size() - 100);
    EXPECT_EQ(ToHex(viaTables), ToHex(viaLibrary));
}

TEST_F(AesCtrReference, NewCounterOrKeyDropsKeystreamMadeAhead) {
    const u8 zero[8] = {};
    const Bytes key1 = Random(32), key2 = Random(32);
    ASSERT_TRUE(AesSetEncryptKey(ctx_.get(), key1.data(), 32));
    AesCtrReset(ctx_.get());
    u8 junk[5] = {};
    AesCtrCrypt(ctx_.get(), junk, sizeof junk);  // leaves keystream for later blocks
    // A new counter: the next byte starts the block after it.
    u8 chain[16] = {0x10};
    AesSetIv(ctx_.get(), chain);
    // 40 bytes from counter 0x10 use blocks 0x11 to 0x13 and leave 8 bytes of the last one unused.
    Bytes stream(40, 0);
    AesCtrCrypt(ctx_.get(), stream.data(), stream.size());
    EXPECT_EQ(ToHex(stream), ToHex(ReferenceKeystream(key1, 0x10, zero, 40)));
    // A new key: the counter goes on, with the new key's keystream.
    ASSERT_TRUE(AesSetEncryptKey(ctx_.get(), key2.data(), 32));
    // Those 8 leftover bytes belong to the old key and must go. Output resumes with a whole new
    // block at counter 0x14, which is the first one the reference makes from 0x10 + 3.
    Bytes next(16, 0);
    AesCtrCrypt(ctx_.get(), next.data(), next.size());
    EXPECT_EQ(ToHex(next), ToHex(ReferenceKeystream(key2, 0x10 + 3, zero, 16)));
}

// ---- Cross-checks against the openssl command line ----

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in the buffer, so it needs a writable string. On
        // failure path_ stays empty, which SetUp of the fixture checks.
        std::string tmpl = (std::filesystem::temp_directory_path() / "vx_aes_XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        // An empty path means no directory was made, so there is nothing to remove.
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The stream closes on return, so the data has been handed to the system before a command reads
// the file.
void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened yields an empty result, which the caller's size check then reports.
Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs a command through the shell; returns its exit status and output.
int RunCommand(const std::string& cmd, std::string* output) {
    // Standard error is merged into the output so that failure messages reach the test log.
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    // This is the wait status, zero for a normal exit with code 0. Callers compare it with zero
    // and nothing else.
    return pclose(p);
}

class AesOpenSsl : public ::testing::Test {
protected:
    void SetUp() override {
        std::string out;
        // Skipping in SetUp keeps the test body from running, so a machine without the tool
        // reports a skip and not a failure.
        if (RunCommand("openssl version", &out) != 0) GTEST_SKIP() << "openssl command line not available: " << out;
        ASSERT_FALSE(dir_.path().empty());
    }

    Bytes Random(size_t n) {
        Bytes b(n);
        for (u8& v : b) v = static_cast<u8>(rng_());
        return b;
    }

    // Encrypts data with "openssl enc -<cipher> -nopad"; iv may be empty.
    Bytes OpenSslEncrypt(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data) {
        // Each call reuses the same two files, so the result is read back before the next call
        // overwrites it.
        const std::string in = dir_.path() + "/in.bin", out = dir_.path() + "/out.bin";
        WriteFile(in, data);
        // -K passes the raw key, so no password is involved. With -nopad the data must be whole
        // blocks, and the output is as long as the input.
        std::string cmd = "openssl enc -" + cipher + " -K " + ToHex(key) + " -nopad -in '" + in + "' -out '" + out + "'";
        if (!iv.empty()) cmd += " -iv " + ToHex(iv);
        std::string output;
        int rc = RunCommand(cmd, &output);
        EXPECT_EQ(rc, 0) << cmd << ": " << output;
        Bytes result = ReadFile(out);
        EXPECT_EQ(result.size(), data.size()) << cmd;
        return result;
    }

    TempDir dir_;
    std::mt19937 rng_{20261213};
    PlacedContext ctx_{12};
};

TEST_F(AesOpenSsl, EcbBlocksMatchForRandomKeys) {
    for (u32 keyLen : {16u, 24u, 32u}) {
        const std::string cipher = "aes-" + std::to_string(keyLen * 8) + "-ecb";
        for (int round = 0; round < 3; round++) {
            // The plaintext is 1 to 64 whole blocks, as -nopad requires.
            Bytes key = Random(keyLen), plain = Random(16 * (1 + rng_() % 64));
            Bytes expect = OpenSslEncrypt(cipher, key, {}, plain);
            ASSERT_TRUE(AesSetEncryptKey(ctx_.get(), key.data(), keyLen));
            EXPECT_EQ(ToHex(EncryptBlocks(ctx_.get(), plain)), ToHex(expect)) << cipher << " key " << ToHex(key);
            ASSERT_TRUE(AesSetKey(ctx_.get(), key.data(), keyLen));
            EXPECT_EQ(ToHex(DecryptBlocks(ctx_.get(), expect)), ToHex(plain)) << cipher << " key " << ToHex(key);
        }
    }
}

TEST_F(AesOpenSsl, CbcDecryptsWhatOpenSslEncrypted) {
    for (u32 keyLen : {32u, 16u, 24u}) {
        const std::string cipher = "aes-" + std::to_string(keyLen * 8) + "-cbc";
        for (int round = 0; round < 3; round++) {
            Bytes key = Random(keyLen), iv = Random(16), plain = Random(16 * (2 + rng_() % 200));
            Bytes data = OpenSslEncrypt(cipher, key, iv, plain);
            // Stops here if the command failed: the comparison below would have no ciphertext to
            // work on.
            ASSERT_EQ(data.size(), plain.size());
            ASSERT_TRUE(AesSetKey(ctx_.get(), key.data(), keyLen));
            AesSetIv(ctx_.get(), iv.data());
            // Two calls at a random block boundary.
            const u64 blocks = data.size() / 16, first = rng_() % (blocks + 1);
            // first ranges from 0 to blocks inclusive, so one of the two calls may get no blocks.
            // The second call depends on the chaining block left by the first.
            AesCbcDecrypt(ctx_.get(), data.data(), first);
            AesCbcDecrypt(ctx_.get(), data.data() + 16 * first, blocks - first);
            EXPECT_EQ(ToHex(data), ToHex(plain)) << cipher << " key " << ToHex(key) << " split " << first;
        }
    }
}

TEST_F(AesOpenSsl, CtrKeystreamIsOpenSslEcbOfTheCounterBlocks) {
    // The keystream is the encryption of counter blocks 1, 2, 3, ... (first
    // 8 bytes little-endian, last 8 zero): have openssl encrypt those.
    for (u32 keyLen : {32u, 16u, 24u}) {
        const std::string cipher = "aes-" + std::to_string(keyLen * 8) + "-ecb";
        Bytes key = Random(keyLen), plain = Random(1000 + rng_() % 1000);
        // Rounds up so that a partial last block still gets a counter: 1000 bytes need 63.
        const size_t blocks = (plain.size() + 15) / 16;
        Bytes counters(16 * blocks, 0);
        for (size_t i = 0; i < blocks; i++) {
            // At most 1999 bytes make 125 blocks, so the two low bytes are ample for the counter,
            // and the other 14 stay zero.
            counters[16 * i] = static_cast<u8>((i + 1) & 0xff);
            counters[16 * i + 1] = static_cast<u8>((i + 1) >> 8);
        }
        Bytes keystream = OpenSslEncrypt(cipher, key, {}, counters);
        // The loop below indexes keystream by message position, so a short result has to stop the
        // test first.
        ASSERT_EQ(keystream.size(), counters.size());
        Bytes expect = plain;
        for (size_t i = 0; i < expect.size(); i++) expect[i] ^= keystream[i];

        ASSERT_TRUE(AesSetEncryptKey(ctx_.get(), key.data(), keyLen));
        AesCtrReset(ctx_.get());
        Bytes data = plain;
        for (size_t pos = 0; pos < data.size();) {
            // Pieces are 0 to 69 bytes long, so they may be empty, end inside a block or span
            // several.
            size_t n = std::min<size_t>(data.size() - pos, rng_() % 70);
            AesCtrCrypt(ctx_.get(), data.data() + pos, n);
            pos += n;
        }
        EXPECT_EQ(ToHex(data), ToHex(expect)) << cipher << " key " << ToHex(key);
    }
}

}  // namespace
