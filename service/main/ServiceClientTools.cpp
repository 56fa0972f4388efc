#include "service/main/ServiceClientTools.h"

#include <fcntl.h>
#include <limits.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/containers/CMyStringListT.h"
#include "core/winport/FileHandles.h"
#include "core/winport/FilePaths.h"
#include "core/winport/ThreadClock.h"
#include "service/log/FZvLogD.h"
#include "service/main/ServiceClientHooks.h"
#include "streams/stream/CMyStreamHandle.h"

ServiceClientHooks g_serviceClientHooks;

namespace {

constexpr u32 kMinSoftShutdownSeconds = 180;

void PrintPathError(const char* format, const char* path) {
    char full[PATH_MAX];
    if (GetFullPathNameA(path, sizeof full, full, nullptr) == 0) snprintf(full, sizeof full, "%s", path);
    std::printf(format, full);
    char cwd[PATH_MAX];
    std::printf("Working directory: %s\r\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
}

}  // namespace

int RunImportReportStoreTool(int argc, char** argv) {
    if (argc < 3) {
        std::printf("Specify filename of CSV-file to import\n");
        return 1;
    }
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (!file.OpenSequentialRead(argv[2])) {
        PrintPathError("Error: Could not open CSV-file %s\r\n", argv[2]);
        return 1;
    }
    if (g_serviceClientHooks.importReportStore != nullptr && g_serviceClientHooks.importReportStore(&file)) {
        std::printf("Successfully imported CSV-file.\n");
        return 0;
    }
    std::printf("Error: Could not import CSV-file\n");
    return 1;
}

int RunExportReportStoreTool(int argc, char** argv) {
    if (argc < 4) {
        std::printf("Specify data-type and filename of CSV-file to export to\n");
        return 1;
    }
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (!file.OpenWithFlags(CREATE_ALWAYS, argv[2])) {
        PrintPathError("Error: Could not create CSV-file %s\r\n", argv[2]);
        return 1;
    }
    const bool ok = g_serviceClientHooks.exportReportStore != nullptr &&
                    g_serviceClientHooks.exportReportStore(&file, static_cast<u32>(argc - 3), argv + 3);
    if (file.Close() && ok) {
        std::printf("Successfully exported to CSV-file.\n");
        return 0;
    }
    std::printf("Error: Could not export to CSV-file\n");
    return 1;
}

int RunSupportZipTool(int argc, char** argv) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char name[64];
    snprintf(name, sizeof name, "Kestrane_support_%.4d%.2d%.2d_%.2d%.2d.zip", now.wYear, now.wMonth, now.wDay,
             now.wHour, now.wMinute);
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (!file.OpenWithFlags(CREATE_ALWAYS, name)) {
        std::printf("Error: Could not create %s.\n", name);
        return 1;
    }
    CMyStringListT words;
    for (int i = 2; i < argc; ++i) words.AddTokens(argv[i], " \t", " \t", true);
    g_zvlogGlobal.SetConsoleOutput();
    bool ok = g_serviceClientHooks.supportZip != nullptr && g_serviceClientHooks.supportZip(&file, words);
    ok = file.Close() && ok;
    if (!ok) {
        std::printf("Error: Could not download Support ZIP!");
        unlink(name);
        return 1;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd - 1) == nullptr) cwd[0] = 0;
    // The installation directory with its trailing "/".
    if (cwd[0] != 0 && cwd[strlen(cwd) - 1] != '/') strcat(cwd, "/");
    std::printf("Successfully created %s%s.\n", cwd, name);
    return 0;
}

bool ReadHiddenLine(char* buffer, u32 size) {
    termios saved;
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        // Characters one by one, no echo; Ctrl-C arrives as a byte.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    u32 length = 0;
    bool ok = true;
    while (length + 1 < size) {
        char c;
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n != 1 || c == 3) {
            ok = false;
            break;
        }
        if (c == '\r' || c == '\n') break;
        buffer[length++] = c;
    }
    if (size != 0) buffer[ok ? length : 0] = 0;
    if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return ok;
}

int RunPasswordTool(int argc, char** argv) {
    const char* user = argv[2];
    char first[256];
    char second[256];
    const char* password = argc > 3 ? argv[3] : nullptr;
    if (password == nullptr) {
        std::printf("User %s, enter new password: ", user);
        std::fflush(stdout);
        bool read = ReadHiddenLine(first, sizeof first);
        if (read) {
            std::printf("\r\nUser %s, retype new password: ", user);
            std::fflush(stdout);
            read = ReadHiddenLine(second, sizeof second);
        }
        if (!read) {
            std::printf("\r\nPassword-change aborted.\r");
            return 1;
        }
        std::printf("\r");
        if (strcmp(first, second) != 0) {
            std::printf("Passwords do not match\r");
            return 1;
        }
        password = first;
    }
    std::fflush(stdout);
    g_zvlogGlobal.SetConsoleOutput();
    const bool ok = g_serviceClientHooks.setPassword != nullptr && g_serviceClientHooks.setPassword(user, password);
    // The typed password leaves no copy behind.
    explicit_bzero(first, sizeof first);
    explicit_bzero(second, sizeof second);
    return ok ? 0 : 1;
}

int RunSoftShutdownTool(int argc, char** argv) {
    u32 seconds = kMinSoftShutdownSeconds;
    if (argc > 2) seconds = static_cast<u32>(strtoul(argv[2], nullptr, 10));
    if (seconds < kMinSoftShutdownSeconds) seconds = kMinSoftShutdownSeconds;
    g_zvlogGlobal.SetConsoleOutput();
    std::printf("Initiate soft shutdown - this will take a while (timeout %u seconds)...\r\n", seconds);
    std::fflush(stdout);
    if (g_serviceClientHooks.softShutdown != nullptr && g_serviceClientHooks.softShutdown(seconds)) {
        std::printf("Shutdown FINISHED\r");
        return 0;
    }
    std::printf("Shutdown DENIED\r");
    return 1;
}
