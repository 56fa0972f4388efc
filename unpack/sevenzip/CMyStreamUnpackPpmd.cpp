/*
 * Produces bytes by asking the PPMd model for one symbol at a time. The model pulls its input back
 * through NextByte, as this stream is its byte source.
 */
#include "unpack/sevenzip/CMyStreamUnpackPpmd.h"

namespace {

u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

}  // namespace

bool CMyStreamUnpackPpmd::PropertiesUsable(const u8* props, u32 propCount) {
    if (props == nullptr || propCount != 5) return false;
    const u32 memory = Le32(props + 1);
    // Order 2 to 64, memory from 2048 bytes up to the model's maximum.
    return props[0] >= 2 && props[0] <= 64 && memory >= (1u << 11) && memory <= CRAR_PPMModel::kMaxMemory;
}

CMyStreamUnpackPpmd::CMyStreamUnpackPpmd(CMyStream* source, u64 sourceStart, u64 outputLimit, const u8* props,
                                         u32 propCount)
    : CMyStreamUnpack(source, sourceStart, outputLimit) {
    // Refused properties leave m_order at 0, which ResetState reports as a failure without
    // starting the model.
    if (PropertiesUsable(props, propCount)) {
        m_order = props[0];
        m_memory = Le32(props + 1);
    }
    Restart();
}

bool CMyStreamUnpackPpmd::ResetState() {
    m_failed = m_order == 0 || !m_model.StartSevenZip(this, m_order, m_memory);
    return !m_failed;
}

u8 CMyStreamUnpackPpmd::NextByte() {
    // Past the end the model reads zeros, so exhausted input alone does not stop decoding.
    if (!HaveInput()) return 0;
    return m_piece[m_pieceIndex++];
}

u32 CMyStreamUnpackPpmd::Produce(u8* dst, u32 count) {
    u32 made = 0;
    while (made < count && !m_failed) {
        const i32 symbol = m_model.DecodeByte();
        // A negative symbol is no byte; m_failed keeps later calls away from the model until a
        // restart.
        if (symbol < 0) {
            m_failed = true;
            break;
        }
        dst[made++] = u8(symbol);
    }
    return made;
}
