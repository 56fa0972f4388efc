/*
 * Turns an archive type code into a new reader object for the stream. Several codes can share a
 * reader: the plain and self-extracting forms of a format differ only in the start offset, which
 * is set on the finished object after the switch. ZIP is the exception that needs more, a data
 * offset at construction and a place for warnings.
 */
#include "unpack/frame/ArchiveFactory.h"

#include "unpack/frame/ArchiveTypes.h"
#include "unpack/ace/CUnpackAce.h"
#include "unpack/arc/CUnpackArc.h"
#include "unpack/arc/CUnpackQ.h"
#include "unpack/arj/CUnpackArj.h"
#include "unpack/bzip2/CUnpackBzip2.h"
#include "unpack/cab/CUnpackCAB.h"
#include "unpack/compress/CUnpackZ.h"
#include "unpack/lha/CUnpackLHA.h"
#include "unpack/nsis/CUnpackNsis.h"
#include "unpack/rar/CUnpackRar.h"
#include "unpack/sevenzip/CUnpack7z.h"
#include "unpack/sis/CUnpackSis.h"
#include "unpack/tar/CUnpackTar.h"
#include "unpack/tnef/CUnpackTnef.h"
#include "unpack/zoo/CUnpackZoo.h"
#include "unpack/zip/CUnDWC.h"
#include "unpack/zip/CUnGz.h"
#include "unpack/zip/CUnLBR.h"
#include "unpack/zip/CUnZip.h"
#include "unpack/zip/CUnZipVolumes.h"

// The type is taken as given, and the stream's content is not examined here. A caller must test
// the result for null before using it.
CUnpack* CreateUnpacker(u32 type, CMyStream* stream, u64 startOffset, u64 zipDataOffset, u32* zipWarnings) {
    CUnpack* reader = nullptr;
    switch (type) {
        case kArchiveZip:
        case kArchiveZipVolume:
        case kArchiveZipSfx: {
            // Kept in a CUnZip pointer first because the warning word is set through that class;
            // only then does it become the common reader pointer.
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
        case kArchiveCab:
        case kArchiveCabSfx: reader = new CUnpackCAB(stream); break;
        case kArchive7z:
        case kArchive7zSfx: reader = new CUnpack7z(stream); break;
        case kArchiveSis: reader = new CUnpackSis(stream); break;
        case kArchiveBzip2: reader = new CUnpackBzip2(stream); break;
        case kArchiveTar: reader = new CUnpackTar(stream); break;
        case kArchiveTnef: reader = new CUnpackTnef(stream); break;
        case kArchiveCompress: reader = new CUnpackZ(stream); break;
        case kArchiveZoo: reader = new CUnpackZoo(stream); break;
        case kArchiveArc: reader = new CUnpackArc(stream); break;
        case kArchiveSqueezed: reader = new CUnpackQ(stream); break;
        case kArchiveNsis: reader = new CUnpackNsis(stream); break;
        case kArchiveLha:
        case kArchiveLhaSfx: reader = new CUnpackLHA(stream); break;
        case kArchiveArj:
        case kArchiveArjSfx: reader = new CUnpackArj(stream); break;
        case kArchiveAce:
        case kArchiveAceSfx: reader = new CUnpackAce(stream); break;
        case kArchiveRar:
        case kArchiveRarSfx: reader = new CUnpackRar(stream); break;
        // Returns directly, since there is no object to receive the start offset below. A new type
        // code without a case ends here too.
        default: return nullptr;
    }
    // Done once for all readers, so a new case only has to create its object.
    reader->SetStartOffset(startOffset);
    return reader;
}
