// vxpkg: builds, signs, checks and lists update packages, for the update
// server's side and the tests.
//
//   vxpkg make <package> <from> <to> <type> <orgname> <entry>...
//       entries: file <name> <path> | bzfile <name> <path>
//              | patch <name> <installed> <new> | same <name> <installed>
//   vxpkg single <package> <from> <to> <type> <orgname> <path> [-z]
//   vxpkg sign <file> <private-key.pem> [signature]
//   vxpkg verify <file> <public-key.pem> [signature]
//   vxpkg list <package>
//
// Exit status 0 on success, 1 on failure, 2 on bad usage.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "streams/stream/CMyStreamHandle.h"
#include "unpack/update/UpdatePackage.h"
#include "unpack/update/UpdatePackageWriter.h"
#include "unpack/update/UpdateSignature.h"

namespace {

int Usage() {
    fprintf(stderr,
            "usage: vxpkg make <package> <from> <to> <type> <orgname> <entry>...\n"
            "         entries: file <name> <path> | bzfile <name> <path> | patch <name> <installed> <new>"
            " | same <name> <installed>\n"
            "       vxpkg single <package> <from> <to> <type> <orgname> <path> [-z]\n"
            "       vxpkg sign <file> <private-key.pem> [signature]\n"
            "       vxpkg verify <file> <public-key.pem> [signature]\n"
            "       vxpkg list <package>\n");
    return 2;
}

bool OpenInput(CMyStreamHandle* stream, const char* path) {
    if (stream->OpenSequentialRead(path))
        return true;
    fprintf(stderr, "vxpkg: cannot open %s\n", path);
    return false;
}

int Make(int argc, char** argv) {
    UpdatePackageWriter writer;
    for (int i = 7; i < argc;) {
        const char* kind = argv[i];
        int need = strcmp(kind, "patch") == 0 ? 4 : 3;
        if (i + need > argc)
            return Usage();
        CMyStreamHandle first(INVALID_HANDLE_VALUE, 0), second(INVALID_HANDLE_VALUE, 0);
        if (!OpenInput(&first, argv[i + 2]) || (need == 4 && !OpenInput(&second, argv[i + 3])))
            return 1;
        i32 rc;
        if (strcmp(kind, "file") == 0 || strcmp(kind, "bzfile") == 0)
            rc = writer.AddFile(argv[i + 1], &first, kind[0] == 'b');
        else if (strcmp(kind, "patch") == 0)
            rc = writer.AddPatch(argv[i + 1], &first, &second);
        else if (strcmp(kind, "same") == 0)
            rc = writer.AddUnchanged(argv[i + 1], &first);
        else
            return Usage();
        if (rc != kZvupOk) {
            fprintf(stderr, "vxpkg: entry %s: code %d\n", argv[i + 1], rc);
            return 1;
        }
        i += need;
    }
    i32 rc = writer.Save(argv[2], static_cast<u32>(strtoul(argv[3], nullptr, 10)),
                         static_cast<u32>(strtoul(argv[4], nullptr, 10)), argv[5], argv[6]);
    if (rc != kZvupOk)
        fprintf(stderr, "vxpkg: cannot write %s (code %d)\n", argv[2], rc);
    return rc == kZvupOk ? 0 : 1;
}

int Single(int argc, char** argv) {
    CMyStreamHandle in(INVALID_HANDLE_VALUE, 0), out(INVALID_HANDLE_VALUE, 0);
    if (!OpenInput(&in, argv[7]))
        return 1;
    if (!CMyStream::CreateFile(&out, argv[2])) {
        fprintf(stderr, "vxpkg: cannot create %s\n", argv[2]);
        return 1;
    }
    ZvupHeader head{};
    strncpy(head.orgFileName, argv[6], sizeof head.orgFileName - 1);
    strncpy(head.type, argv[5], sizeof head.type - 1);
    head.fromVersion = static_cast<u32>(strtoul(argv[3], nullptr, 10));
    head.toVersion = static_cast<u32>(strtoul(argv[4], nullptr, 10));
    head.flags = argc > 8 && strcmp(argv[8], "-z") == 0 ? kZvupBzip2Body : 0;
    bool ok = PackSingleZvup(&in, &out, &head) && out.Close();
    if (!ok)
        fprintf(stderr, "vxpkg: cannot write %s\n", argv[2]);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && strcmp(argv[1], "make") == 0)
        return Make(argc, argv);
    if (argc >= 8 && strcmp(argv[1], "single") == 0)
        return Single(argc, argv);
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "sign") == 0) {
        i32 rc = SignUpdateFile(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
        if (rc != kUpdateSigOk)
            fprintf(stderr, "vxpkg: cannot sign %s (code %d)\n", argv[2], rc);
        return rc == kUpdateSigOk ? 0 : 1;
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "verify") == 0) {
        i32 rc = VerifyUpdateSignatureFile(argv[2], argc == 5 ? argv[4] : nullptr, argv[3]);
        printf("%s: signature %s (code %d)\n", argv[2], rc == kUpdateSigOk ? "ok" : "refused", rc);
        return rc == kUpdateSigOk ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "list") == 0) {
        UpdatePackage package;
        i32 rc = package.Load(argv[2]);
        if (rc != kZvupOk) {
            fprintf(stderr, "vxpkg: %s: code %d\n", argv[2], rc);
            return 1;
        }
        package.Print(stdout);
        return 0;
    }
    return Usage();
}
