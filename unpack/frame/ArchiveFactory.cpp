#include "unpack/frame/ArchiveFactory.h"

#include "unpack/frame/ArchiveTypes.h"
#include "unpack/rar/CUnpackRar.h"
#include "unpack/zip/CUnDWC.h"
#include "unpack/zip/CUnGz.h"
#include "unpack/zip/CUnLBR.h"
#include "unpack/zip/CUnZip.h"
#include "unpack/zip/CUnZipVolumes.h"

CUnpack* CreateUnpacker(u32 type, CMyStream* stream, u64 startOffset, u64 zipDataOffset, u32* zipWarnings) {
    CUnpack* reader = nullptr;
    switch (type) {
        case kArchiveZip:
        case kArchiveZipVolume:
        case kArchiveZipSfx: {
            CUnZip* zip = new CUnZip(stream, zipDataOffset);
            zip->SetWarningWord(zipWarnings);
            reader = zip;
            break;
        }
        case kArchiveEllTechVolume: reader = new CUnETMV(stream); break;
        case kArchiveInnerMediaVolume: reader = new CUnIMMV(stream); break;
        case kArchiveGzip: reader = new CUnGz(stream); break;
        case kArchiveLbr: reader = new CUnLBR(stream); break;
        case kArchiveDwc: reader = new CUnDWC(stream); break;
        case kArchiveRar:
        case kArchiveRarSfx: reader = new CUnpackRar(stream); break;
        default: return nullptr;
    }
    reader->SetStartOffset(startOffset);
    return reader;
}
