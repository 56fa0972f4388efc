/*
 * Tests Lznt1Decompress against a small Python compressor and against hand-written chunks.
 * PythonCompress passes script and data through files and reads the packed bytes back; Lznt1Decode
 * unpacks into a buffer of a chosen size and hands back the result code together with the output.
 * The round trips use exact room and one byte too little, while the hand-written chunks cover
 * header kinds, references and broken input.
 */
#include "codecs/compress/Lznt1.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/CompressCorpus.h"
#include "support/SampleFiles.h"

using vxtest::ReadFileBytes;
using vxtest::WriteFileBytes;

namespace {

// An LZNT1 compressor written from the public format description (MS-XCA):
// 4096-byte chunks, each stored compressed (header 0xB000 | size - 1) unless
// that is not smaller than storing it raw (header 0x3000 | size - 1); groups
// of a flag byte and eight items; back references whose offset/length split
// depends on the position in the chunk.
const char* const kLznt1Py = R"PY(
import sys

def compress_chunk(c):
    out = bytearray()
    table = {}
    i, n = 0, len(c)
    def remember(p):
        if p + 3 <= n:
            table.setdefault(c[p:p + 3], []).append(p)
    while i < n:
        flag_at = len(out)
        out.append(0)
        flags = 0
        for bit in range(8):
            if i >= n:
                break
            length_bits = 12
            d = i - 1
            while d >= 16:
                length_bits -= 1
                d >>= 1
            max_off = 1 << (16 - length_bits)
            max_len = (1 << length_bits) + 2
            best, best_off = 0, 0
            if i > 0 and i + 3 <= n:
                for cand in reversed(table.get(c[i:i + 3], [])[-24:]):
                    off = i - cand
                    if off > max_off:
                        break
                    l = 0
                    while l < max_len and i + l < n and c[cand + l] == c[i + l]:
                        l += 1
                    if l > best:
                        best, best_off = l, off
            if best >= 3:
                out += (((best_off - 1) << length_bits) | (best - 3)).to_bytes(2, 'little')
                flags |= 1 << bit
                for k in range(min(best, 32)):
                    remember(i + k)
                i += best
            else:
                out.append(c[i])
                remember(i)
                i += 1
        out[flag_at] = flags
    return out

data = open(sys.argv[1], 'rb').read()
res = bytearray()
for s in range(0, len(data), 4096):
    chunk = data[s:s + 4096]
    packed = compress_chunk(chunk)
    if len(packed) < len(chunk):
        res += (0xB000 | (len(packed) - 1)).to_bytes(2, 'little') + packed
    else:
        res += (0x3000 | (len(chunk) - 1)).to_bytes(2, 'little') + chunk
open(sys.argv[2], 'wb').write(res)
)PY";

std::string PythonCompress(const vxtest::TempDir& dir, const std::string& data) {
    std::string script = dir.path() + "/lznt1.py";
    EXPECT_TRUE(WriteFileBytes(script, kLznt1Py));
    EXPECT_TRUE(WriteFileBytes(dir.path() + "/in", data));
    // A failed script is noted, but the test goes on with whatever the out file holds.
    EXPECT_EQ(0, system((vxtest::Python3() + " " + script + " " + dir.path() + "/in " + dir.path() + "/out").c_str()));
    return ReadFileBytes(dir.path() + "/out");
}

i32 Lznt1Decode(const std::string& in, u32 outSize, std::string* out) {
    // The extra byte gives a real address even for outSize 0, where data() of an empty vector may
    // be null.
    std::vector<u8> buf(outSize + 1);
    u32 produced = 12345;
    i32 rc = Lznt1Decompress(buf.data(), outSize, reinterpret_cast<const u8*>(in.data()),
                             static_cast<u32>(in.size()), &produced);
    // The count has to be set on errors too, since it decides how many bytes are read from buf
    // here.
    out->assign(reinterpret_cast<const char*>(buf.data()), produced);
    return rc;
}

TEST(Lznt1, DecodesThePythonReference) {
    vxtest::TempDir dir;
    std::vector<vxtest::CorpusCase> corpus = vxtest::MakeCorpus(false);
    // Long runs in one chunk reach the widest offsets and longest lengths.
    corpus.push_back({"10 MiB zeros", std::string(10u << 20, '\0')});
    corpus.push_back({"mixed", vxtest::MakeText(9000, 3) + std::string(5000, 'r') + vxtest::MakeRandom(3000, 4) +
                                   vxtest::MakeText(30000, 5)});
    for (const auto& c : corpus) {
        SCOPED_TRACE(c.name);
        // The zeros pack to 6 bytes a chunk: header, flag byte, one literal and a reference with
        // offset 1 and length 4095. For 10 MiB that makes 2560 chunks and 15360 bytes.
        std::string packed = PythonCompress(dir, c.data);
        std::string out;
        // The room is exactly the data size, so filling the buffer to its last byte must still
        // give the Ok result.
        EXPECT_EQ(kLznt1Ok, Lznt1Decode(packed, static_cast<u32>(c.data.size()), &out));
        EXPECT_TRUE(out == c.data) << "got " << out.size() << " bytes";
        if (c.data.size() > 10) {
            // One byte short of room: the output-full result, full count.
            EXPECT_EQ(kLznt1OutputFull, Lznt1Decode(packed, static_cast<u32>(c.data.size() - 1), &out));
            EXPECT_EQ(c.data.size() - 1, out.size());
            EXPECT_TRUE(out == c.data.substr(0, c.data.size() - 1));
        }
    }
}

TEST(Lznt1, ChunkEdgeCases) {
    // Headers are stored low byte first: 02 30 is 0x3002, a raw chunk of 2 + 1 = 3 bytes, and 05
    // 30 announces 6 where 3 follow. The explicit string lengths keep zero bytes in the input, and
    // the split literals stop \x30 from taking the a, b and c after it as hex digits.
    struct Case {
        const char* name;
        std::string in;
        i32 rc;
        // Output from before an error is compared too: the reference cut in half leaves the a
        // decoded ahead of it.
        std::string out;
    } cases[] = {
        {"uncompressed chunk 0x3002", std::string("\x02\x30" "abc", 5), kLznt1Ok, "abc"},
        {"header 0", std::string("\x00\x00" "abc", 5), kLznt1Malformed, ""},
        {"unknown chunk kind", std::string("\x02\x50" "abc", 5), kLznt1Malformed, ""},
        {"chunk longer than the input", std::string("\x05\x30" "abc", 5), kLznt1Malformed, ""},
        {"one trailing byte ends cleanly", std::string("\x02\x30" "abc" "\x01", 6), kLznt1Ok, "abc"},
        {"empty input", "", kLznt1Ok, ""},
        // Flags 0x02: literal 'a', then reference 0x0002 (offset 1, length 5).
        {"overlapping reference", std::string("\x03\xb0\x02" "a" "\x02\x00", 6), kLznt1Ok, "aaaaaa"},
        {"reference before the chunk start", std::string("\x02\xb0\x01\x00\x00", 5), kLznt1Malformed, ""},
        {"reference cut in half", std::string("\x02\xb0\x02" "a" "\x02", 5), kLznt1Malformed, "a"},
        // Each chunk's references stay inside it: the second chunk may not
        // reach back into the first.
        {"reference into the previous chunk", std::string("\x02\x30" "abc" "\x02\xb0\x01\x00\x00", 10),
         kLznt1Malformed, "abc"},
    };
    for (const auto& c : cases) {
        std::string out;
        // 100 bytes are more than any case produces, so lack of room never decides the result.
        EXPECT_EQ(c.rc, Lznt1Decode(c.in, 100, &out)) << c.name;
        EXPECT_EQ(c.out, out) << c.name;
    }
    std::string out;
    // A raw chunk is cut to fit as well: two of its three bytes are delivered.
    EXPECT_EQ(kLznt1OutputFull, Lznt1Decode(std::string("\x02\x30" "abc", 5), 2, &out));
    EXPECT_EQ("ab", out);
}

}  // namespace
