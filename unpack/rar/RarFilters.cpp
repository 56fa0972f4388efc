// Filters of RAR 2.9 data: definitions read from the LZ stream (symbol 257)
// and from PPMd blocks (escape 3), the list of distinct filter programs,
// the stack of pending uses, and the window flush that runs them.
#include <cstdlib>
#include <cstring>

#include "unpack/rar/RarUnpack.h"

namespace {

// Stores v low byte first whatever the host's byte order, so 0x1234 becomes the bytes 34 12 00 00.
void PutLe32(u8* p, u32 v) { p[0] = u8(v), p[1] = u8(v >> 8), p[2] = u8(v >> 16), p[3] = u8(v >> 24); }

}  // namespace

// Forgets the programs, the pending uses and the remembered block lengths together, since all
// three refer to the same filter numbers. The pointer arrays and their capacities stay for reuse.
// Slots that FlushWindow has already set to null are harmless to delete.
void CRAR_Unpack::InitFilters() {
    for (u32 i = 0; i < m_filterCount; i++) delete m_filters[i];
    for (u32 i = 0; i < m_stackCount; i++) delete m_stack[i];
    m_filterCount = m_stackCount = m_oldLengthCount = 0;
    m_lastFilter = 0;
}

bool CRAR_Unpack::ReadFilterCode() {
    u32 firstByte = GetBits() >> 8;
    AddBits(8);
    // The low three bits of the first byte give the length: values 0 to 5 mean 1 to 6 bytes, 6
    // means one more byte plus 7, and 7 means a 16-bit length. With low bits 6 and a next byte of
    // 0x10 the length is 23.
    u32 length = (firstByte & 7) + 1;
    if (length == 7) {
        length = (GetBits() >> 8) + 7;
        AddBits(8);
    } else if (length == 8) {
        length = GetBits();
        AddBits(16);
    }
    // Only the 16-bit form can give 0, and an empty definition is refused.
    if (length == 0) return false;
    u8* code = static_cast<u8*>(malloc(length));
    if (code == nullptr) return false;
    for (u32 i = 0; i < length; i++) {
        // Keep the bytes read so far when the input runs dry at the end.
        if (i32(m_inPos) >= m_readTop - 1 && !FillInput() && i < length - 1) {
            free(code);
            return false;
        }
        code[i] = u8(GetBits() >> 8);
        AddBits(8);
    }
    bool ok = AddFilter(firstByte, code, length);
    free(code);
    return ok;
}

// Reads the same layout as ReadFilterCode, but takes each byte from the PPMd model. A -1 from the
// model ends the definition at once, and the buffer is freed on that path too.
bool CRAR_Unpack::ReadFilterCodePPM() {
    i32 firstByte = m_ppm.DecodeByte();
    if (firstByte == -1) return false;
    u32 length = (u32(firstByte) & 7) + 1;
    if (length == 7) {
        i32 b = m_ppm.DecodeByte();
        if (b == -1) return false;
        length = u32(b) + 7;
    } else if (length == 8) {
        i32 b1 = m_ppm.DecodeByte();
        if (b1 == -1) return false;
        i32 b2 = m_ppm.DecodeByte();
        if (b2 == -1) return false;
        length = u32(b1) * 256 + u32(b2);
    }
    if (length == 0) return false;
    u8* code = static_cast<u8*>(malloc(length));
    if (code == nullptr) return false;
    for (u32 i = 0; i < length; i++) {
        i32 ch = m_ppm.DecodeByte();
        if (ch == -1) {
            free(code);
            return false;
        }
        code[i] = u8(ch);
    }
    bool ok = AddFilter(u32(firstByte), code, length);
    free(code);
    return ok;
}

// Parses one definition: picks or creates the program, pushes a pending use, then fills its
// registers and global data. The top five bits of firstByte tell which optional fields follow, and
// they must be read in this order because the bit stream has no other markers.
bool CRAR_Unpack::AddFilter(u32 firstByte, const u8* code, u32 size) {
    if (m_vm == nullptr) {
        m_vm = new CRAR_VM();
        // A machine that did not become ready is dropped again, so the next definition makes a new
        // attempt.
        if (!m_vm->Ready()) {
            delete m_vm;
            m_vm = nullptr;
            return false;
        }
    }
    // The definition is read from the machine's own 32 KiB code buffer.
    CRAR_VM::BitReader in(code, size < 0x8000 ? size : 0x8000);
    u32 number;
    // The number is stored plus one: 3 means filter 2, while 0 clears all filters and then defines
    // filter 0. Without this bit the last used filter is meant.
    if (firstByte & 0x80) {
        number = in.ReadNumber();
        if (number == 0) InitFilters();
        else number--;
    } else {
        number = m_lastFilter;
    }
    // A number equal to the count defines a new filter; a larger one would leave a gap. With two
    // filters known, 2 creates the third and 3 is refused.
    if (number > m_filterCount || number > m_oldLengthCount) return false;
    m_lastFilter = number;
    bool isNew = number == m_filterCount;
    if (isNew) {
        if (number >= kMaxFilters) return false;
        void* list = m_filters;
        if (!RarVmGrow(&list, &m_filterCapacity, m_filterCount + 1, sizeof(*m_filters))) return false;
        m_filters = static_cast<CRAR_FilterProgram**>(list);
        void* lengths = m_oldLengths;
        if (!RarVmGrow(&lengths, &m_oldLengthCapacity, m_oldLengthCount + 1, sizeof(u32))) return false;
        m_oldLengths = static_cast<u32*>(lengths);
        // Both counts go up only after both arrays have grown, so a failed growth leaves the two
        // lists equally long.
        m_filters[m_filterCount++] = new CRAR_FilterProgram();
        m_oldLengths[m_oldLengthCount++] = 0;
    } else {
        // Counts the reuses of this program; the count is passed on in R5 and at 0x2C of the
        // global data.
        m_filters[number]->execCount++;
    }
    CRAR_FilterProgram* program = m_filters[number];

    // Compact the stack over freed slots, then push.
    u32 used = 0;
    for (u32 i = 0; i < m_stackCount; i++)
        if (m_stack[i] != nullptr) m_stack[used++] = m_stack[i];
    // The remaining filters keep their order, which FlushWindow relies on when it walks the stack
    // and chains filters on the same block.
    m_stackCount = used;
    if (m_stackCount >= kMaxFilters) return false;
    void* stack = m_stack;
    if (!RarVmGrow(&stack, &m_stackCapacity, m_stackCount + 1, sizeof(*m_stack))) return false;
    m_stack = static_cast<PendingFilter**>(stack);
    PendingFilter* f = new PendingFilter();
    m_stack[m_stackCount++] = f;
    f->filter = number;

    // A definition found invalid leaves nothing on the stack.
    auto drop = [this, f]() {
        delete f;
        m_stackCount--;
        return false;
    };
    // The start is a distance ahead of the decoding position. The local copy stays unmasked for
    // the nextWindow test below, while the stored one is a window position.
    u32 blockStart = in.ReadNumber();
    if (firstByte & 0x40) blockStart += 258;
    f->blockStart = (blockStart + m_unpPtr) & kRarWindowMask;
    if (firstByte & 0x20) {
        f->blockLength = in.ReadNumber();
        m_oldLengths[number] = f->blockLength;
    } else {
        // Without an explicit length the block takes the last one given for this filter number.
        f->blockLength = number < m_oldLengthCount ? m_oldLengths[number] : 0;
    }
    // The masked difference is how far ahead of the decoding position the unwritten data begins.
    // With m_wrPtr 1000 and m_unpPtr 900 it is 100, so a block 150 ahead lies where old bytes
    // still wait to be written, and the next flush must pass it over once.
    f->nextWindow = m_wrPtr != m_unpPtr && ((m_wrPtr - m_unpPtr) & kRarWindowMask) <= blockStart;
    memset(f->initR, 0, sizeof(f->initR));
    f->initR[3] = kRarVmGlobalAddr;
    f->initR[4] = f->blockLength;
    f->initR[5] = program->execCount;
    if (firstByte & 0x10) {
        // Seven mask bits, bit i for register i, replace the defaults set above: a mask of 0x11
        // reads R0 and then R4. A changed R4 does not alter blockLength.
        u32 mask = in.Peek16() >> 9;
        in.Skip(7);
        for (u32 i = 0; i < 7; i++)
            if (mask & (1u << i)) f->initR[i] = in.ReadNumber();
    }
    if (isNew) {
        u32 codeSize = in.ReadNumber();
        // The code must hold 1 to 0xFFFF bytes and end inside the definition. The sum is made in
        // 64 bits so that it cannot wrap.
        if (codeSize == 0 || codeSize >= 0x10000 || in.BytePos() + u64(codeSize) > size) return drop();
        u8* vmCode = static_cast<u8*>(malloc(codeSize));
        if (vmCode == nullptr) return drop();
        for (u32 i = 0; i < codeSize; i++) {
            vmCode[i] = u8(in.Peek16() >> 8);
            in.Skip(8);
        }
        bool loaded = m_vm->LoadProgram(vmCode, codeSize, program);
        free(vmCode);
        if (!loaded) return drop();
    }
    // The fixed part holds the seven registers at 0 to 0x1B, the block length at 0x1C and the use
    // count at 0x2C. RunFilter fills 0x24 and 0x28 later, as they depend on the output position.
    if (!f->global.Resize(kRarVmFixedGlobalSize)) return drop();
    u8* g = f->global.data;
    for (u32 i = 0; i < 7; i++) PutLe32(g + i * 4, f->initR[i]);
    PutLe32(g + 0x1C, f->blockLength);
    PutLe32(g + 0x20, 0);
    PutLe32(g + 0x2C, program->execCount);
    memset(g + 0x30, 0, 16);
    if (firstByte & 0x08) {
        u32 dataSize = in.ReadNumber();
        if (dataSize > 0xFFFF) return drop();
        if (!f->global.Resize(kRarVmFixedGlobalSize + dataSize)) return drop();
        for (u32 i = 0; i < dataSize; i++) {
            // Extra data goes behind the fixed part. The pointer is taken from f->global again,
            // not from g, because the buffer was resized in between.
            f->global.data[kRarVmFixedGlobalSize + i] = u8(in.Peek16() >> 8);
            in.Skip(8);
        }
    }
    return true;
}

// Expects the input block at address 0 of the machine's memory, and reports the result as an
// offset and a size in that same memory.
void CRAR_Unpack::RunFilter(PendingFilter* pending, u32* resultPos, u32* resultSize) {
    // The bytes of this item handed on so far go to R6 and 0x24/0x28.
    pending->initR[6] = u32(m_written);
    PutLe32(pending->global.data + 0x24, u32(m_written));
    PutLe32(pending->global.data + 0x28, u32(m_written >> 32));
    m_vm->Run(m_filters[pending->filter], pending->initR, pending->global.data, pending->global.size, resultPos,
              resultSize);
}

// Writes the ring from start up to but not including end. An end below start means the area wraps,
// so it goes out in two pieces; equal positions write nothing.
void CRAR_Unpack::WriteArea(u32 start, u32 end) {
    if (end < start) {
        WriteSpan(m_window + start, kRarWindowSize - start);
        WriteSpan(m_window, end);
    } else {
        WriteSpan(m_window + start, end - start);
    }
}

// Writes out what was decoded since the last flush, running the filters whose blocks are complete.
// Plain bytes before a block go out first, then the filter result in place of the block, so the
// output keeps the stream's order.
void CRAR_Unpack::FlushWindow() {
    u32 unp = m_unpPtr & kRarWindowMask;
    // A decoding position behind the write pointer means the ring has wrapped, so the whole window
    // holds data.
    if (unp < m_wrPtr) m_windowUsed = kRarWindowSize;
    else if (unp > m_windowUsed) m_windowUsed = unp;
    // border is the first byte not yet handed on and writeSize the number of decoded bytes from
    // there; both are updated together as the loop advances.
    u32 border = m_wrPtr;
    u32 writeSize = (unp - border) & kRarWindowMask;
    for (u32 i = 0; i < m_stackCount; i++) {
        PendingFilter* f = m_stack[i];
        if (f == nullptr) continue;
        if (f->nextWindow) {
            f->nextWindow = false;
            continue;
        }
        u32 blockStart = f->blockStart, blockLength = f->blockLength;
        // The block starts beyond the decoded bytes, so the filter stays pending. With border 100
        // and writeSize 50, a block at 150 waits.
        if (((blockStart - border) & kRarWindowMask) >= writeSize) continue;
        if (border != blockStart) {
            WriteArea(border, blockStart);
            border = blockStart;
            writeSize = (unp - border) & kRarWindowMask;
        }
        if (blockLength > writeSize) {
            // The block is not decoded in full yet: wait for a later flush.
            for (u32 j = i; j < m_stackCount; j++)
                if (m_stack[j] != nullptr) m_stack[j]->nextWindow = false;
            // The write pointer stops at the start of the block, so its bytes remain in the window
            // and this filter is met again at the next flush.
            m_wrPtr = border;
            return;
        }
        u32 blockEnd = (blockStart + blockLength) & kRarWindowMask;
        // An end of 0 means the block runs exactly to the end of the window and is still one
        // piece.
        if (blockStart < blockEnd || blockEnd == 0) {
            m_vm->SetMemory(0, m_window + blockStart, blockLength);
        } else {
            u32 first = kRarWindowSize - blockStart;
            m_vm->SetMemory(0, m_window + blockStart, first);
            m_vm->SetMemory(first, m_window, blockEnd);
        }
        u32 pos = 0, size = 0;
        RunFilter(f, &pos, &size);
        delete f;
        m_stack[i] = nullptr;
        // Further filters on the same block run on the previous result.
        while (i + 1 < m_stackCount) {
            PendingFilter* next = m_stack[i + 1];
            // A filter is chained only if it starts at the same place and expects exactly as many
            // bytes as the previous one produced.
            if (next == nullptr || next->blockStart != blockStart || next->blockLength != size || next->nextWindow)
                break;
            // The previous result may lie anywhere in the machine's memory, so it is brought to
            // address 0 as the next input.
            m_vm->SetMemory(0, m_vm->Memory() + pos, size);
            RunFilter(next, &pos, &size);
            i++;
            delete next;
            m_stack[i] = nullptr;
        }
        // Filtered data is cut at the item's size like any other output.
        WriteSpan(m_vm->Memory() + pos, size);
        // Continues after the original block, whatever the size of the result, since positions
        // here count window bytes.
        border = blockEnd;
        writeSize = (unp - border) & kRarWindowMask;
    }
    WriteArea(border, unp);
    m_wrPtr = unp;
}
