#pragma once
// AES block cipher (128-, 192- and 256-bit keys) with the two modes the
// archive code needs: CBC decryption (AES-256 encrypted 7z data) and the
// counter mode of WinZip AES encryption (reading and writing ZIP entries).
//
// Everything lives in one context that its owner embeds. The owner calls
// AesInitTables once when it is made; keys and chaining blocks are then set
// as often as needed. A context is used by one thread at a time. The bulk
// modes (CBC decryption, counter mode) run on libcrypto's AES, which uses the
// CPU's AES instructions; the single-block functions and the key schedule
// are kept here for callers that work block by block.

#include "core/winport/WinTypes.h"

struct evp_cipher_ctx_st;

constexpr u32 kAesBlockSize = 16;
constexpr u32 kAesMaxKeyWords = 60;  // 32-byte key: 32 + 28 words
// Counter-mode keystream is made this many blocks at a time: enough for the
// AES instructions to work on several blocks at once, small enough to stay
// in the L1 cache beside the data.
constexpr u32 kAesCtrBatchBlocks = 32;

// The key schedule as the block functions read it. It sits 16-byte aligned
// inside the context, right after the chaining block.
struct CAesExpandedKey {
    u32 NumRounds2;  // rounds / 2: 5, 6 or 7 for 16-, 24- and 32-byte keys
    u32 Reserved[3];  // keeps W on a 16-byte boundary
    u32 W[kAesMaxKeyWords];  // key length in bytes + 28 words
};

struct CAesContext {
    CAesContext() = default;
    CAesContext(const CAesContext&) = delete;
    CAesContext& operator=(const CAesContext&) = delete;
    // Releases the library's cipher state.
    ~CAesContext();

    u8 InvSBox[256];
    u32 EncTable[4][256];  // SubBytes + MixColumns, one table per row
    u32 DecTable[4][256];  // InvSubBytes + InvMixColumns, one table per row
    // Word index into Aligned where the chaining block starts; chosen by
    // AesInitTables so that the chaining block and the key schedule are
    // 16-byte aligned whatever the address of the owner.
    u32 AlignIndex;
    // Chaining block (4 words), then a CAesExpandedKey; 3 words of slack for
    // the alignment.
    u32 Aligned[4 + sizeof(CAesExpandedKey) / 4 + 3];
    // Counter-mode keystream made ahead, kept across calls: bytes
    // [CtrUsed, CtrFilled) are still unused. The chaining block holds the
    // counter of the block that byte CtrUsed - 1 belongs to.
    u8 CtrKeystream[kAesCtrBatchBlocks * kAesBlockSize];
    u32 CtrUsed;
    u32 CtrFilled;
    // libcrypto's cipher state (an EVP_CIPHER_CTX pointer, read and written
    // through AesLibrary / AesSetLibrary: stored as bytes, since an owner may
    // place the context at any 4-byte offset), keyed by the last
    // AesSetEncryptKey (ECB encryption, for the counter mode) or AesSetKey
    // (CBC decryption); made on the first key. Null when the library could
    // not take the key: the table code here then does the work.
    u8 LibraryHandle[sizeof(void*)] = {};
    // What the library's state was keyed for: kAesLibraryEncrypt or
    // kAesLibraryDecrypt; the bulk functions use it only in that direction.
    u8 LibraryMode = 0;
};

constexpr u8 kAesLibraryEncrypt = 1;
constexpr u8 kAesLibraryDecrypt = 2;

inline evp_cipher_ctx_st* AesLibrary(const CAesContext* ctx) {
    evp_cipher_ctx_st* p;
    __builtin_memcpy(&p, ctx->LibraryHandle, sizeof(p));
    return p;
}

// The chaining block: the CBC initialisation vector or the CTR counter.
inline u8* AesChainBlock(CAesContext* ctx) {
    return reinterpret_cast<u8*>(ctx->Aligned + ctx->AlignIndex);
}

// The key schedule that the last AesSetEncryptKey / AesSetKey made.
inline CAesExpandedKey* AesKey(CAesContext* ctx) {
    return reinterpret_cast<CAesExpandedKey*>(ctx->Aligned + ctx->AlignIndex + 4);
}
inline const CAesExpandedKey* AesKey(const CAesContext* ctx) {
    return reinterpret_cast<const CAesExpandedKey*>(ctx->Aligned + ctx->AlignIndex + 4);
}

// Builds the lookup tables into the context, chooses the alignment index and
// clears the chaining block, the key schedule and the counter state. Call it
// once when the owner is made, before any key is set.
void AesInitTables(CAesContext* ctx);

// Expands a 16-, 24- or 32-byte key for encryption (FIPS-197 key expansion).
// Returns false and leaves the context unchanged for any other length. A new
// key drops the counter-mode keystream made with the old one (as does
// AesSetKey); the counter stays.
bool AesSetEncryptKey(CAesContext* ctx, const u8* key, u32 keyLen);

// Expands the key for decryption with the equivalent inverse cipher: the
// inner round keys get InvMixColumns so decryption uses the same table form
// as encryption. Returns false and changes nothing for a bad key length.
bool AesSetKey(CAesContext* ctx, const u8* key, u32 keyLen);

// Stores the 16-byte chaining block: the CBC initialisation vector, or the
// counter, whose next keystream block is then the one after it (keystream
// made ahead from the old counter is dropped).
void AesSetIv(CAesContext* ctx, const u8* iv);

// Encrypt / decrypt one 16-byte block with the given schedule (made by
// AesSetEncryptKey / AesSetKey respectively). out may equal in; neither
// needs any alignment.
void AesEncryptBlock(const CAesContext* ctx, const CAesExpandedKey* key, u8* out, const u8* in);
void AesDecryptBlock(const CAesContext* ctx, const CAesExpandedKey* key, u8* out, const u8* in);

// Decrypts numBlocks 16-byte blocks in place in CBC mode (key from AesSetKey,
// chaining block from AesSetIv). The chaining block ends as the last
// ciphertext block, so a message may be decrypted over several calls.
void AesCbcDecrypt(CAesContext* ctx, u8* data, u64 numBlocks);

// Sets the counter to zero and drops any keystream made ahead.
void AesCtrReset(CAesContext* ctx);

// XORs len bytes in place with the counter-mode keystream (key from
// AesSetEncryptKey); encryption and decryption are the same operation. Before
// each keystream block the counter's first 8 bytes, a little-endian 64-bit
// number, are incremented; the last 8 stay as they are (zero after
// AesCtrReset). Any split of a message gives the same result as one call.
// The keystream is made a batch of blocks at a time, through one library
// call per batch; what a call leaves unused serves the next call, so after a
// call the chaining block holds the counter of the last block whose
// keystream was used, and up to a batch of later blocks may be made already.
void AesCtrCrypt(CAesContext* ctx, u8* data, u64 len);
