/*
 * Decodes the packed data of ACE items: stored bytes, LZ77, and the blocked form that switches
 * between LZ77, delta, x86 call, sound and picture modes. AceAllocState must provide the buffers
 * before AceStartDecoder loads the first bits; after that the caller asks for output piece by
 * piece. Everything lives in AceState: bits come through the code word that AceAddBits refills,
 * and LZ77 output goes to the circular window first and is then copied to the caller. Delta and
 * call modes run Lz77Piece and transform what it gives. A mode switch found in the data only sets
 * nextMode, and AceDecodeBlocked acts on it between pieces.
 */
#include "unpack/ace/AceDecode.h"

#include <cstdlib>
#include <cstring>

#include "unpack/frame/ArchiveTypes.h"

namespace {

constexpr u32 kWords = kAceBitBytes / 4;
constexpr u32 kPieceSlack = 259;  // the longest match beyond a piece's target

u32 WordAt(const AceState* s, u32 index) {
    const u8* p = s->bitBytes + 4 * index;
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

// Keeps the next 32 unread bits in code, first bit on top. At bitPos 0 the second word is skipped,
// since a shift by 32 is undefined.
void LoadCode(AceState* s) {
    s->code = WordAt(s, s->wordIndex) << s->bitPos;
    if (s->bitPos != 0) s->code |= WordAt(s, s->wordIndex + 1) >> (32 - s->bitPos);
}

// Sorts widths (largest first) with their symbols, the format's quicksort:
// the order it leaves equal widths in decides which code each symbol gets.
void SortRange(u8* freq, u16* org, i32 left, i32 right) {
    i32 zl = left, zr = right;
    u8 pivot = freq[right];
    // Both scans stop at widths equal to the pivot and swap them, so equal widths can change
    // places: widths 2, 2 of symbols 0, 1 come out as symbols 1, 0. A stable sort would assign
    // other codes.
    do {
        while (freq[zl] > pivot) zl++;
        while (freq[zr] < pivot) zr--;
        if (zl <= zr) {
            u8 f = freq[zl];
            freq[zl] = freq[zr];
            freq[zr] = f;
            u16 o = org[zl];
            org[zl] = org[zr];
            org[zr] = o;
            zl++;
            zr--;
        }
    } while (zl < zr);
    auto order = [&](i32 a, i32 b) {
        if (freq[a] < freq[b]) {
            u8 f = freq[a];
            freq[a] = freq[b];
            freq[b] = f;
            u16 o = org[a];
            org[a] = org[b];
            org[b] = o;
        }
    };
    if (left < zr) {
        if (left < zr - 1) {
            SortRange(freq, org, left, zr);
        } else {
            order(left, zr);
        }
    }
    if (right > zl) {
        if (zl < right - 1) {
            SortRange(freq, org, zl, right);
        } else {
            order(zl, right);
        }
    }
}

// Decodes one symbol through a table of maxWidth bits.
u32 DecodeSymbol(AceState* s, const u16* table, const u8* widths, u32 maxWidth) {
    // A code shorter than maxWidth fills every entry that begins with it, so the lookup may take
    // in bits of the next symbol; only the symbol's own width is then consumed.
    u32 sym = table[s->code >> (32 - maxWidth)];
    AceAddBits(s, widths[sym]);
    return sym;
}

void PutWindow(AceState* s, u8 b) {
    s->window[s->pos] = b;
    s->pos = (s->pos + 1) & s->mask;
}

// Copies count bytes that end at the write position out of the window.
void CopyOut(AceState* s, u8* dest, u32 count) {
    // The bytes may wrap round the window's end. With a 1024-byte window, pos 10 and count 30,
    // start is 1004: 20 bytes come from the end and 10 from the beginning.
    u32 start = (s->pos - count) & s->mask;
    u32 first = count < (s->mask + 1) - start ? count : (s->mask + 1) - start;
    memcpy(dest, s->window + start, first);
    memcpy(dest + first, s->window, count - first);
}

bool ReadBlockTables(AceState* s) {
    if (!AceReadCodeLengths(s, kAceMainSymbols, 11, s->mainWidths, s->mainTable)) return false;
    if (!AceReadCodeLengths(s, kAceLengthSymbols, 11, s->lengthWidths, s->lengthTable)) return false;
    s->blockLeft = AceGetBits(s, 15);
    return true;
}

}  // namespace

void AceReadModeSwitch(AceState* s) {
    u32 mode = AceGetBits(s, 8);
    if (mode == 1) {
        // The upper 8 of the 25 bits are the distance and the lower 17 the length: 394216 is 3 *
        // 131072 + 1000, so distance 3 and length 1000.
        u32 v = AceGetBits(s, 25);
        s->deltaDistance = v >> 17;
        s->deltaLength = v & 0x1FFFF;
    } else if (mode == 2) {
        s->callFlag = AceGetBits(s, 8);
    }
    s->nextMode = mode;
}

namespace {

// LZ77 output of one piece into dest (room bytes); a mode switch that
// changes something ends the piece.
u32 Lz77Piece(AceState* s, u8* dest, u32 room) {
    // Returning here keeps the unsigned subtraction below from wrapping. A match that starts just
    // under the target can run on by up to 258 bytes, which the slack leaves room for.
    if (room <= kPieceSlack - 1) return 0;
    u64 target = room - kPieceSlack;
    if (s->remaining < target) target = s->remaining;
    // The piece is copied out of the window only at the end, so it must not grow long enough to
    // overwrite its own start.
    if (u64(s->mask + 1) - kPieceSlack < target) target = s->mask + 1 - kPieceSlack;
    u32 produced = 0;
    while (produced < target) {
        if (s->zeroFill) {
            // A table that did not fit: the rest of the piece is zeros and
            // the next block starts afresh.
            while (produced < target) PutWindow(s, 0), produced++;
            s->zeroFill = false;
            s->blockLeft = 0;
            break;
        }
        if (s->blockLeft == 0 && !ReadBlockTables(s)) {
            s->zeroFill = true;
            continue;
        }
        s->blockLeft--;
        u32 sym = DecodeSymbol(s, s->mainTable, s->mainWidths, 11);
        if (sym < 256) {
            PutWindow(s, u8(sym));
            produced++;
            continue;
        }
        if (sym >= 283) {
            u32 before = s->mode;
            AceReadModeSwitch(s);
            // In mode 0 a switch to mode 0 changes nothing and decoding goes on. In other modes
            // even a switch to the same mode ends the piece, because it may bring new parameters.
            if (s->nextMode != before || s->mode != 0) {
                s->switched = true;
                break;
            }
            continue;
        }
        u32 distance, length;
        if (sym < 260) {
            u32 i = sym - 256;
            // Symbols 256 to 259 reuse one of the last four distances and make it the newest. With
            // index 3 and ring 10, 20, 30, 40, symbol 258 picks 20 and leaves 10, 30, 40, 20.
            distance = s->distances[(s->distanceIndex - i) & 3];
            for (u32 k = i; k > 0; k--) s->distances[(s->distanceIndex - k) & 3] = s->distances[(s->distanceIndex - k + 1) & 3];
            s->distances[s->distanceIndex] = distance;
            length = i <= 1 ? 2 : 3;
        } else {
            u32 k = sym - 260;
            // From k = 2 on, the symbol gives the top bit and k - 1 more bits follow: k = 5 covers
            // 16 to 31. The value is one less than the real distance, so 0 means the byte just
            // written.
            distance = k <= 1 ? k : (1u << (k - 1)) + AceGetBits(s, k - 1);
            s->distanceIndex = (s->distanceIndex + 1) & 3;
            s->distances[s->distanceIndex] = distance;
            length = distance < 256 ? 2 : distance < 8192 ? 3 : 4;
        }
        length += DecodeSymbol(s, s->lengthTable, s->lengthWidths, 11);
        u32 from = (s->pos - distance - 1) & s->mask;
        // Copied byte by byte because source and target may overlap: distance 0 with length 5
        // repeats the last byte five times.
        for (u32 k = 0; k < length; k++) {
            PutWindow(s, s->window[from]);
            from = (from + 1) & s->mask;
        }
        produced += length;
    }
    CopyOut(s, dest, produced);
    // The last match may run past the item's end, so the count stops at zero instead of wrapping.
    s->remaining = produced < s->remaining ? s->remaining - produced : 0;
    return produced;
}

// Mode 1: LZ77 output collected, summed and given out column by column.
u32 DeltaPiece(AceState* s, u8* dest, u32 room) {
    if (!s->deltaWaiting) {
        u32 limit = s->deltaLength < 65536 ? s->deltaLength : 65536;
        u32 collected = 0;
        s->switched = false;
        while (collected < limit && !s->switched) {
            // Adding the slack back makes the target exactly the bytes still missing. A match can
            // still overshoot, so the buffer has to hold up to 258 bytes beyond limit.
            u32 got = Lz77Piece(s, s->deltaBuffer + collected, limit - collected + kPieceSlack);
            if (got == 0) break;
            collected += got;
        }
        // Each byte is a difference from the one before, modulo 256: 5, 1, 255 after a sum of 0
        // become 5, 6, 5. The sum carries over to the next block.
        for (u32 i = 0; i < collected; i++) s->deltaBuffer[i] = s->deltaSum = u8(s->deltaSum + s->deltaBuffer[i]);
        s->deltaCount = collected;
        s->deltaRows = s->deltaDistance != 0 ? collected / s->deltaDistance : 0;
        s->deltaOut = 0;
        s->deltaWaiting = true;
        // A switch read while collecting must wait until the buffer is given out, which can take
        // several calls; nextMode is held at 1 until then and restored below.
        s->deltaSavedNext = s->nextMode;
        s->nextMode = 1;
    }
    u32 n = 0;
    while (n < room && s->deltaOut < s->deltaCount) {
        u32 index = s->deltaOut;
        // With 7 bytes and distance 3 there are 2 rows, and the buffer goes out in the order 0, 2,
        // 4, 6, 1, 3, 5. Zero rows, from distance 0 or one above the count, leave the order
        // unchanged.
        if (s->deltaRows != 0) {
            // Output index k lies in column k / columns-per-row... walk the
            // columns: column c holds c, c + rows, ... below the count.
            u32 rows = s->deltaRows, count = s->deltaCount;
            u32 full = count / rows, extra = count % rows;  // columns c < extra have full + 1 bytes
            u32 k = s->deltaOut, c, r;
            u32 bigColumns = extra * (full + 1);
            if (k < bigColumns) {
                c = k / (full + 1);
                r = k % (full + 1);
            } else {
                c = extra + (k - bigColumns) / full;
                r = (k - bigColumns) % full;
            }
            index = c + r * rows;
        }
        dest[n++] = s->deltaBuffer[index];
        s->deltaOut++;
    }
    if (s->deltaOut >= s->deltaCount) {
        s->deltaWaiting = false;
        s->nextMode = s->deltaSavedNext;
    }
    return n;
}

// Mode 2: x86 call and jump targets back from relative form; up to four
// bytes that may start an instruction are held for the next piece.
u32 CallPiece(AceState* s, u8* dest, u32 room) {
    memcpy(dest, s->held, s->heldCount);
    u32 got = Lz77Piece(s, dest + s->heldCount, room - s->heldCount);
    u32 n = s->heldCount + got;
    s->heldCount = 0;
    if (got == 0) return n;  // the data ended: what was held goes out as it is
    u32 p = 0;
    while (p + 4 < n) {
        u8 b = dest[p];
        // Held bytes aren't yet counted in produced, so dest[0] sits at that position in the item
        // and q is the position of the opcode.
        u32 q = u32(s->produced + p);
        // With callFlag set, E8 carries a 32-bit target: 0x1500 stored at position 0x1000 becomes
        // 0x500. Otherwise E8, like E9 in both cases, has just its low 16 bits converted.
        if (b == 0xE8 && s->callFlag != 0) {
            u8* v = dest + p + 1;
            u32 x = (u32(v[0]) | u32(v[1]) << 8 | u32(v[2]) << 16 | u32(v[3]) << 24) - q;
            for (int i = 0; i < 4; i++) v[i] = u8(x >> (8 * i));
            p += 5;
        } else if (b == 0xE8 || b == 0xE9) {
            u8* v = dest + p + 1;
            u32 x = (u32(v[0]) | u32(v[1]) << 8) - (q & 0xFFFF);
            v[0] = u8(x);
            v[1] = u8(x >> 8);
            p += 3;
        } else {
            p++;
        }
    }
    u32 keep = n;
    // At most four bytes are left here. Those from the first possible opcode on are held back, as
    // its operand may lie in the next piece: a tail of 90 E8 12 34 gives out one byte and holds
    // three.
    for (u32 i = p; i < n; i++) {
        if (dest[i] == 0xE8 || dest[i] == 0xE9) {
            keep = i;
            break;
        }
    }
    s->heldCount = n - keep;
    memcpy(s->held, dest + keep, s->heldCount);
    return keep;
}

}  // namespace

// Zero bits need their own case because shifting a 32-bit value by 32 is undefined.
u32 AcePeekBits(const AceState* s, u32 n) { return n == 0 ? 0 : s->code >> (32 - n); }

void AceAddBits(AceState* s, u32 n) {
    s->bitPos += n;
    s->wordIndex += s->bitPos >> 5;
    s->bitPos &= 31;
    // LoadCode reads the word after the current one as well, so the refill comes two words early:
    // those two move to the front and new data follows them.
    if (s->wordIndex >= kWords - 2) {
        memcpy(s->bitBytes, s->bitBytes + 4 * (kWords - 2), 8);
        s->wordIndex -= kWords - 2;
        s->ReadPacked(s->bitBytes + 8, kAceBitBytes - 8);
    }
    LoadCode(s);
}

u32 AceGetBits(AceState* s, u32 n) {
    u32 v = AcePeekBits(s, n);
    AceAddBits(s, n);
    return v;
}

void AceWindowPut(AceState* s, u8 b) { PutWindow(s, b); }

bool AceMakeCodeTable(u32 maxWidth, u32 size, u8* widths, u16* table) {
    u8 freq[kAceSoundSymbols + 2];
    u16 org[kAceSoundSymbols + 2];
    memcpy(freq, widths, size);
    for (u32 i = 0; i < size; i++) org[i] = u16(i);
    freq[size] = 0;
    if (size > 1) SortRange(freq, org, 0, i32(size) - 1);
    u32 used = 0;
    while (used < size && freq[used] != 0) used++;
    // With fewer than two used symbols the first gets width 1, so decoding it consumes a bit. If
    // none is used, its sorted width of 0 makes it fill the whole table.
    if (used < 2) {
        widths[org[0]] = 1;
        if (used == 0) used = 1;
    }
    u32 tableSize = 1u << maxWidth, filled = 0;
    memset(table, 0, tableSize * sizeof(u16));
    // Runs from the narrowest width to the widest, so short codes get the lowest entries: widths
    // 1, 2, 2 at maxWidth 3 give symbol 0 entries 0 to 3, symbol 1 entries 4 and 5, symbol 2
    // entries 6 and 7. Too many codes fail; entries left over mean symbol 0.
    for (u32 i = used; i-- > 0;) {
        if (freq[i] > maxWidth) return false;
        u32 entries = 1u << (maxWidth - freq[i]);
        if (filled + entries > tableSize) return false;
        for (u32 k = 0; k < entries; k++) table[filled + k] = org[i];
        filled += entries;
    }
    return true;
}

bool AceReadCodeLengths(AceState* s, u32 symbols, u32 maxWidth, u8* widths, u16* table) {
    u32 count = AceGetBits(s, 9);
    u32 lower = AceGetBits(s, 4);
    u32 upper = AceGetBits(s, 4);
    if (upper == 15) upper = 14;
    if (count > symbols) count = symbols;
    u8 widthWidths[16] = {};
    u16 widthTable[128];
    for (u32 i = 0; i <= upper; i++) widthWidths[i] = u8(AceGetBits(s, 3));
    if (!AceMakeCodeTable(7, upper + 1, widthWidths, widthTable)) return false;
    // One entry more than there are symbols is cleared, because count may equal symbols and the
    // loops run up to and including count.
    memset(widths, 0, symbols + 1);
    for (u32 j = 0; j <= count;) {
        u32 c = DecodeSymbol(s, widthTable, widthWidths, 7);
        if (c < upper) {
            widths[j++] = u8(c);
        } else {
            // The value upper isn't a width but a run of 4 to 19 zeros, cut off at count.
            for (u32 run = AceGetBits(s, 4) + 4; run != 0 && j <= count; run--) widths[j++] = 0;
        }
    }
    // Widths are stored as differences modulo upper: with upper 7 and lower 2, 3, 5, 0 become 3,
    // 1, 1 and then 5, 3, 3. Adding lower has to wait for its own pass, or it would enter the
    // sums; zero stays zero, meaning unused.
    if (upper != 0)
        for (u32 i = 1; i <= count; i++) widths[i] = u8((widths[i] + widths[i - 1]) % upper);
    for (u32 i = 0; i <= count; i++)
        if (widths[i] != 0) widths[i] = u8(widths[i] + lower);
    // A count above the last symbol reads one width too many; it has no
    // symbol and stays out of the table.
    u32 size = count + 1 < symbols ? count + 1 : symbols;
    return AceMakeCodeTable(maxWidth, size, widths, table);
}

void AceFreeState(AceState* s) {
    free(s->window);
    free(s->bitBytes);
    s->window = s->bitBytes = nullptr;
    AceEndItem(s);
}

i32 AceAllocState(AceState* s, u32 bits) {
    if (s->bitBytes == nullptr) {
        s->bitBytes = static_cast<u8*>(calloc(kAceBitBytes, 1));
        if (s->bitBytes == nullptr) return kUnpackNoMemory;
    }
    if (s->allocated && bits <= s->windowBits) return kUnpackOk;
    // A solid item continues the window it has; it cannot move into a new one.
    if (s->allocated && s->solid) return kUnpackBadDirectory;
    // The old window is freed only after the new one exists, so a failed allocation leaves the
    // state usable. Its size is a power of two, which lets mask wrap positions.
    u8* window = static_cast<u8*>(calloc(size_t(1) << bits, 1));
    if (window == nullptr) return kUnpackNoMemory;
    free(s->window);
    s->window = window;
    s->windowBits = bits;
    s->mask = (1u << bits) - 1;
    s->pos = 0;
    s->allocated = true;
    return kUnpackOk;
}

void AceStartDecoder(AceState* s) {
    // Clearing first makes input shorter than the buffer read as zeros. The window and pos are
    // left alone, so a solid item can go on from the previous one.
    memset(s->bitBytes, 0, kAceBitBytes);
    s->ReadPacked(s->bitBytes, kAceBitBytes);
    s->wordIndex = 0;
    s->bitPos = 0;
    LoadCode(s);
    s->blockLeft = 0;
    s->zeroFill = false;
    // Each item starts with an empty ring of recent distances.
    memset(s->distances, 0, sizeof(s->distances));
    s->distanceIndex = 0;
    s->switched = false;
    s->mode = s->nextMode = 0;
    s->soundLeft = 0;
}

void AceEndItem(AceState* s) {
    free(s->lines[0]);
    free(s->lines[1]);
    free(s->pictureRow);
    s->lines[0] = s->lines[1] = s->pictureRow = nullptr;
    s->pictureReady = false;
}

u32 AceCopyStored(AceState* s, u8* dest, u32 room) {
    if (room <= 8) return 0;
    // Asks for a multiple of eight that fits the room, 16 for a room of 20, unless less remains of
    // the item.
    u64 want = (u64(room - 8) + 7) & ~u64(7);
    if (want > room) want = room & ~7u;
    if (s->remaining < want) want = s->remaining;
    u32 got = s->ReadPacked(dest, u32(want));
    // Stored bytes enter the window too, where later matches can reach them.
    for (u32 i = 0; i < got; i++) PutWindow(s, dest[i]);
    s->remaining -= got < s->remaining ? got : s->remaining;
    return got;
}

u32 AceDecodeLz77(AceState* s, u8* dest, u32 room) {
    u32 n = Lz77Piece(s, dest, room);
    s->produced += n;
    return n;
}

u32 AceDecodeBlocked(AceState* s, u8* dest, u32 room) {
    u32 total = 0;
    // 260 is the smallest room with which Lz77Piece has a target above zero.
    while (room - total >= 260) {
        if (s->nextMode != s->mode) {
            if (s->nextMode >= 3 && s->nextMode <= 6) AceStartSound(s, s->nextMode - 3);
            if (s->nextMode == 7) AceStartPicture(s);
            s->mode = s->nextMode;
        }
        s->switched = false;
        u32 got;
        switch (s->mode) {
            case 0: got = Lz77Piece(s, dest + total, room - total); break;
            case 1: got = DeltaPiece(s, dest + total, room - total); break;
            case 2: got = CallPiece(s, dest + total, room - total); break;
            case 3:
            case 4:
            case 5:
            case 6: got = AceDecodeSound(s, dest + total, room - total); break;
            case 7: got = AceDecodePicture(s, dest + total, room - total); break;
            default: got = 0;  // an unknown mode: the item ends here
        }
        total += got;
        s->produced += got;
        // An empty piece ends the item only if no switch is pending: a switch read as the first
        // symbol also yields nothing, and the next round then runs the new mode.
        if (got == 0 && s->nextMode == s->mode && !s->deltaWaiting) break;
        if (s->mode > 7) break;
    }
    return total;
}
