// RAR key derivation and the key cache. The plain SHA-1 derivation is
// cross-checked against python3's hashlib running the same 262,144 rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "UnpackTestSupport.h"
#include "support/CommandOutput.h"
#include "unpack/rar/RarCrypt.h"

namespace {

using namespace unpacktest;

std::string Hex(const u8* p, size_t n) {
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += kHex[p[i] >> 4], s += kHex[p[i] & 15];
    return s;
}

// key + iv in hex from python: each password byte widened with its sign to
// a little-endian 16-bit unit, then the salt; SHA-1 over
// (raw, i as 3 bytes) for i < 2^18; IV byte k from the low byte of the
// fifth digest word after round 16384 k; key from the final digest's first
// four words, each little-endian.
const char* kPythonDerive = R"(
import hashlib, struct, sys
password = bytes.fromhex(sys.argv[1]); salt = bytes.fromhex(sys.argv[2])
raw = b''.join(struct.pack('<H', (b - 256 if b > 127 else b) & 0xFFFF) for b in password) + salt
h = hashlib.sha1(); iv = bytearray(16)
for i in range(0x40000):
    h.update(raw); h.update(bytes([i & 255, (i >> 8) & 255, (i >> 16) & 255]))
    if i % 0x4000 == 0:
        iv[i // 0x4000] = h.copy().digest()[19]
d = h.digest()
key = b''.join(d[4*m:4*m+4][::-1] for m in range(4))
print(key.hex() + iv.hex())
)";

std::string PythonKey(const std::string& password, const Bytes& salt) {
    vxtest::TempDir tmp;
    WriteFile(tmp.path() + "/derive.py", kPythonDerive);
    std::string out;
    int status = RunCommandOutput(Python() + " " + tmp.path() + "/derive.py " +
                                      Hex(reinterpret_cast<const u8*>(password.data()), password.size()) + " '" +
                                      Hex(reinterpret_cast<const u8*>(salt.data()), salt.size()) + "'",
                                  &out);
    EXPECT_EQ(status, 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::string OurKey(const std::string& password, const Bytes& salt, bool inputPreserving) {
    u8 key[16], iv[16];
    RarDeriveAesKey(password.c_str(), salt.empty() ? nullptr : reinterpret_cast<const u8*>(salt.data()),
                    inputPreserving, key, iv);
    return Hex(key, 16) + Hex(iv, 16);
}

TEST(RarCrypt, DerivationMatchesPlainSha1) {
    Bytes salt("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8);
    struct Case {
        const char* name;
        std::string password;
        Bytes salt;
    } cases[] = {
        {"short, salted", "password", salt},
        {"no salt", "12345678", ""},
        {"byte 0xE9 as unit 0xFFE9", "caf\xE9", salt},
        {"60 characters", std::string(60, 'k'), salt},
    };
    for (const Case& c : cases) {
        std::string python = PythonKey(c.password, c.salt);
        ASSERT_EQ(python.size(), 64u) << c.name;
        EXPECT_EQ(OurKey(c.password, c.salt, true), python) << c.name;
    }
}

// Versions 29 to 35 hash with the archiver's in-place SHA-1: the same as
// plain SHA-1 while no whole block passes straight from the input, and
// different once one does.
TEST(RarCrypt, InPlaceHashingOfLongPasswords) {
    Bytes salt("saltsalt", 8);
    EXPECT_EQ(OurKey("password", salt, false), OurKey("password", salt, true));
    EXPECT_NE(OurKey(std::string(60, 'k'), salt, false), OurKey(std::string(60, 'k'), salt, true));
}

TEST(RarCrypt, KeyCache) {
    CRAR_Crypt crypt;
    u8 salts[6][8];
    for (int i = 0; i < 6; i++) memset(salts[i], i + 1, 8);
    crypt.SetKeys("", salts[0], true, false);
    EXPECT_EQ(crypt.DerivationCount(), 0u);  // no password: keys untouched
    crypt.SetKeys("pw", salts[0], true, false);
    crypt.SetKeys("pw", salts[0], true, false);
    EXPECT_EQ(crypt.DerivationCount(), 1u);
    crypt.SetKeys("pw", salts[0], false, false);  // the other hashing variant is another key
    EXPECT_EQ(crypt.DerivationCount(), 2u);
    for (int i = 1; i < 4; i++) crypt.SetKeys("pw", salts[i], true, false);
    EXPECT_EQ(crypt.DerivationCount(), 5u);
    crypt.SetKeys("pw", salts[0], true, false);  // evicted by the fifth distinct entry
    EXPECT_EQ(crypt.DerivationCount(), 6u);
    crypt.SetKeys("pw", salts[3], true, false);  // still cached
    EXPECT_EQ(crypt.DerivationCount(), 6u);
}

// Each key set-up starts a new CBC chain, and a chain carries over from one
// call to the next.
TEST(RarCrypt, CbcChainAcrossCalls) {
    u8 salt[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    u8 data[48];
    for (int i = 0; i < 48; i++) data[i] = u8(i * 7);
    u8 whole[48], split[48];
    memcpy(whole, data, 48);
    memcpy(split, data, 48);
    CRAR_Crypt crypt;
    crypt.SetKeys("pw", salt, true, false);
    crypt.DecryptCbc(whole, 48);
    crypt.SetKeys("pw", salt, true, false);
    crypt.DecryptCbc(split, 16);
    crypt.DecryptCbc(split + 16, 32);
    EXPECT_EQ(memcmp(whole, split, 48), 0);
}

}  // namespace

namespace {

using namespace unpacktest;

// The RAR 1.3 and 1.5 stream ciphers written independently in python, in the
// encrypting direction: arguments mode (0 or 2), password and plaintext in
// hex; prints the ciphertext in hex.
const char* kPythonOldCiphers = R"(
import sys, zlib
mode = int(sys.argv[1]); password = bytes.fromhex(sys.argv[2]); data = bytearray(bytes.fromhex(sys.argv[3]))
T = []
for n in range(256):
    c = n
    for _ in range(8):
        c = (c >> 1) ^ 0xEDB88320 if c & 1 else c >> 1
    T.append(c)
register = zlib.crc32(password, 0) ^ 0xFFFFFFFF  # the register, not inverted at the end
k = [register & 0xFFFF, register >> 16, 0, 0]
p = [0, 0, 0]
for ch in password:
    p[0] = (p[0] + ch) & 255; p[1] ^= ch; s = (p[2] + ch) & 255; p[2] = ((s << 1) | (s >> 7)) & 255
    k[2] = (k[2] ^ ch ^ T[ch]) & 0xFFFF; k[3] = (k[3] + ch + (T[ch] >> 16)) & 0xFFFF
ror = lambda x: ((x >> 1) | (x << 15)) & 0xFFFF
for i in range(len(data)):
    if mode == 0:
        p[1] = (p[1] + p[2]) & 255; p[0] = (p[0] + p[1]) & 255
        data[i] = (data[i] + p[0]) & 255
    else:
        k[0] = (k[0] + 0x1234) & 0xFFFF
        t = T[(k[0] & 0x1FE) >> 1]
        k[1] = (k[1] ^ t) & 0xFFFF; k[2] = (k[2] - (t >> 16)) & 0xFFFF; k[0] ^= k[2]
        k[3] = ror(k[3]) ^ k[1]; k[3] = ror(k[3]); k[0] ^= k[3]
        data[i] ^= k[0] >> 8
print(data.hex())
)";

Bytes FromHex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Python's ciphertext decrypts to the plaintext, also when the data comes in
// pieces of odd sizes; the wrong password does not.
TEST(RarCrypt, OldStreamCiphersAgreeWithPython) {
    vxtest::TempDir tmp;
    WriteFile(tmp.path() + "/old.py", kPythonOldCiphers);
    Bytes plain;
    for (int i = 0; i < 1000; i++) plain.push_back(static_cast<char>((i * 7 + i / 13) & 0xFF));
    const u8* plainBytes = reinterpret_cast<const u8*>(plain.data());
    for (u32 mode : {0u, 2u}) {
        for (const std::string& password : {std::string("password"), std::string("caf\xE9"), std::string("x"),
                                           std::string(60, 'k')}) {
            std::string out;
            ASSERT_EQ(RunCommandOutput(Python() + " " + tmp.path() + "/old.py " + std::to_string(mode) + " " +
                                           Hex(reinterpret_cast<const u8*>(password.data()), password.size()) + " " +
                                           Hex(plainBytes, plain.size()),
                                       &out),
                      0);
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
            Bytes data = FromHex(out);
            ASSERT_EQ(data.size(), plain.size()) << "mode " << mode;
            EXPECT_NE(data, plain) << "mode " << mode << " left the data as it was";
            Bytes wrong = data;
            CRAR_Crypt crypt;
            crypt.SetKeys(password.c_str(), nullptr, false, true);
            u8* p = reinterpret_cast<u8*>(data.data());
            for (u32 at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 + 1)
                crypt.DecryptOld(p + at, static_cast<u32>(std::min<size_t>(piece, data.size() - at)), mode);
            EXPECT_EQ(data, plain) << "mode " << mode << ", password of " << password.size() << " bytes";

            CRAR_Crypt other;
            other.SetKeys((password + "!").c_str(), nullptr, false, true);
            other.DecryptOld(reinterpret_cast<u8*>(wrong.data()), static_cast<u32>(wrong.size()), mode);
            EXPECT_NE(wrong, plain) << "mode " << mode;
        }
    }
}

}  // namespace
