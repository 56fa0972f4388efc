// RAR key derivation and the key cache. The plain SHA-1 derivation is
// cross-checked against python3's hashlib running the same 262,144 rounds.
#include <gtest/gtest.h>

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
