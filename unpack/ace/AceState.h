#pragma once
// The state of an ACE reader: archive position, key block, window, bit
// buffer and the decoders' tables. Internal to unpack/ace.

#include "core/winport/WinTypes.h"
#include "unpack/ace/AceCrypt.h"

class CMyStream;

constexpr u32 kAceHeaderBuffer = 33647;
constexpr u32 kAceHeaderMax = 32779;
constexpr u32 kAceBitBytes = 32768;
constexpr u32 kAceMainSymbols = 284;
constexpr u32 kAceLengthSymbols = 255;
constexpr u32 kAceSoundSymbols = 289;
constexpr u32 kAceDeltaBuffer = 65795;

// Sound mode: one channel's predictor (the format's "sound" coder).
struct AceChannel {
    u32 runState, runCount, average;
    u8 last;
    i32 weight[4];
    i32 delta[4];  // d0 (newest) to d3
    u32 errors[9];
    u32 choice[2];
    u32 choiceSaved[2];
    u32 samples;
};

// Picture mode: one context of the two sets.
struct AcePictureContext {
    u32 count, errorSum;
    u8 predictorErrors[4];
    u32 predictor;
};

struct AceState {
    CMyStream* input = nullptr;
    // Packed bytes of the current item, bounded by its packed size and
    // decrypted (the reader's ReadPacked).
    u32 (*readPacked)(void* reader, u8* dest, u32 count) = nullptr;
    void* reader = nullptr;
    u32 ReadPacked(u8* dest, u32 count) { return readPacked(reader, dest, count); }

    // Archive.
    u64 addSize = 0;       // packed bytes left behind the current header
    u64 headerPosition = 0;
    bool solid = false;
    u8 header[kAceHeaderBuffer];  // the item being extracted (widened)
    u32 compression = 0;
    u32 dictionaryBits = 0;   // the window the reader keeps
    bool encrypted = false;

    // Key block.
    AceCipher cipher;
    bool havePassword = false;
    bool allocated = false;
    bool extractedBefore = false;

    u32 crc = 0xFFFFFFFF;

    // Window.
    u8* window = nullptr;
    u32 windowBits = 0;
    u32 mask = 0;
    u32 pos = 0;
    u64 remaining = 0;  // unpacked bytes still to produce

    // Bit buffer: little-endian 32-bit words, bits taken from the top.
    u8* bitBytes = nullptr;
    u32 wordIndex = 0;
    u32 bitPos = 0;
    u32 code = 0;

    // LZ77 blocks.
    u8 mainWidths[kAceMainSymbols + 1];
    u16 mainTable[2048];
    u8 lengthWidths[kAceLengthSymbols + 1];
    u16 lengthTable[2048];
    u32 blockLeft = 0;
    bool zeroFill = false;
    u32 distances[4] = {};
    u32 distanceIndex = 0;
    bool switched = false;

    // Modes and filters.
    u32 mode = 0, nextMode = 0;
    u32 deltaDistance = 0, deltaLength = 0;
    u8 deltaBuffer[kAceDeltaBuffer];
    u8 deltaSum = 0;
    u32 deltaCount = 0, deltaRows = 0, deltaOut = 0;
    bool deltaWaiting = false;
    u32 deltaSavedNext = 0;
    u32 callFlag = 0;
    u8 held[4];
    u32 heldCount = 0;
    u64 produced = 0;  // bytes the item has given out

    // Sound.
    u32 soundIndex = 0;
    u32 soundChannels = 0;
    AceChannel channels[3];
    u8 soundWidths[9][kAceSoundSymbols + 1];
    u16 soundTables[9][1024];
    u32 soundLeft = 0;
    u32 soundByte = 0;  // byte position within the 4-byte groups

    // Picture.
    u32 pictureWidth = 0, planes = 0;
    u8* lines[2] = {nullptr, nullptr};  // previous and current row, planes bytes of margin each side
    u8* pictureRow = nullptr;           // the current row as given out
    u32 pictureRowPos = 0;              // bytes of it given out
    bool pictureReady = false;
    AcePictureContext contexts[2][365];
    u8 bitLength[2048 + 256];
};
