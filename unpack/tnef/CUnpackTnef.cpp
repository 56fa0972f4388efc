#include "unpack/tnef/CUnpackTnef.h"

#include <cstdlib>
#include <cstring>

#include "core/text/Charset.h"
#include "streams/stream/CMyStream.h"

namespace {

constexpr u32 kAttachData = 0x800F;
constexpr u32 kAttachTitle = 0x8010;
constexpr u32 kAttachment = 0x9005;  // attachment properties; may carry the long name
constexpr u32 kAttachRendData = 0x9002;  // rendering data: the first attribute of each attachment
constexpr u32 kHeldMax = 4096;

u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

u8 Upper(u8 c) { return c >= 'a' && c <= 'z' ? u8(c - 32) : c; }

// Takes the long name of an attachment-properties attribute under the rule
// of the format: bytes from 24 up to a zero at 26..min(L-1, 275), all above
// 6. It replaces an empty name, or one whose leading ASCII bytes agree.
void TakeLongName(const u8* data, u32 length, char* name) {
    u32 last = length - 1 < 275 ? length - 1 : 275;
    u32 end = 24;
    while (end <= last && data[end] != 0) {
        if (data[end] <= 6) return;
        end++;
    }
    if (end > last || end < 26) return;
    if (name[0] != 0) {
        u8 a = u8(name[0]), b = data[24];
        if (a >= 0x80 || b >= 0x80 || Upper(a) != Upper(b)) return;
    }
    u32 n = end - 24 < 1023 ? end - 24 : 1023;
    memcpy(name, data + 24, n);
    name[n] = 0;
}

}  // namespace

i32 CUnpackTnef::Open(u64* count) {
    u64 streamSize = m_input->GetSize();
    u8 field[2];
    i32 rc = kUnpackOk;
    char name[1024] = "";
    bool haveData = false;
    u32 dataOffset = 0, dataLength = 0;
    u8* held = static_cast<u8*>(malloc(kHeldMax));
    if (held == nullptr) return kUnpackNoMemory;
    // Lists the attachment collected so far; its properties (with the long
    // name) follow its data, so it is complete when the next one starts.
    auto listPending = [&]() {
        if (haveData) {
            wchar_t wide[1024];
            MbsToWcs(wide, name[0] != 0 ? name : "unnamed", 1024);
            ZIPLIBITEM32 item;
            item.SetSizes(dataLength, dataLength, dataOffset);
            AppendItemCopy(item, wide[0] != 0 ? wide : L"unnamed", nullptr, 0, nullptr);
        }
        haveData = false;
        name[0] = 0;
    };
    if (streamSize == CMyStream::kSeekFailed || m_input->Seek(4, 0) != 4 || !m_input->ReadExact(field, 2)) {
        rc = kUnpackBadDirectory;
    } else {
        u32 pos = 6;
        for (;;) {
            u8 head[9];
            if (m_input->Seek(pos, 0) != pos || !m_input->ReadExact(head, 9)) break;
            u32 level = head[0];
            u32 id = Le32(head + 1) & 0xFFFF;
            u32 length = Le32(head + 5);
            u32 next = pos + length + 11;
            if (next > streamSize || next <= pos) {
                rc = kUnpackBadDirectory;
                break;
            }
            u32 sum = 0;
            bool ok = true;
            if (length <= kHeldMax) {
                ok = length == 0 || m_input->ReadExact(held, length);
                for (u32 i = 0; ok && i < length; i++) sum += held[i];
            } else {
                u8 piece[4096];
                for (u32 done = 0; ok && done < length;) {
                    u32 n = length - done < sizeof(piece) ? length - done : u32(sizeof(piece));
                    ok = m_input->ReadExact(piece, n);
                    for (u32 i = 0; ok && i < n; i++) sum += piece[i];
                    done += n;
                }
            }
            u8 check[2];
            if (!ok || !m_input->ReadExact(check, 2) || (u32(check[0]) | u32(check[1]) << 8) != (sum & 0xFFFF)) {
                rc = kUnpackBadDirectory;
                break;
            }
            if (level == 2) {
                if (id == kAttachRendData) {
                    listPending();
                } else if (id == kAttachData) {
                    if (haveData) listPending();  // a second data attribute without a rendering start
                    haveData = true;
                    dataOffset = pos + 9;
                    dataLength = length;
                } else if (id == kAttachTitle && length <= 1023) {
                    u32 n = u32(strnlen(reinterpret_cast<const char*>(held), length));
                    if (n > 253) n = 253;
                    memcpy(name, held, n);
                    name[n] = 0;
                } else if (id == kAttachment && length >= 27 && length <= 4095) {
                    TakeLongName(held, length, name);
                }
            }
            pos = next;
        }
    }
    free(held);
    listPending();
    *count = GetItemCount();
    return rc;
}

i32 CUnpackTnef::Extract(u64 index, CMyStream* output, u32* /*crc*/, u32* /*kind*/) {
    ZIPLIBITEM32* item = ItemAt(index);
    if (item == nullptr) return -7;
    return CopyStoredItem(m_input, output, item, m_userValue);
}
