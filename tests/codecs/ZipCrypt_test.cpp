// ZIP encryption: PBKDF2/HMAC vectors, the traditional cipher against Info-ZIP
// and WinZip AES entries against 7-Zip, both directions.
#include "codecs/zip/ZipCrypt.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codecs/zip/CZipEncoder.h"
#include "codecs/zip/ZipAes.h"
#include "codecs/zip/ZipHmac.h"
#include "support/CodecTestIo.h"
#include "support/SampleFiles.h"

namespace {

using vxtest::Bytes;

std::string ZipCryptHex(const u8* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST(Pbkdf2HmacSha1, Rfc6070Vectors) {
    struct Case {
        // Strings with explicit lengths are needed for the last case, whose password and salt
        // contain a zero byte that would end a C string early.
        std::string password, salt;
        i32 iterations;
        size_t length;
        const char* want;
    };
    const Case cases[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const Case& c = cases[i];
        // One byte past the longest output, 25, still lies inside these 32, so the check for
        // overwriting stays in bounds. That 25-byte case also needs a second SHA-1 block of 20
        // bytes, of which five are used; the 16-byte case uses only part of the first.
        u8 out[32];
        memset(out, 0xEE, sizeof(out));
        Pbkdf2HmacSha1(reinterpret_cast<const u8*>(c.password.data()), c.password.size(),
                       reinterpret_cast<const u8*>(c.salt.data()), c.salt.size(), c.iterations, out, c.length);
        EXPECT_EQ(ZipCryptHex(out, c.length), c.want) << "case " << i;
        EXPECT_EQ(out[c.length], 0xEE) << "case " << i << ": wrote past the output";
    }
    // An output length of 0 must leave the target byte as it was.
    u8 none = 0xEE;
    Pbkdf2HmacSha1(reinterpret_cast<const u8*>("p"), 1, reinterpret_cast<const u8*>("s"), 1, 1, &none, 0);
    EXPECT_EQ(none, 0xEE);
}

TEST(HmacSha1, Rfc2202IncludingLongKey) {
    struct Case {
        Bytes key;
        std::string msg;
        const char* want;
    };
    // The keys of 20 and 4 bytes are shorter than SHA-1's 64-byte block and get padded with zeros,
    // while the 80-byte key has to be hashed to 20 bytes first.
    const Case cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (size_t i = 0; i < 3; i++) {
        CMsgDigest inner, outer;
        HmacSha1Init(&inner, &outer, cases[i].key.data(), cases[i].key.size());
        // The message goes into the inner digest alone. The final step takes both, because HMAC
        // hashes the inner result once more under the outer key.
        inner.Update(cases[i].msg.data(), cases[i].msg.size());
        u8 out[20];
        HmacSha1Final(&inner, &outer, out, 20);
        EXPECT_EQ(ZipCryptHex(out, 20), cases[i].want) << "case " << i;
    }
}

TEST(ZipCrypt, RoundTripAndHeader) {
    const char* pw = "s3cret";
    Bytes plain = vxtest::RandomBytes(5000, 3);
    Bytes data = plain;
    CZipCryptKeys enc, dec;
    ZipCryptInitKeys(&enc, reinterpret_cast<const u8*>(pw), strlen(pw));
    ZipCryptEncrypt(&enc, data.data(), 1234);  // split: the cipher carries state
    ZipCryptEncrypt(&enc, data.data() + 1234, data.size() - 1234);
    EXPECT_NE(data, plain);
    // Decryption needs keys started afresh from the password, because those in enc have moved on
    // with the 5000 bytes they processed. One call then undoes what two calls encrypted, so the
    // place of the split must not matter.
    ZipCryptInitKeys(&dec, reinterpret_cast<const u8*>(pw), strlen(pw));
    ZipCryptDecrypt(&dec, data.data(), data.size());
    EXPECT_EQ(data, plain);

    u8 h1[12], h2[12];
    ASSERT_TRUE(ZipCryptMakeHeader(h1, 0xA1B2C3D4));
    ASSERT_TRUE(ZipCryptMakeHeader(h2, 0xA1B2C3D4));
    // The header is not encrypted yet, so its end can be read directly: the last two bytes are the
    // top two of the value passed in, with the highest one last. For 0xA1B2C3D4 that is B2, then
    // A1.
    EXPECT_EQ(h1[10], 0xB2);
    EXPECT_EQ(h1[11], 0xA1);
    // Just the first ten bytes are compared, as the last two are equal by rule.
    EXPECT_NE(memcmp(h1, h2, 10), 0) << "two headers in a row must differ";
}

// The fields of a local header that the tests need. The data member spans the full compressed
// size, so it includes what encryption puts around the content: the 12-byte header, or the salt,
// verifier and code of AES.
struct LocalEntry {
    u16 flags = 0, method = 0, time = 0;
    u32 crc = 0, csize = 0, usize = 0;
    Bytes extra, data;
};

// Reads the first local header of a ZIP file (sizes from the header).
bool ParseFirstEntry(const Bytes& zip, LocalEntry* e) {
    // 30 is the size of the header's fixed part, so the reads up to offset 29 are covered by this
    // check.
    if (zip.size() < 30 || vxtest::Le32(zip, 0) != 0x04034b50) return false;
    e->flags = vxtest::Le16(zip, 6);
    e->method = vxtest::Le16(zip, 8);
    e->time = vxtest::Le16(zip, 10);
    e->crc = vxtest::Le32(zip, 14);
    e->csize = vxtest::Le32(zip, 18);
    e->usize = vxtest::Le32(zip, 22);
    size_t nameLen = vxtest::Le16(zip, 26), extraLen = vxtest::Le16(zip, 28);
    size_t at = 30 + nameLen;
    // Name, extra field and data must lie inside the file before iterators are formed from lengths
    // the file itself supplies.
    if (at + extraLen + e->csize > zip.size()) return false;
    e->extra.assign(zip.begin() + at, zip.begin() + at + extraLen);
    e->data.assign(zip.begin() + at + extraLen, zip.begin() + at + extraLen + e->csize);
    return true;
}

// Method 0 is stored data; anything else is inflated as a raw deflate stream, which is how ZIP
// holds it, without a zlib header or checksum.
Bytes Uncompress(u16 method, const Bytes& data) {
    if (method == 0) return data;
    Bytes out;
    EXPECT_TRUE(vxtest::ZlibRawInflate(data, &out));
    return out;
}

bool HaveTool(const char* name) {
    // The shell's own lookup exits with 0 when the name can be run, and both outputs are silenced.
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(ZipCrypt, DecryptsInfoZipEntry) {
    ASSERT_TRUE(HaveTool("zip")) << "package zip is required";
    vxtest::TempDir dir;
    Bytes text = vxtest::TextBytes(20000);
    ASSERT_TRUE(vxtest::WriteFile(dir.path() + "/a.txt", text));
    // The quotes keep the password, which contains a space, in one argument.
    ASSERT_EQ(std::system(("cd " + dir.path() + " && zip -q -e -P 'pw 42' a.zip a.txt").c_str()), 0);
    LocalEntry e;
    ASSERT_TRUE(ParseFirstEntry(vxtest::ReadFile(dir.path() + "/a.zip"), &e));
    // Bit 0 of the flags marks an encrypted entry, whose data starts with a 12-byte header.
    ASSERT_EQ(e.flags & 1, 1);
    ASSERT_GE(e.data.size(), 12u);
    CZipCryptKeys keys;
    ZipCryptInitKeys(&keys, reinterpret_cast<const u8*>("pw 42"), 5);
    // Decryption has to begin at the header although its bytes are dropped later, because they
    // move the keys to the state in which the content was encrypted.
    ZipCryptDecrypt(&keys, e.data.data(), e.data.size());
    // The check byte: CRC high byte, or the time's high byte with a data descriptor.
    u8 check = (e.flags & 8) ? u8(e.time >> 8) : u8(e.crc >> 24);
    EXPECT_EQ(e.data[11], check);
    Bytes body(e.data.begin() + 12, e.data.end());
    EXPECT_EQ(Uncompress(e.method, body), text);

    // A wrong password yields garbage that fails the CRC or the inflate.
    LocalEntry bad;
    // The first decryption overwrote its copy in place, so the entry is read from the file again.
    ASSERT_TRUE(ParseFirstEntry(vxtest::ReadFile(dir.path() + "/a.zip"), &bad));
    ZipCryptInitKeys(&keys, reinterpret_cast<const u8*>("pw 43"), 5);
    ZipCryptDecrypt(&keys, bad.data.data(), bad.data.size());
    Bytes junk(bad.data.begin() + 12, bad.data.end()), out;
    // Garbage may happen to inflate, so the CRC of the result is compared too; failing either one
    // is enough.
    EXPECT_FALSE(vxtest::ZlibRawInflate(junk, &out) && vxtest::ZlibCrc(out) == e.crc);
}

// Reads bytes from memory, for ZipAesBeginRead.
class ByteReader : public CSeqRead {
public:
    // Holds a pointer to the caller's bytes and no copy, so they must outlive the reader.
    ByteReader(const u8* p, size_t n) : p_(p), n_(n) {}
    u32 Read(void* buf, u32 len) override {
        // A request past the end is cut to what is left, and the result is 0 once everything has
        // been read.
        size_t k = std::min<size_t>(len, n_ - pos_);
        memcpy(buf, p_ + pos_, k);
        pos_ += k;
        return u32(k);
    }
    // Public so that AesDecryptEntry can see how far ZipAesBeginRead got, which is where the
    // encrypted bytes begin.
    size_t pos_ = 0;

private:
    const u8* p_;
    size_t n_;
};

// Decrypts an AES entry's data (salt .. code) with our reader functions.
bool AesDecryptEntry(const Bytes& extra, const Bytes& data, const char* pw, Bytes* plain) {
    auto* st = new CZipAesState;
    // The tables are part of the state, so each new state fills its own before ZipAesBeginRead
    // works with it.
    AesInitTables(&st->Aes);
    ByteReader r(data.data(), data.size());
    u64 remaining = data.size();
    // Reads the salt and the two verifier bytes, and fails if the password does not match them. It
    // lowers remaining by the same amount: with a 16-byte salt, reading stops at 18.
    bool ok = ZipAesBeginRead(st, &r, extra.data(), pw, &remaining);
    if (ok) {
        size_t start = r.pos_;
        // Must hold before the end is moved back by the code's size, or the range below would run
        // backwards.
        ok = data.size() >= start + kZipAesCodeSize;
        if (ok) {
            plain->assign(data.begin() + start, data.end() - kZipAesCodeSize);
            EXPECT_EQ(remaining, data.size() - start);
            // Has to come before the code is checked. ZipAesCheckCode receives no data, so the
            // authentication must have been gathered in the state while decrypting. The plain
            // bytes are therefore already in the output when the check fails, and the return value
            // decides whether they may be used.
            ZipAesDecrypt(st, plain->data(), plain->size());
            ok = ZipAesCheckCode(st, data.data() + data.size() - kZipAesCodeSize);
        }
    }
    delete st;
    return ok;
}

TEST(ZipAes, DecryptsSevenZipEntries) {
    ASSERT_TRUE(HaveTool("7z")) << "package p7zip-full is required";
    vxtest::TempDir dir;
    Bytes text = vxtest::TextBytes(70000);
    ASSERT_TRUE(vxtest::WriteFile(dir.path() + "/t.txt", text));
    struct Case {
        const char* em;
        const char* mx;
        u8 strength;
    };
    // Strengths 1, 2 and 3 stand for 128, 192 and 256 bits. The -mx=0 case stores the text, so an
    // entry without deflate is covered as well.
    const Case cases[] = {{"AES256", "-mx=5", 3}, {"AES192", "-mx=5", 2}, {"AES128", "-mx=0", 1}};
    for (const Case& c : cases) {
        std::string zip = dir.path() + "/" + c.em + ".zip";
        std::string cmd = "cd " + dir.path() + " && 7z a -tzip -bso0 -bsp0 -pSecret7 -mem=" + c.em + " " + c.mx +
                          " " + zip + " t.txt";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << c.em;
        LocalEntry e;
        ASSERT_TRUE(ParseFirstEntry(vxtest::ReadFile(zip), &e)) << c.em;
        // 99 only marks the entry as AES; the real compression method is in the AES extra record.
        ASSERT_EQ(e.method, 99) << c.em;
        // Extra records are an id word, a size word and the payload, so each step is 4 plus the
        // size, until id 0x9901 turns up. If it is not there, the loop ends near the end of the
        // field and the next check fails.
        size_t at = 0;
        while (at + 4 <= e.extra.size() && vxtest::Le16(e.extra, at) != 0x9901) at += 4 + vxtest::Le16(e.extra, at + 2);
        ASSERT_LE(at + 11, e.extra.size()) << c.em;
        // The record is 4 header bytes and 7 of payload. Counted from its start, the strength is
        // at 8 and the real method at 9.
        Bytes aesExtra(e.extra.begin() + at, e.extra.begin() + at + 11);
        EXPECT_EQ(aesExtra[8], c.strength);
        Bytes plain;
        ASSERT_TRUE(AesDecryptEntry(aesExtra, e.data, "Secret7", &plain)) << c.em;
        EXPECT_EQ(Uncompress(vxtest::Le16(aesExtra, 9), plain), text) << c.em;
        EXPECT_FALSE(AesDecryptEntry(aesExtra, e.data, "Secret8", &plain)) << c.em;

        // A verifier wrong in either one of its two bytes is rejected.
        size_t salt = ZipAesSaltLength(c.strength);
        for (size_t k = 0; k < 2; k++) {
            Bytes bad = e.data;
            bad[salt + k] ^= 0x01;
            EXPECT_FALSE(AesDecryptEntry(aesExtra, bad, "Secret7", &plain)) << c.em << " byte " << k;
        }
        // A changed data byte fails the authentication code.
        Bytes tampered = e.data;
        // The encrypted bytes begin at salt + 2, and this changes the sixth of them. Salt and
        // verifier are intact, so the password is accepted and the authentication code must catch
        // the change.
        tampered[salt + 2 + 5] ^= 0x40;
        EXPECT_FALSE(AesDecryptEntry(aesExtra, tampered, "Secret7", &plain)) << c.em;
    }
    Bytes badStrength(11, 0);
    // Strength 4 is outside 1 to 3. The 40 data bytes would be enough for the longest salt, a
    // verifier and a code, so length is not the reason for the refusal.
    badStrength[8] = 4;
    Bytes plain;
    EXPECT_FALSE(AesDecryptEntry(badStrength, Bytes(40, 1), "x", &plain));
}

// Wraps one entry written by our encoder in a minimal ZIP file.
Bytes SingleEntryZip(const std::string& name, u16 method, u32 flags, u32 crc, u64 csize, u64 usize,
                     const Bytes& localExtraAndData, u16 localExtraLen, const Bytes& centralExtra) {
    using vxtest::Put16;
    using vxtest::Put32;
    // Local header, central directory record and end record are written in file order. The extra
    // field and the data arrive joined, as the encoder's sink received them; localExtraLen tells a
    // reader where one ends and the other starts, and csize must count the data alone.
    Bytes z;
    Put32(&z, 0x04034b50);
    Put16(&z, 51);
    Put16(&z, flags);
    Put16(&z, method);
    Put16(&z, 0);
    Put16(&z, 0x5A21);
    Put32(&z, crc);
    Put32(&z, u32(csize));
    Put32(&z, u32(usize));
    Put16(&z, u16(name.size()));
    Put16(&z, localExtraLen);
    z.insert(z.end(), name.begin(), name.end());
    z.insert(z.end(), localExtraAndData.begin(), localExtraAndData.end());
    // Taken before the central record is written, because the end record has to give its start;
    // the size is likewise taken before the end record's signature.
    u32 cdStart = u32(z.size());
    Put32(&z, 0x02014b50);
    Put16(&z, 63);
    Put16(&z, 51);
    Put16(&z, flags);
    Put16(&z, method);
    Put16(&z, 0);
    Put16(&z, 0x5A21);
    Put32(&z, crc);
    Put32(&z, u32(csize));
    Put32(&z, u32(usize));
    Put16(&z, u16(name.size()));
    Put16(&z, u16(centralExtra.size()));
    for (int i = 0; i < 3; i++) Put16(&z, 0);  // comment length, disk, internal attributes
    Put32(&z, 0);                              // external attributes
    Put32(&z, 0);                              // local header offset
    z.insert(z.end(), name.begin(), name.end());
    z.insert(z.end(), centralExtra.begin(), centralExtra.end());
    u32 cdSize = u32(z.size()) - cdStart;
    Put32(&z, 0x06054b50);
    Put16(&z, 0);
    Put16(&z, 0);
    // Entries on this disk and in total: one each.
    Put16(&z, 1);
    Put16(&z, 1);
    Put32(&z, cdSize);
    Put32(&z, cdStart);
    Put16(&z, 0);
    return z;
}

TEST(ZipAes, OurEntriesDecryptWithSevenZip) {
    ASSERT_TRUE(HaveTool("7z")) << "package p7zip-full is required";
    vxtest::TempDir dir;
    struct Case {
        const char* name;
        Bytes data;
        u32 method;
    };
    const Case cases[] = {{"text.txt", vxtest::TextBytes(100000), 8},
                          {"rand.bin", vxtest::RandomBytes(100, 9), 8},
                          {"empty.bin", Bytes(), 8},
                          {"stored.bin", vxtest::TextBytes(3000), 0}};
    std::vector<Bytes> salts;
    for (const Case& c : cases) {
        auto* enc = new CZipEncoder;
        enc->Init(CZipEncoder::kModeAes);
        vxtest::MemSource src(c.data, 777);
        vxtest::VecSink sink, central;
        // The method is passed by pointer and the encoder may change it. The 100 random bytes
        // would be smaller if stored, so that case shows that deflate is kept under AES.
        u32 method = c.method;
        ASSERT_EQ(enc->Compress(&src, &sink, &method, "Pass word!", &central, 0), 0) << c.name;
        EXPECT_EQ(method, c.method) << c.name << ": no stored fallback under AES";
        // The sink begins with the AES extra record, which is not part of the compressed size, so
        // the two differ by exactly that record.
        EXPECT_EQ(enc->m_outCount + kZipAesExtraSize, sink.out.size()) << c.name;
        EXPECT_EQ(enc->m_crc, vxtest::ZlibCrc(c.data)) << c.name;
        ASSERT_EQ(central.out.size(), 36u + 11u) << c.name;
        // AE-2 leaves the CRC field 0; the code authenticates the data.
        Bytes zip = SingleEntryZip(c.name, 99, 1, 0, enc->m_outCount, enc->m_inCount, sink.out, 11, central.out);
        // The counters were still needed for the sizes in the ZIP, so the encoder is deleted only
        // now.
        delete enc;
        std::string path = dir.path() + "/" + c.name + ".zip";
        ASSERT_TRUE(vxtest::WriteFile(path, zip));
        std::string out = dir.path() + "/out";
        ASSERT_EQ(std::system(("7z x -y -bso0 -bsp0 '-pPass word!' -o" + out + " " + path).c_str()), 0) << c.name;
        EXPECT_EQ(vxtest::ReadFile(out + "/" + c.name), c.data) << c.name;
        // A wrong password must give a nonzero exit, or the extraction above would prove little
        // about the encryption.
        EXPECT_NE(std::system(("7z t -bso0 -bse0 -bsp0 -pWrong " + path).c_str()), 0) << c.name;
        // The salt is the first thing after the extra record.
        salts.emplace_back(sink.out.begin() + kZipAesExtraSize, sink.out.begin() + kZipAesExtraSize + 16);
    }
    // Salts come from the system's random source: entries made in the same
    // second still differ.
    EXPECT_NE(salts[0], salts[1]);
}

}  // namespace

namespace {

TEST(ZipCrypt, OurTraditionalEntriesDecryptWithSevenZip) {
    ASSERT_TRUE(HaveTool("7z")) << "package p7zip-full is required";
    vxtest::TempDir dir;
    const Bytes inputs[] = {vxtest::TextBytes(80000), vxtest::RandomBytes(100, 6)};
    for (size_t i = 0; i < 2; i++) {
        const Bytes& data = inputs[i];
        auto* enc = new CZipEncoder;
        enc->Init(CZipEncoder::kModeTraditional);
        vxtest::MemSource src(data);
        vxtest::VecSink sink;
        u32 method = 8;
        // The CRC has to be known before compression starts, because its high byte is the check
        // byte in the encryption header, which comes ahead of the data.
        u32 crc = vxtest::ZlibCrc(data);
        ASSERT_EQ(enc->Compress(&src, &sink, &method, "zip pw", nullptr, crc), 0);
        // In this mode the encoder may fall back to storing, as it can for the 100 random bytes,
        // so the ZIP records the method it reports back. Flag 1 without bit 3 makes the reader
        // check against the CRC, and the sink holds no extra record, hence the length 0.
        Bytes zip = SingleEntryZip("f.bin", method == 0 ? 0 : 8, 1, crc, enc->m_outCount, enc->m_inCount, sink.out, 0,
                                   Bytes());
        delete enc;
        std::string path = dir.path() + "/t" + std::to_string(i) + ".zip";
        ASSERT_TRUE(vxtest::WriteFile(path, zip));
        // Both archives contain f.bin, so each gets its own output directory and a leftover from
        // the first cannot pass for the second.
        std::string out = dir.path() + "/o" + std::to_string(i);
        ASSERT_EQ(std::system(("7z x -y -bso0 -bsp0 '-pzip pw' -o" + out + " " + path).c_str()), 0) << i;
        EXPECT_TRUE(vxtest::ReadFile(out + "/f.bin") == data) << i;
    }
}

}  // namespace
