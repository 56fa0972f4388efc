/*
 * Checks the packer and the unpackers of a block stream against libucl itself, so that a mistake
 * shared by both directions still shows. A stream is a little-endian word with the plain length,
 * then blocks made of a length word and NRV2E data; a block covers up to 32768 plain bytes, xored
 * with a repeating four-byte mask before compression. The helpers make input, pack it, split the
 * framing and build the same format with libucl alone. The tests then cover round trips, threads,
 * damage, limits, reuse of reference blocks, throttling and the lower-level decoder dispatch.
 */
#include "codecs/compress/UclBlockStream.h"

#include <gtest/gtest.h>
#include <ucl/ucl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "streams/stream/CMyStream.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamStaticBuffer.h"
#include "support/MemoryStreams.h"

namespace {

using Bytes = std::vector<u8>;

// The seed depends on length and kind alone, so equal arguments give equal bytes in any run. Kind
// 0 repeats words and packs well, kind 1 is random and hardly packs at all, and other kinds give
// zeros. The last word is cut where the length is reached.
Bytes MakeData(size_t length, int kind) {
    Bytes out(length);
    std::mt19937 rng(static_cast<unsigned>(length * 7 + kind));
    const char* words[] = {"gateway ", "packet ", "filter ", "the ", "mail\n", "of "};
    for (size_t i = 0; i < length;) {
        if (kind == 0) {  // text
            const char* word = words[rng() % 6];
            for (size_t k = 0; word[k] != 0 && i < length; k++) out[i++] = static_cast<u8>(word[k]);
        } else {
            out[i++] = kind == 1 ? static_cast<u8>(rng()) : 0;
        }
    }
    return out;
}

using testsupport::MemStream;
using testsupport::StreamBytes;

// Packs without throttling and checks that the returned count equals the bytes that reached the
// target. A reference is an earlier packed stream whose blocks may be reused; null means none.
Bytes Pack(const Bytes& data, CMyStream* reference = nullptr, u32* result = nullptr) {
    MemStream src(data), dst;
    u32 rc = UclPackStream(&src.s, &dst.s, false, reference);
    Bytes out = StreamBytes(&dst.s);
    EXPECT_EQ(rc, out.size());
    if (result) *result = rc;
    return out;
}

// The top byte is widened to u32 before the shift because a value of 0x80 or more would not fit a
// signed int after moving up 24 bits. The caller must make sure four bytes exist at the offset.
u32 Le32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24;
}

// Splits a block stream into its packed blocks, checking the framing.
std::vector<Bytes> Blocks(const Bytes& image) {
    std::vector<Bytes> blocks;
    // The first four bytes are the plain total; length words and packed blocks alternate from
    // there to the end.
    size_t pos = 4;
    while (pos < image.size()) {
        u32 len = Le32(image, pos);
        pos += 4;
        EXPECT_LE(pos + len, image.size());
        blocks.emplace_back(image.begin() + pos, image.begin() + pos + len);
        pos += len;
    }
    return blocks;
}

// Builds a block stream with libucl's own compressor, independent of the
// packer, by default at level 1 so its blocks differ from the packer's
// level-9 ones.
Bytes FrameWithLibucl(const Bytes& data, int level = 1) {
    Bytes out(4);
    // The total goes out lowest byte first, so 40000 (0x9C40) becomes 40 9C 00 00.
    for (int i = 0; i < 4; i++) out[i] = static_cast<u8>(data.size() >> (8 * i));
    for (size_t at = 0; at < data.size(); at += 32768) {
        size_t n = std::min<size_t>(32768, data.size() - at);
        Bytes piece(data.begin() + at, data.begin() + at + n);
        // Byte i of a piece takes mask byte i % 4, lowest first. Starting over at each piece does
        // not shift the pattern, as 32768 is a multiple of 4.
        for (size_t i = 0; i < n; i++) piece[i] ^= static_cast<u8>(kUclBlockMask >> (8 * (i % 4)));
        // Data that does not compress grows, so the target needs slack: a full piece gets 32768 +
        // 4096 + 256 = 37120 bytes.
        Bytes packed(n + n / 8 + 256);
        ucl_uint plen = static_cast<ucl_uint>(packed.size());
        ucl_compress_config_t conf;
        // Filling with 0xff sets the fields to -1, which libucl takes as "use the default". Only
        // the bit buffer is then fixed, to little-endian 32-bit words, because the le32 decoder
        // reads nothing else.
        memset(&conf, 0xff, sizeof(conf));
        conf.bb_endian = 0;
        conf.bb_size = 32;
        EXPECT_EQ(ucl_nrv2e_99_compress(piece.data(), static_cast<ucl_uint>(n), packed.data(), &plen,
                                        nullptr, level, &conf, nullptr),
                  UCL_E_OK);
        for (int i = 0; i < 4; i++) out.push_back(static_cast<u8>(plen >> (8 * i)));
        out.insert(out.end(), packed.begin(), packed.begin() + plen);
    }
    return out;
}

// The result is the number of plain bytes or -1. The second argument receives whatever reached the
// target, also on failure, which lets a test check that a refused stream wrote nothing. The
// default limit is the largest u64, so it plays no part unless a test passes its own.
i32 UnpackTo(const Bytes& image, Bytes* plain, u64 limit = ~0ull) {
    CMyStreamStaticBuffer src(image.data(), image.size());
    MemStream dst;
    i32 rc = src.UclUnpackTo(&dst.s, limit);
    *plain = StreamBytes(&dst.s);
    return rc;
}

TEST(UclBlockStream, RoundTripsEveryLengthAndKind) {
    // Confirms that the linked library agrees with its header before the test calls its decoder
    // directly.
    ASSERT_EQ(ucl_init(), UCL_E_OK);
    const char* kinds[] = {"text", "random", "zeros"};
    // The lengths sit around the block size: 32768 fills one block exactly, 32769 adds a block of
    // a single byte, and 100001 gives three full blocks and one of 1697 bytes.
    for (size_t length : {0ul, 1ul, 3ul, 32768ul, 32769ul, 100001ul}) {
        for (int kind = 0; kind < 3; kind++) {
            SCOPED_TRACE(std::to_string(length) + " bytes of " + kinds[kind]);
            Bytes data = MakeData(length, kind);
            Bytes image = Pack(data);
            if (length == 0) {
                // Empty input packs to nothing at all, without even a total word, so there is no
                // framing to look at.
                EXPECT_TRUE(image.empty());
                continue;
            }
            EXPECT_EQ(Le32(image, 0), length);
            std::vector<Bytes> blocks = Blocks(image);
            // Rounds up: 32769 bytes give 65536 / 32768 = 2 blocks, while 32768 give 65535 / 32768
            // = 1.
            ASSERT_EQ(blocks.size(), (length + 32767) / 32768);
            // Each block is plain NRV2E (32-bit bit buffer) of the masked piece:
            // libucl's own decoder must read it.
            for (size_t b = 0; b < blocks.size(); b++) {
                // A block of random bytes can come out longer than its plain piece, so the bound
                // is twice 32768 and not the piece size.
                EXPECT_LE(blocks[b].size(), 65536u);
                Bytes piece(32768);
                // The length is the available room on entry and the decoded size afterwards, so it
                // has to be set again for each block.
                ucl_uint n = 32768;
                ASSERT_EQ(ucl_nrv2e_decompress_safe_le32(blocks[b].data(), static_cast<ucl_uint>(blocks[b].size()),
                                                         piece.data(), &n, nullptr),
                          UCL_E_OK);
                size_t want = std::min<size_t>(32768, length - b * 32768);
                ASSERT_EQ(n, want);
                for (size_t i = 0; i < n; i++)
                    ASSERT_EQ(piece[i] ^ static_cast<u8>(kUclBlockMask >> (8 * (i % 4))), data[b * 32768 + i])
                        << "block " << b << " byte " << i;
            }
            Bytes plain;
            EXPECT_EQ(UnpackTo(image, &plain), static_cast<i32>(length));
            EXPECT_EQ(plain, data);

            // Unpacking at offset 8 must leave the front of the buffer alone. The last argument is
            // the size of the whole buffer, so the offset counts against it and the plain bytes
            // fit exactly.
            Bytes buffer(length + 8, 0xEE);
            EXPECT_EQ(UclUnpackBufferAt(image.data(), static_cast<u32>(image.size()), buffer.data(), 8,
                                        static_cast<u32>(buffer.size())),
                      length);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin() + 8));
            EXPECT_EQ(buffer[0], 0xEE);

            MemStream packed(image);
            // The total must be found at the start wherever the stream stands, and the position
            // must be 3 again afterwards.
            packed.s.Seek(3, 0);
            EXPECT_EQ(UclGetTotalLength(&packed.s), length);
            EXPECT_EQ(packed.s.Seek(0, 1), 3u);
        }
    }
}

// The hook type takes a ucl_uint where malloc takes a size_t, so malloc itself cannot be passed.
// These two hand out fresh heap memory for every request, which gives the expected images without
// any reused tables.
ucl_voidp __UCL_CDECL PlainMalloc(ucl_uint size) { return malloc(size); }
void __UCL_CDECL PlainFree(ucl_voidp p) { free(p); }

// The packer keeps the compressor's work memory per thread from block to
// block. Packing on several threads at once, each alternating between
// inputs so the reused tables held another input's state, must still give
// what libucl's compressor gives at level 9 with fresh memory for each call.
TEST(UclBlockStream, PackingOnSeveralThreadsMatchesLibuclWithFreshMemory) {
    std::vector<Bytes> inputs;
    // The inputs are 70001, 71001 and 72001 bytes long, so each packs to three blocks and the work
    // memory is reused within one image as well as between images.
    for (int kind = 0; kind < 3; kind++) inputs.push_back(MakeData(70001 + kind * 1000, kind));
    Pack(inputs[0]);  // sets the packer up (and its allocation hooks)
    ucl_malloc_hook_t keptMalloc = nullptr;
    ucl_free_hook_t keptFree = nullptr;
    // The hooks belong to the whole process. They are read after the first Pack, so that the
    // packer's own are the ones kept, and put back before any thread starts, since a block
    // allocated through one pair must not be freed through another.
    ucl_get_malloc_hooks(&keptMalloc, &keptFree);
    ucl_set_malloc_hooks(PlainMalloc, PlainFree);
    std::vector<Bytes> want;
    for (const Bytes& data : inputs) want.push_back(FrameWithLibucl(data, 9));
    ucl_set_malloc_hooks(keptMalloc, keptFree);

    constexpr int kThreads = 3, kRounds = 4;
    std::vector<std::vector<Bytes>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Thread 1 packs inputs 1, 2, 0, 1, so neighbouring rounds use different data and the
            // threads start on different inputs. No lock is needed: got has its full size
            // beforehand and each thread appends to its own element.
            for (int r = 0; r < kRounds; r++) got[t].push_back(Pack(inputs[(t + r) % inputs.size()]));
        });
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; t++)
        for (int r = 0; r < kRounds; r++) {
            SCOPED_TRACE("thread " + std::to_string(t) + " round " + std::to_string(r));
            EXPECT_TRUE(got[t][r] == want[(t + r) % inputs.size()]);
        }
}

TEST(UclBlockStream, DecodesStreamsFramedFromLibuclCompressor) {
    // 65536 ends exactly on the second block's edge, and 70001 leaves a third block of 4465 bytes.
    for (size_t length : {1ul, 4097ul, 65536ul, 70001ul}) {
        SCOPED_TRACE(length);
        Bytes data = MakeData(length, 0);
        // These blocks are made at level 1, so the decoder is also shown data that the packer's
        // level 9 would not produce.
        Bytes image = FrameWithLibucl(data);
        Bytes plain;
        EXPECT_EQ(UnpackTo(image, &plain), static_cast<i32>(length));
        EXPECT_EQ(plain, data);
        Bytes buffer(length);
        EXPECT_EQ(UclUnpackBuffer(image.data(), static_cast<u32>(image.size()), buffer.data(),
                                  static_cast<u32>(buffer.size())),
                  length);
        EXPECT_EQ(buffer, data);
    }
}

TEST(UclBlockStream, DamagedStreamsAreErrors) {
    // 40000 bytes make two blocks, of 32768 and 7232 plain bytes, so damage can be placed in the
    // first, in the second or between them.
    Bytes data = MakeData(40000, 0);
    const Bytes good = Pack(data);
    // With this length the layout is known: the first length word is at 4, its data at 8, and the
    // second length word at 8 + firstLen.
    const u32 firstLen = Le32(good, 4);
    auto setLe32 = [](Bytes* b, size_t at, u32 v) {
        for (int i = 0; i < 4; i++) (*b)[at + i] = static_cast<u8>(v >> (8 * i));
    };
    struct Case {
        const char* name;
        std::function<void(Bytes*)> damage;
    };
    std::vector<Case> cases = {
        {"first block length 65537", [&](Bytes* b) { setLe32(b, 4, 65537); }},
        {"first block length 0", [&](Bytes* b) { setLe32(b, 4, 0); }},
        {"block length past the end", [&](Bytes* b) { setLe32(b, 8 + firstLen, 60000); }},
        {"cut inside the second block", [&](Bytes* b) { b->erase(b->end() - 10, b->end()); }},
        {"second block missing", [&](Bytes* b) { b->resize(8 + firstLen); }},
        {"total larger than the data", [&](Bytes* b) { setLe32(b, 0, 40001); }},
        {"total smaller than the first block", [&](Bytes* b) { setLe32(b, 0, 1000); }},
        {"garbage block", [&](Bytes* b) {
             // The length words stay correct here, so the framing gives no hint and the damage has
             // to be noticed from the compressed data or the size it decodes to.
             for (u32 i = 0; i < firstLen; i++) (*b)[8 + i] = static_cast<u8>(0xFF - i);
         }},
        {"block cut short (its length word lowered)", [&](Bytes* b) {
             // Keeps the total, then writes half the first block under a length word that matches
             // it. The framing is consistent, but the compressed data stops before its end mark.
             Bytes cut(b->begin(), b->begin() + 4);
             cut.insert(cut.end(), {0, 0, 0, 0});
             setLe32(&cut, 4, firstLen / 2);
             cut.insert(cut.end(), b->begin() + 8, b->begin() + 8 + firstLen / 2);
             *b = cut;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages its own copy, so the offsets taken from the good stream stay right for
        // the next one.
        Bytes image = good;
        c.damage(&image);
        Bytes plain;
        EXPECT_EQ(UnpackTo(image, &plain), -1);
        // The buffer is larger than the 40000 real bytes, so a result of 0 cannot come from lack
        // of room. The buffer functions report an error as 0 where the stream version gives -1.
        Bytes buffer(65536);
        EXPECT_EQ(UclUnpackBuffer(image.data(), static_cast<u32>(image.size()), buffer.data(),
                                  static_cast<u32>(buffer.size())),
                  0u);
    }
}

TEST(UclBlockStream, OutputLimitIsEnforced) {
    Bytes data = MakeData(50000, 1);
    Bytes image = Pack(data);
    Bytes plain;
    // The first block's 32768 bytes would fit under 49999, yet nothing may be written: the total
    // has to be held against the limit before any block goes out.
    EXPECT_EQ(UnpackTo(image, &plain, 49999), -1);
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(UnpackTo(image, &plain, 50000), 50000);
    Bytes buffer(50000);
    // The buffer really has 50000 bytes; the refusal must follow the size passed in. In the next
    // call offset 1 plus 50000 plain bytes is one more than the stated size, and offset 0 then
    // fits exactly.
    EXPECT_EQ(UclUnpackBuffer(image.data(), static_cast<u32>(image.size()), buffer.data(), 49999), 0u);
    EXPECT_EQ(UclUnpackBufferAt(image.data(), static_cast<u32>(image.size()), buffer.data(), 1, 50000), 0u);
    EXPECT_EQ(UclUnpackBufferAt(image.data(), static_cast<u32>(image.size()), buffer.data(), 0, 50000), 50000u);
    EXPECT_EQ(buffer, data);
    // A total above what an i32 result can report is refused.
    Bytes huge = {0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00};
    // The total word reads 0x80000000, which is 2147483648, one more than the largest i32. The
    // limit is left at its default, so it is not what stops this stream.
    EXPECT_EQ(UnpackTo(huge, &plain), -1);
    // No total at all, or a zero total, is an empty result.
    EXPECT_EQ(UnpackTo(Bytes{1, 2}, &plain), 0);
    EXPECT_EQ(UnpackTo(Bytes{0, 0, 0, 0}, &plain), 0);
}

TEST(UclBlockStream, ReferenceBlocksAreReusedUpToTheFirstChange) {
    Bytes data = MakeData(100001, 0);
    Bytes first = Pack(data);
    MemStream ref(first);
    // Packing the same data against its own image must give that image again, whether its blocks
    // are copied or compressed.
    EXPECT_EQ(Pack(data, &ref.s), first);

    Bytes changed = data;
    changed[40000] ^= 0x5A;  // inside the second piece
    // Give the reference a different encoding of the same first piece, so a
    // copied block can be told from a recompressed one.
    Bytes libuclImage = FrameWithLibucl(data);
    // If both encodings were equal, the check on block 0 below would pass without any copying.
    ASSERT_NE(Blocks(libuclImage)[0], Blocks(first)[0]);
    MemStream ref2(libuclImage);
    Bytes repacked = Pack(changed, &ref2.s);
    std::vector<Bytes> got = Blocks(repacked), fresh = Blocks(Pack(changed));
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], Blocks(libuclImage)[0]) << "first block copied from the reference";
    // Pieces 2 and 3 hold the same data as in the reference, but reuse ends at the first changed
    // piece, so they too must match a fresh packing.
    for (size_t b = 1; b < 4; b++) EXPECT_EQ(got[b], fresh[b]) << "block " << b << " compressed anew";
    Bytes plain;
    EXPECT_EQ(UnpackTo(repacked, &plain), 100001);
    EXPECT_EQ(plain, changed);

    // A reference that is not a block stream only costs the reuse.
    MemStream junk(Bytes(100, 0xFF));
    // Read as a block stream, the junk would claim a total of 4294967295 bytes. It must neither
    // fail the packing nor alter its output.
    EXPECT_EQ(Pack(changed, &junk.s), Pack(changed));
}

TEST(UclBlockStream, ThrottledPackingPausesAfterEachBlock) {
    Bytes data = MakeData(3 * 32768, 2);
    MemStream src(data), dst;
    auto start = std::chrono::steady_clock::now();
    // The third argument turns the pauses on; Pack passes false there, so this test calls the
    // packer directly.
    u32 rc = UclPackStream(&src.s, &dst.s, true, nullptr);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(rc, dst.s.GetSize());
    // Three blocks in at least 27 ms means 9 ms or more for each. No upper bound is checked, since
    // a busy machine may take any time longer.
    EXPECT_GE(ms, 27);
    Bytes plain;
    EXPECT_EQ(UnpackTo(StreamBytes(&dst.s), &plain), static_cast<i32>(data.size()));
    EXPECT_EQ(plain, data);
}

TEST(UclBlockStream, DispatchCoversEveryMethodAndWidth) {
    Bytes data = MakeData(20000, 0);
    typedef int (*Compress)(const ucl_bytep, ucl_uint, ucl_bytep, ucl_uintp, ucl_progress_callback_p, int,
                            const struct ucl_compress_config_t*, ucl_uintp);
    // The index is the method number that UclDecompress expects: 0 for NRV2B, 1 for NRV2D and 2
    // for NRV2E. A change of order here would pair streams with the wrong decoder.
    Compress compressors[3] = {ucl_nrv2b_99_compress, ucl_nrv2d_99_compress, ucl_nrv2e_99_compress};
    for (int method = 0; method < 3; method++) {
        for (int width : {8, 16, 32}) {
            SCOPED_TRACE("method " + std::to_string(method) + " width " + std::to_string(width));
            ucl_compress_config_t conf;
            memset(&conf, 0xff, sizeof(conf));
            conf.bb_endian = 0;
            // The decoder must be told the same width, as the packed data does not record how many
            // bits were fetched at a time.
            conf.bb_size = width;
            Bytes packed(data.size() + data.size() / 8 + 256);
            ucl_uint plen = static_cast<ucl_uint>(packed.size());
            ASSERT_EQ(compressors[method](data.data(), static_cast<ucl_uint>(data.size()), packed.data(), &plen,
                                          nullptr, 7, &conf, nullptr),
                      UCL_E_OK);
            Bytes out(data.size());
            // Holds the room on entry and the decoded size on return, which is why it is set again
            // before the overrun check.
            u32 outLen = static_cast<u32>(out.size());
            EXPECT_EQ(UclDecompress(method, width, packed.data(), static_cast<u32>(plen), out.data(), &outLen), 0);
            EXPECT_EQ(outLen, data.size());
            EXPECT_EQ(out, data);
            // Too little room is the library's output overrun.
            outLen = 100;
            EXPECT_EQ(UclDecompress(method, width, packed.data(), static_cast<u32>(plen), out.data(), &outLen),
                      UCL_E_OUTPUT_OVERRUN);

            // In-place check: packed data at the end of a buffer with a margin.
            u32 margin = static_cast<u32>(data.size() / 8 + 256);
            Bytes inplace(data.size() + margin);
            // The packed bytes end flush with the buffer. For 20000 plain bytes the margin is 2756
            // and the buffer 22756, so output written from the front stays behind the packed bytes
            // not yet read.
            u32 offset = static_cast<u32>(inplace.size() - plen);
            memcpy(inplace.data() + offset, packed.data(), plen);
            u32 dstLen = static_cast<u32>(data.size());
            EXPECT_EQ(UclTestOverlap(method, width, inplace.data(), offset, static_cast<u32>(plen), &dstLen), 0);
        }
    }
    u8 byte = 0;
    u32 len = 1;
    // Methods 3 and -1 and a width of 24 have no decoder, and the result must be -2 and not a
    // libucl decoding error.
    EXPECT_EQ(UclDecompress(3, 32, &byte, 1, &byte, &len), -2);
    EXPECT_EQ(UclDecompress(2, 24, &byte, 1, &byte, &len), -2);
    EXPECT_EQ(UclDecompress(-1, 8, &byte, 1, &byte, &len), -2);
    EXPECT_EQ(UclTestOverlap(3, 32, &byte, 0, 1, &len), -2);
    EXPECT_EQ(UclTestOverlap(0, 24, &byte, 0, 1, &len), -2);
}

TEST(UclBlockStream, LeadWordNeedsFiveBytes) {
    const u8 head[8] = {0x10, 0x27, 0x00, 0x00, 0x99, 0, 0, 0};
    // Four bytes hold the whole word, yet the result is 0 because nothing follows it. With a fifth
    // byte present, 10 27 00 00 reads as 0x2710, or 10000, and the fifth byte's value does not
    // matter.
    EXPECT_EQ(GetLeadWordIfComplete(head, 4), 0u);
    EXPECT_EQ(GetLeadWordIfComplete(head, 5), 10000u);
    MemStream tiny(Bytes{1, 2, 3});
    EXPECT_EQ(UclGetTotalLength(&tiny.s), 0u);
}

}  // namespace
