// Sound modes (3 to 6) of the ACE 2.0 blocked coder.
#include "unpack/ace/AceDecode.h"

void AceInitTables(AceState* s) {
    // Bit lengths of 0 to 2303: the count of bits a value needs.
    for (u32 v = 0; v < sizeof(s->bitLength); v++) {
        u32 n = 0;
        while ((v >> n) != 0) n++;
        s->bitLength[v] = u8(n);
    }
}

void AceStartSound(AceState* s, u32 index) { s->soundIndex = index; }

u32 AceDecodeSound(AceState*, u8*, u32) { return 0; }

void AceStartPicture(AceState*) {}

u32 AceDecodePicture(AceState*, u8*, u32) { return 0; }
