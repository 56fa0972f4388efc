// The command-line tools of the service program that fetch from or feed
// the running service through the remote-manager client: the support
// archive and the report store's CSV export and import. The program works
// in its installation directory, so relative file names resolve there.

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/winport/TemporaryBeside.h"
#include "remotemgr/RemoteManagerClient.h"
#include "service/log/FZvLogD.h"
#include "service/main/RemoteTools.h"
#include "streams/stream/CMyStreamHandle.h"

namespace {

bool IsArg(const char* arg, const char* name) { return strcasecmp(arg, name) == 0; }

// The path of name as the tool opened it: a relative one below the working
// directory (into *cwd).
void FullPath(const char* name, FString_G& full, char (&cwd)[PATH_MAX]) {
    if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = 0;
    if (name[0] == '/') full.AppendCString(name);
    else full.AppendFormat("%s/%s", cwd, name);
}

// format names the file; the cause (errno of now) and the working
// directory follow.
void PrintFileError(const char* format, const char* name) {
    const int error = errno;
    char cwd[PATH_MAX];
    FString_G full;
    FullPath(name, full, cwd);
    printf(format, full.CStr());
    printf("Cause: %s\r\n", strerror(error != 0 ? error : EIO));
    printf("Working directory: %s\r\n", cwd);
}

// Why the service did not deliver: nothing answered at its port, it
// refused (its answer), or the connection ended without an answer.
void PrintServiceFailure(const RemoteManagerClient& client) {
    FString_G cause;
    client.DescribeFailure(&cause);
    printf("%s\r\n", cause.CStr());
}

// A file the tool fetches into: written beside its name, so that an
// interrupted fetch (a kill, a cut connection, a refusal) never leaves part
// of it, nor an empty file, under the name the operator gave.
class FetchedFile {
public:
    explicit FetchedFile(const char* path) : m_path(path), m_file(CMyStream::kWriteBuffer, 0, CMyStreamHandle::kBufferSize) {}
    ~FetchedFile() {
        if (m_fd >= 0) {
            m_file.Close();
            AbandonTemporaryBeside(m_fd, m_temp);
        }
    }
    // Creates the temporary file, first removing those a killed run of the
    // tool left beside the same name.
    bool Create() {
        RemoveTemporariesBeside(m_path);
        m_fd = CreateTemporaryBeside(m_path, m_temp, sizeof m_temp, 0644);
        if (m_fd < 0) return false;
        m_file.Attach(reinterpret_cast<HANDLE>(static_cast<intptr_t>(m_fd)), CMyStreamHandle::kNotOwned);
        return true;
    }
    CMyStream* Stream() { return &m_file; }
    // Puts the whole file under its name: replacing a file of that name when
    // replace, else only where none is. False (nothing under the name) when
    // the file cannot be written out or named.
    bool Commit(bool replace) {
        const int fd = m_fd;
        m_fd = -1;
        if (!m_file.Close()) {
            AbandonTemporaryBeside(fd, m_temp);
            return false;
        }
        if (replace) return CommitTemporaryBeside(fd, m_temp, m_path);
        const bool written = fsync(fd) == 0;
        if (close(fd) == 0 && written && LinkTemporaryAsNew(m_temp, m_path)) return true;
        unlink(m_temp);
        return false;
    }

private:
    const char* m_path;
    CMyStreamHandle m_file;
    int m_fd = -1;
    char m_temp[PATH_MAX + 24];
};

int ImportReportStore(int argc, char** argv) {
    if (argc < 3) {
        puts("Specify filename of CSV-file to import");
        return 1;
    }
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    errno = 0;
    if (!file.OpenSequentialRead(argv[2])) {
        PrintFileError("Error: Could not open CSV-file %s\r\n", argv[2]);
        return 1;
    }
    RemoteManagerClient client;
    if (!client.ImportReportStore(&file)) {
        // The service's answer says which line failed and how many were
        // stored; a transfer it broke off (a header of no known format)
        // leaves no answer.
        puts("Error: Could not import CSV-file");
        if (client.GetResponse().status == 530) printf("%s\r\n", client.GetResponseText());
        else PrintServiceFailure(client);
        return 1;
    }
    puts("Successfully imported CSV-file.");
    return 0;
}

int ExportReportStore(int argc, char** argv) {
    if (argc < 4) {
        puts("Specify data-type and filename of CSV-file to export to");
        return 1;
    }
    FetchedFile file(argv[2]);
    if (strlen(argv[2]) >= PATH_MAX || !file.Create()) {
        PrintFileError("Error: Could not create CSV-file %s\r\n", argv[2]);
        return 1;
    }
    RemoteManagerClient client;
    // A file of that name is replaced, but only by a whole export.
    if (!client.ExportReportStore(file.Stream(), static_cast<u32>(argc - 3), argv + 3)) {
        puts("Error: Could not export to CSV-file");
        PrintServiceFailure(client);
        return 1;
    }
    if (!file.Commit(true)) {
        PrintFileError("Error: Could not write CSV-file %s\r\n", argv[2]);
        return 1;
    }
    // Where the file went: a relative name lies below the working
    // directory, which the caller may not have in mind.
    char cwd[PATH_MAX];
    FString_G full;
    FullPath(argv[2], full, cwd);
    printf("Successfully exported to CSV-file %s.\n", full.CStr());
    return 0;
}

int CreateSupportZip(int argc, char** argv) {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char name[64];
    snprintf(name, sizeof(name), "Kestrane_support_%.4d%.2d%.2d_%.2d%.2d.zip", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    // A second archive in the same minute gets a number, never the first
    // one's name.
    for (int number = 2; access(name, F_OK) == 0 && number < 100; number++)
        snprintf(name, sizeof(name), "Kestrane_support_%.4d%.2d%.2d_%.2d%.2d_%d.zip", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, number);
    FetchedFile file(name);
    if (!file.Create()) {
        // The archive goes to the working directory: the installation's.
        PrintFileError("Error: Could not create %s\r\n", name);
        return 1;
    }
    CMyStringListT words;
    for (int i = 2; i < argc; ++i) words.AddTokens(argv[i], " \t", " \t", true);
    g_zvlogGlobal.SetConsoleOutput();
    RemoteManagerClient client;
    if (!client.SupportZip(file.Stream(), words)) {
        puts("Error: Could not download Support ZIP!");
        PrintServiceFailure(client);
        // The service refuses words it does not know with 501 too.
        if (client.GetResponse().status == 501 && !client.RefusedForPrivileges())
            puts("The archive takes the words proxylog, maillog and updatelog (each adds that log), or none");
        return 1;
    }
    if (!file.Commit(false)) {
        PrintFileError("Error: Could not write %s\r\n", name);
        return 1;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) cwd[0] = 0;
    printf("Successfully created %s/%s.\n", cwd, name);
    return 0;
}

int RunRemoteTool(int argc, char** argv) {
    const char* first = argc > 1 ? argv[1] : "";
    if (IsArg(first, "-importreportstore")) return ImportReportStore(argc, argv);
    if (IsArg(first, "-exportreportstore")) return ExportReportStore(argc, argv);
    if (IsArg(first, "-createsupportzip")) return CreateSupportZip(argc, argv);
    return -1;
}

struct Registration {
    Registration() { g_runRemoteTool = &RunRemoteTool; }
} g_registration;

}  // namespace
