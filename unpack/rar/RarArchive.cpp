/*
 * Walks the block headers of a RAR archive in either layout and turns file headers into m_file.
 * StartReading checks the signature and must come first, as it chooses the layout and picks up the
 * archive flags; then ReadBlockHeader is called with the stream at a block, and the caller moves
 * to m_nextBlockPos between calls. In the newer layout a header's bytes gather in m_head,
 * decrypted where needed, and the Get, Take and Skip helpers parse them through m_cursor, bounded
 * by m_headLen. A negative result is a failure and 0 ends the walk.
 */
#include "unpack/rar/RarArchive.h"

#include <cstdlib>
#include <cstring>

#include "core/text/Charset.h"
#include "core/text/Checksum.h"
#include "streams/stream/CMyStream.h"

namespace {

// The header size field has 16 bits, so at most 65535 bytes, or 65536 once rounded to cipher
// blocks, land here; the rest is margin.
constexpr u32 kHeadBuffer = 0x10000 + 64;
constexpr u32 kTolerantPiece = 512;

inline u16 Le16(const u8* p) { return u16(p[0] | p[1] << 8); }
inline u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
inline u64 RoundUp16(u64 v) { return (v + 15) & ~u64(15); }

}  // namespace

// Asks again after a short read, since only 0 from the stream ends the first loop. Unless
// tolerant, a partial read returns what came and kRarReadFailed is kept for nothing at all, so
// callers compare the result with count.
i32 File::Read(void* buffer, u32 count) {
    u8* out = static_cast<u8*>(buffer);
    u32 done = 0;
    while (done < count) {
        u32 got = m_stream->Read(out + done, count - done);
        if (got == 0) break;
        done += got;
    }
    if (done == count || !m_tolerant) return done != 0 || count == 0 ? i32(done) : kRarReadFailed;
    // Error-tolerant: go on in 512-byte pieces from where the read stopped;
    // a piece that still fails counts as read.
    u64 position = Tell() == u64(-1) ? 0 : Tell();
    while (done < count) {
        u32 piece = count - done < kTolerantPiece ? count - done : kTolerantPiece;
        u32 got = 0;
        if (m_stream->SeekChecked(i64(position), 0))
            while (got < piece) {
                u32 n = m_stream->Read(out + done + got, piece - got);
                if (n == 0) break;
                got += n;
            }
        if (got < piece) memset(out + done + got, 0, piece - got);
        done += piece;
        position += piece;
    }
    m_stream->SeekChecked(i64(position), 0);
    return i32(done);
}

bool File::Seek(u64 position) {
    if (position > u64(INT64_MAX)) return false;
    return m_stream->SeekChecked(i64(position), 0);
}

u64 File::Tell() { return m_stream->Seek(0, 1); }

CRAR_Archive::CRAR_Archive(CMyStream* stream, const char* password)
    : File(stream), m_password(password != nullptr ? password : "") {
    m_head = static_cast<u8*>(calloc(kHeadBuffer, 1));
    memset(&m_file, 0, sizeof(m_file));
}

CRAR_Archive::~CRAR_Archive() {
    delete m_headerCrypt;  // its destructor wipes the cached keys
    if (m_head != nullptr) explicit_bzero(m_head, kHeadBuffer);
    free(m_head);
}

bool CRAR_Archive::Take(void* out, u32 count) {
    // The first test keeps the unsigned subtraction from wrapping, and comparing with what is left
    // avoids a sum that could overflow.
    if (m_cursor > m_headLen || m_headLen - m_cursor < count) return false;
    memcpy(out, m_head + m_cursor, count);
    m_cursor += count;
    return true;
}

bool CRAR_Archive::Skip(u32 count) {
    if (m_cursor > m_headLen || m_headLen - m_cursor < count) return false;
    m_cursor += count;
    return true;
}

bool CRAR_Archive::Get16(u16* v) {
    u8 b[2];
    if (!Take(b, 2)) return false;
    *v = Le16(b);
    return true;
}

bool CRAR_Archive::Get32(u32* v) {
    u8 b[4];
    if (!Take(b, 4)) return false;
    *v = Le32(b);
    return true;
}

i32 CRAR_Archive::StartReading(u64 startOffset) {
    m_startOffset = startOffset;
    m_mainRead14 = false;
    m_encryptedHeaders = false;
    if (!Seek(startOffset)) return kRarReadFailed;
    u8 marker[7];
    if (Read(marker, 7) != 7) return kRarReadFailed;
    if (memcmp(marker, "Rar!\x1A\x07\x00", 7) == 0) {
        m_oldFormat = false;
    } else if (memcmp(marker, "RE~^", 4) == 0) {
        m_oldFormat = true;
        // The old layout has no separate marker: the four bytes belong to the 7-byte main header,
        // which ReadHeader14 reads again from the start.
        if (!Seek(startOffset)) return kRarReadFailed;
    } else {
        return kRarReadFailed;
    }
    if (ReadBlockHeader() <= 0 || !Seek(m_nextBlockPos)) return kRarReadFailed;
    m_mainFlags = m_oldFormat ? u16(m_headFlags & 0x3F) : m_headFlags;
    m_solid = (m_mainFlags & kRarMainSolid) != 0;
    m_encryptedHeaders = !m_oldFormat && (m_mainFlags & kRarMainEncryptedHeaders) != 0;
    if (m_encVersion > 36) return kRarReadFailed;
    return 0;
}

i32 CRAR_Archive::ReadBlockHeader() {
    if (!m_open) return 0;
    return m_oldFormat ? ReadHeader14() : ReadNewHeader();
}

i32 CRAR_Archive::ReadHeaderBytes(u32 count, bool encrypted) {
    if (m_headLen + count > kHeadBuffer - 32) return kRarReadFailed;
    if (!encrypted) {
        if (count != 0 && Read(m_head + m_headLen, count) != i32(count)) return kRarReadFailed;
        m_headLen += count;
        return 0;
    }
    // Encrypted headers are read in whole 16-byte blocks; m_cursor-free
    // bytes past m_headLen are the decrypted read-ahead of the last block.
    u32 avail = u32(RoundUp16(m_headLen));
    // Example: asking for the first 7 bytes reads and decrypts 16. For a header of 32 bytes the
    // next 25 go past those 16, so 16 more are read; a 13-byte header needs no second read.
    if (m_headLen + count > avail) {
        u32 need = u32(RoundUp16(m_headLen + count)) - avail;
        if (Read(m_head + avail, need) != i32(need)) return kRarReadFailed;
        m_headerCrypt->DecryptCbc(m_head + avail, need);
    }
    m_headLen += count;
    return 0;
}

i32 CRAR_Archive::ReadNewHeader() {
    m_blockPos = Tell();
    u64 streamSize = m_stream->GetSize();
    // The marker's 7 bytes and a 13-byte main header come to 20, so encryption can only apply to
    // blocks from there on.
    bool encrypted = m_encryptedHeaders && m_blockPos >= m_startOffset + 20;
    m_headLen = m_cursor = 0;
    if (encrypted) {
        u8 salt[kRarSaltSize];
        if (Read(salt, kRarSaltSize) != i32(kRarSaltSize)) return 0;
        if (m_password[0] == 0) {
            m_open = false;
            return -24;
        }
        if (m_headerCrypt == nullptr) m_headerCrypt = new CRAR_Crypt();
        m_headerCrypt->SetKeys(m_password, salt, m_encVersion >= 36, false);
    }
    if (ReadHeaderBytes(7, encrypted) < 0) return kRarReadFailed;
    m_headCrc = Le16(m_head);
    m_headType = m_head[2];
    m_headFlags = Le16(m_head + 3);
    m_headSize = Le16(m_head + 5);
    // A smaller size would make m_headSize - 7u wrap to a huge count.
    if (m_headSize < 7) return 0;
    bool shortRest = m_headType == kRarBlockComment || (m_headType == kRarBlockMain && (m_headFlags & 0x0002));
    if (ReadHeaderBytes(shortRest ? 6u : m_headSize - 7u, encrypted) < 0) {
        if (!encrypted) return kRarReadFailed;
        // Decrypted with a wrong password the size is noise: the header is
        // refused as its checksum would be.
        m_open = false;
        return 0;
    }
    m_nextBlockPos = m_blockPos + m_headSize;
    // An encrypted header follows its salt and is padded to 16 bytes: with m_headSize 45, the data
    // starts at m_blockPos plus the salt size plus 48.
    m_dataPos = encrypted ? m_blockPos + kRarSaltSize + RoundUp16(m_headSize) : m_nextBlockPos;
    m_cursor = 7;
    u32 crcEnd = m_headSize;
    u32 dataSize = 0;
    switch (m_headType) {
        case kRarBlockMain: {
            u16 reserved1;
            u32 reserved2;
            if (!Get16(&reserved1) || !Get32(&reserved2)) return kRarReadFailed;
            if ((m_headFlags & 0x0200) && !Get8(&m_encVersion)) return kRarReadFailed;
            break;
        }
        case kRarBlockFile:
        case kRarBlockSub: {
            i32 rc = ParseFileHeader(m_headType == kRarBlockSub);
            if (rc < 0) return rc;
            if (m_headFlags & 0x0008) crcEnd = m_cursor;
            // Packed data that would run past the stream ends with it.
            u64 packed = m_file.packedSize;
            if (m_headType == kRarBlockSub) packed = m_subPacked;
            // Example: data at 1000 with 500 packed bytes in a stream of 1200 leaves 200 and sets
            // cut; data starting past the end leaves 0. With a stream of unknown size nothing is
            // cut.
            bool cut = streamSize != u64(-1) && m_dataPos + packed > streamSize;
            if (cut) packed = streamSize > m_dataPos ? streamSize - m_dataPos : 0;
            if (m_headType == kRarBlockSub) {
                m_subPacked = packed;
            } else {
                m_file.packedSize = packed;
                m_file.cut = cut;
            }
            m_nextBlockPos += packed;
            break;
        }
        case kRarBlockComment:
            if (!Skip(6)) return kRarReadFailed;
            break;
        case 0x76:
        case 0x79:
            if (!Skip(8)) return kRarReadFailed;
            break;
        case kRarBlockOldSub: {
            u16 subType;
            u8 level;
            if (!Get32(&dataSize) || !Get16(&subType) || !Get8(&level)) return kRarReadFailed;
            bool ok = true;
            if (subType == 0x101) {
                u16 n1, n2;
                ok = Get16(&n1) && Get16(&n2) && n1 <= kRarMaxName && n2 <= kRarMaxName && Skip(n1) && Skip(n2);
            } else if (subType == 0x102) {
                ok = Skip(8);
            } else if (subType == 0x105) {
                u16 n;
                ok = Skip(10) && Get16(&n) && n <= kRarMaxName && Skip(n);
            } else if (subType == 0x100 || subType == 0x103 || subType == 0x104) {
                ok = Skip(10);
            }
            if (!ok) return kRarReadFailed;
            m_nextBlockPos += dataSize;
            break;
        }
        case kRarBlockProtect:
            if (!Get32(&dataSize) || !Skip(1 + 2 + 4 + 8)) return kRarReadFailed;
            m_nextBlockPos += dataSize;
            break;
        case kRarBlockEnd:
            if ((m_headFlags & 0x0002) && !Skip(4)) return kRarReadFailed;
            if ((m_headFlags & 0x0008) && !Skip(2)) return kRarReadFailed;
            break;
        default:
            if (m_headFlags & 0x8000) {
                if (!Get32(&dataSize)) return kRarReadFailed;
                m_nextBlockPos += dataSize;
            }
            break;
    }
    if (encrypted) {
        // Adds the padding and the salt that m_headSize leaves out, 3 bytes and the salt for a
        // size of 45, so that for a file the next block is again m_dataPos plus the packed data.
        m_nextBlockPos += RoundUp16(m_headSize) - m_headSize + kRarSaltSize;
        u32 avail = u32(RoundUp16(m_headLen));
        // m_headSize may exceed what was read when only the short rest was taken; the limit keeps
        // the checksum on bytes that were decrypted.
        if (crcEnd > avail) crcEnd = avail;
        u32 crc = ~Crc32Update(m_head + 2, crcEnd > 2 ? crcEnd - 2 : 0, 0xFFFFFFFFu);
        if (u16(crc) != m_headCrc) {
            // Wrong password (or damage): the walk ends here.
            m_open = false;
            return 0;
        }
    }
    // A block that does not lead forward, as when a huge packed size wraps the sum, could keep the
    // caller going round the same headers, so it ends the walk.
    if (m_nextBlockPos <= m_blockPos) return 0;
    return i32(m_headLen);
}

i32 CRAR_Archive::ParseFileHeader(bool subBlock) {
    RarFileHeader& f = m_file;
    u32 packLow, unpLow, attributes;
    u8 host, version, method;
    u32 fileCrc, fileTime;
    u16 nameSize;
    // The order is the layout in the archive, as each call moves m_cursor; the 25 bytes here and
    // the 7 common ones make up the fixed 32.
    if (!Get32(&packLow) || !Get32(&unpLow) || !Get8(&host) || !Get32(&fileCrc) || !Get32(&fileTime) ||
        !Get8(&version) || !Get8(&method) || !Get16(&nameSize) || !Get32(&attributes))
        return kRarReadFailed;
    u32 packHigh = 0, unpHigh = 0;
    if (m_headFlags & 0x0100) {
        if (!Get32(&packHigh) || !Get32(&unpHigh)) return kRarReadFailed;
    } else if (unpLow == 0xFFFFFFFFu) {
        unpHigh = 0x7FFFFFFF;  // size unknown
    }
    u32 nameStart = m_cursor;
    // This also proves that the whole name field lies inside the header, which the direct reads
    // from nameStart below rely on.
    if (!Skip(nameSize)) return kRarReadFailed;
    u64 packed = u64(packHigh) << 32 | packLow;
    if (subBlock) {
        // A sub-block never becomes the current item: only its extent counts.
        i32 rest = i32(m_headSize) - i32(nameSize) - ((m_headFlags & kRarFileSalt) ? 40 : 32);
        if (rest >= 1 && !Skip(u32(rest))) return kRarReadFailed;
        m_subPacked = packed;
        return 0;
    }
    memset(&f, 0, sizeof(f));
    f.flags = m_headFlags;
    f.packedSize = packed;
    f.unpackedSize = u64(unpHigh) << 32 | unpLow;
    f.hostOs = host;
    f.fileCrc = fileCrc;
    f.fileTime = fileTime;
    f.version = version;
    f.method = method;
    f.attributes = attributes;

    const u8* field = m_head + nameStart;
    u32 fieldLength = nameSize < 4095 ? nameSize : 4095;
    // With flag 0x0200, a zero inside the field separates the plain name from its encoded wide
    // form. In a field of 20 bytes with the zero at offset 8, the name has 8 bytes and the encoded
    // part is the 11 from offset 9.
    const u8* zero = static_cast<const u8*>(memchr(field, 0, fieldLength));
    u32 nameLength = zero != nullptr ? u32(zero - field) : fieldLength;
    if (nameLength > kRarMaxName) nameLength = kRarMaxName;
    memcpy(f.name, field, nameLength);
    f.name[nameLength] = 0;
    if (f.flags & 0x0200) {
        if (zero == nullptr) {
            // The whole field is UTF-8.
            Utf8ToWcs(f.wideName, f.name);
            Utf8ToLatin1(f.name, f.name);
        } else {
            u32 encodedStart = u32(zero - field) + 1;
            DecodeRarWideName(f.name, nameLength, field + encodedStart, fieldLength - encodedStart, f.wideName,
                              kRarMaxName + 1);
        }
        f.flags &= u16(~0x0200);
    }
    if (f.flags & kRarFileSalt) {
        // A header too short for its salt is not refused but loses the flag, so a flag still set
        // means that f.salt was filled.
        if (!Take(f.salt, kRarSaltSize)) f.flags &= u16(~kRarFileSalt);
    }
    // Up to four times, one per 4-bit group from the top: bit 8 says it is present, the low two
    // bits count its extra bytes, and those after the first have 4 bytes more. The values are not
    // kept, only m_cursor moves. 0xB900 skips 3 bytes for the first and 4 + 1 for the second.
    if (f.flags & 0x1000) {
        u16 timeFlags;
        if (!Get16(&timeFlags)) return kRarReadFailed;
        for (u32 i = 0; i < 4; i++) {
            u32 mode = timeFlags >> ((3 - i) * 4);
            if (!(mode & 8)) continue;
            if (i != 0 && !Skip(4)) return kRarReadFailed;
            if (!Skip(mode & 3)) return kRarReadFailed;
        }
    }
    NormalizeName();
    return 0;
}

void CRAR_Archive::NormalizeName() {
    // For versions below 20 the attribute also marks a directory. This has to run before the next
    // step, which may overwrite the attributes.
    if (m_file.version < 20 && (m_file.attributes & 0x10)) m_file.flags |= kRarFileDirectory;
    if (m_file.hostOs > 5)
        m_file.attributes = (m_file.flags & kRarFileDirectory) == kRarFileDirectory ? 0x10 : 0x20;
    for (char* p = m_file.name; *p != 0; p++)
        if (*p == '\\') *p = '/';
    for (wchar_t* p = m_file.wideName; *p != 0; p++)
        if (*p == L'\\') *p = L'/';
}

i32 CRAR_Archive::ReadHeader14() {
    m_blockPos = Tell();
    if (!m_mainRead14) {
        u8 h[7];
        if (Read(h, 7) != 7) return kRarReadFailed;
        m_headType = kRarBlockMain;
        m_headSize = Le16(h + 4);
        m_headFlags = h[6];
        m_nextBlockPos = m_blockPos + m_headSize;
        m_mainRead14 = true;
        return m_nextBlockPos > m_blockPos ? 7 : 0;
    }
    u8 h[21];
    if (Read(h, 21) != 21) return kRarReadFailed;
    RarFileHeader& f = m_file;
    memset(&f, 0, sizeof(f));
    f.packedSize = Le32(h);
    f.unpackedSize = Le32(h + 4);
    f.fileCrc = Le16(h + 8);
    m_headSize = Le16(h + 10);
    f.fileTime = Le32(h + 12);
    f.attributes = h[16];
    f.flags = u16(h[17] | 0x8000);
    f.version = h[18] == 2 ? 13 : 10;
    u32 nameSize = h[19];
    // Moves the method to the newer layout's numbering: 0 becomes 0x30, which CUnpackRar takes as
    // stored.
    f.method = u8(h[20] + 0x30);
    if (nameSize != 0 && Read(f.name, nameSize) != i32(nameSize)) return kRarReadFailed;
    f.name[nameSize] = 0;
    m_headType = kRarBlockFile;
    m_headFlags = f.flags;
    m_dataPos = m_blockPos + m_headSize;
    u64 streamSize = m_stream->GetSize();
    f.cut = streamSize != u64(-1) && m_dataPos + f.packedSize > streamSize;
    if (f.cut) f.packedSize = streamSize > m_dataPos ? streamSize - m_dataPos : 0;
    m_nextBlockPos = m_dataPos + f.packedSize;
    NormalizeName();
    return m_nextBlockPos > m_blockPos ? i32(21 + nameSize) : 0;
}

// Rebuilds the wide name as 16-bit units first, then joins surrogate pairs into out. The first
// encoded byte is a high byte shared by later units; after it each flag byte gives four 2-bit
// codes, top first, that choose how the next unit or run is stored. With a high byte of 04, flags
// 40 and a byte 10 (all hex), code 1 yields 0x0410. out gets at most capacity - 1 characters and a
// zero, so capacity must be at least 1.
void DecodeRarWideName(const char* name, u32 nameLength, const u8* encoded, u32 encodedLength, wchar_t* out,
                       u32 capacity) {
    u16 units[kRarMaxName + 1];
    u32 maxUnits = capacity - 1 < kRarMaxName ? capacity - 1 : kRarMaxName;
    u32 in = 0, count = 0;
    // Runs may go past the plain name; positions beyond it read as 0, and a unit of 0 ends the
    // name in the last loop.
    auto plain = [&](u32 i) -> u8 { return i < nameLength ? u8(name[i]) : 0; };
    if (encodedLength > 0) {
        u8 high = encoded[in++];
        u32 flags = 0, flagBits = 0;
        while (in < encodedLength && count < maxUnits) {
            if (flagBits == 0) {
                flags = encoded[in++];
                flagBits = 8;
            }
            switch (flags >> 6) {
                case 0:
                    if (in >= encodedLength) break;
                    units[count++] = encoded[in++];
                    break;
                case 1:
                    if (in >= encodedLength) break;
                    units[count++] = u16(encoded[in++] + (high << 8));
                    break;
                case 2:
                    // A single byte left cannot form a unit, so it is dropped by moving to the
                    // end, which stops the loop.
                    if (in + 1 >= encodedLength) {
                        in = encodedLength;
                        break;
                    }
                    units[count++] = u16(encoded[in] | encoded[in + 1] << 8);
                    in += 2;
                    break;
                default: {
                    if (in >= encodedLength) break;
                    u32 length = encoded[in++];
                    // A run takes the plain name at the same positions. Length byte 03 copies 5
                    // units as they are; 83 (hex) also makes 5, with the next byte added to each
                    // character modulo 256 and the shared high byte put above.
                    if (length & 0x80) {
                        if (in >= encodedLength) break;
                        u8 correction = encoded[in++];
                        for (length = (length & 0x7F) + 2; length > 0 && count < maxUnits; length--, count++)
                            units[count] = u16(((plain(count) + correction) & 0xFF) + (high << 8));
                    } else {
                        for (length += 2; length > 0 && count < maxUnits; length--, count++)
                            units[count] = plain(count);
                    }
                    break;
                }
            }
            flags = (flags << 2) & 0xFF;
            flagBits -= 2;
        }
    }
    u32 o = 0;
    for (u32 i = 0; i < count && o + 1 < capacity; i++) {
        u32 c = units[i];
        // Example: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            continue;  // a lone surrogate
        }
        if (c == 0) break;
        out[o++] = wchar_t(c);
    }
    out[o] = 0;
}
