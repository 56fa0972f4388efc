#pragma once
// The stream that receives one decoded part body during an antispam scan:
// kept in memory (a first block that starts small and grows with the body,
// then 32 KiB blocks, at most 1 MiB kept), with the running CRC-32 of
// everything written, the file type of the first data and, for PNG, JPEG
// and GIF images, the picture's width and height.
//
// Part bodies come from mails: untrusted input. The mail parser writes a
// decoded body in pieces as small as a line: the picture size is read from
// the first kHeadBytes bytes once more than that many have arrived, however
// the writes were cut, from the stream's own first block (no copy of the
// head: a mail may have tens of thousands of tiny parts).

#include "streams/stream/CMyStreamBuf.h"

class CMyStreamSpamCheck : public CMyStreamBuf {
public:
    static constexpr u64 kKeepLimit = 1048576;
    static constexpr u32 kHeadBytes = 512;

    // status (may be null) receives 1002 and 1001 around the typing.
    explicit CMyStreamSpamCheck(i32* status);

    // Counts every byte in the CRC; stores while at most kKeepLimit bytes
    // are held. Always reports the whole count as written.
    u32 RawWrite(const void* src, u32 count) override;

    u32 Crc() const { return m_crc; }
    i32 FileType() const { return m_fileType; }
    u32 Width() const { return m_width; }
    u32 Height() const { return m_height; }
    u64 Written() const { return m_written; }

private:
    void ReadImageSize(const u8* data, u32 count);

    i32* m_status;
    u32 m_crc = 0xFFFFFFFFu;
    i32 m_fileType = 0;
    u32 m_width = 0;
    u32 m_height = 0;
    u64 m_written = 0;
};
