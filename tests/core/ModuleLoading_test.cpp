/*
 * Tests the Windows-style module functions on top of the system's dynamic loader, with the
 * installed zlib as the sample library. Libraries are loaded by wildcard name or path, and their
 * handles are then looked up again by file name, by full path and by an address inside them.
 * Expected values come from outside the functions under test: python3, a directory listing and
 * /proc/self/exe.
 */
#include "core/winport/ModuleLoading.h"

#include <gtest/gtest.h>

#include <climits>
#include <dirent.h>
#include <set>
#include <strings.h>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <string>
#include <unistd.h>

#include "FileTestSupport.h"
#include "core/containers/CMyStringListT.h"

namespace {

using VersionFunction = const char* (*)();

// Python runs as a process of its own and reports the version of its runtime library. The result
// is empty if it cannot be started or prints nothing, and the caller asserts against that.
std::string PythonZlibVersion() {
    FILE* pipe = popen("python3 -c 'import zlib; print(zlib.ZLIB_RUNTIME_VERSION)'", "r");
    if (pipe == nullptr)
        return "";
    char line[64] = "";
    if (fgets(line, sizeof line, pipe) == nullptr)
        line[0] = '\0';
    pclose(pipe);
    line[strcspn(line, "\n")] = '\0';
    return line;
}

std::string ModulePath(HMODULE module) {
    char path[PATH_MAX];
    u32 length = GetModuleFileNameA(module, path, sizeof path);
    // A failed call returns length 0 and so gives an empty string, whatever path contains.
    return std::string(path, length);
}

TEST(ModuleLoading, WildcardNameBindsZlib) {
    HMODULE zlib = LoadLibraryExA("libz.so*", nullptr, 0);
    ASSERT_NE(zlib, nullptr) << dlerror();
    auto version = reinterpret_cast<VersionFunction>(GetProcAddress(zlib, "zlibVersion"));
    ASSERT_NE(version, nullptr);
    std::string python = PythonZlibVersion();
    ASSERT_FALSE(python.empty()) << "python3 did not report its zlib";
    // This holds where python3 runs on the same zlib that the pattern finds.
    EXPECT_EQ(std::string(version()), python);
    EXPECT_EQ(GetProcAddress(zlib, "noSuchSymbolAnywhere"), nullptr);

    // The handle is the loader's list entry: its path names a libz file, and
    // the module is found again by its file name in capitals and by an
    // address inside it.
    std::string path = ModulePath(zlib);
    ASSERT_FALSE(path.empty());
    std::string fileName = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(fileName.rfind("libz.so", 0), 0u) << path;
    std::string upper = fileName;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(GetModuleHandleA(upper.c_str()), zlib);
    EXPECT_EQ(GetModuleHandleA(path.c_str()), zlib);
    HMODULE byAddress = nullptr;
    // With the FROM_ADDRESS flag the second argument is an address and not a name.
    // UNCHANGED_REFCOUNT leaves the load count alone, so the one FreeLibrary below balances the
    // load above.
    EXPECT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<const char*>(version), &byAddress));
    EXPECT_EQ(byAddress, zlib);
    EXPECT_TRUE(FreeLibrary(zlib));

    // "?" alone also goes to the wildcard search.
    HMODULE again = LoadLibraryA("libz.so.?");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(GetProcAddress(again, "zlibVersion"), nullptr);
    FreeLibrary(again);
}

TEST(ModuleLoading, WildcardPathSkipsEntriesTheLoaderRejects) {
    HMODULE zlib = LoadLibraryA("libz.so*");
    ASSERT_NE(zlib, nullptr);
    // The path of the real library is needed as the target of the link made below.
    std::string real = ModulePath(zlib);
    FreeLibrary(zlib);

    CTestDir dir;
    ASSERT_TRUE(dir.Ok());
    // The entries whose names sort first cannot be loaded, and the third links to the real zlib.
    // Finding zlibVersion shows that the search went on past the rejected ones. The pattern is in
    // capitals to show that case does not matter.
    ASSERT_EQ(mkdir((dir / "libvxfake.so.0").c_str(), 0755), 0); // a directory
    WriteText(dir / "libvxfake.so.1", "not an ELF file");
    ASSERT_EQ(symlink(real.c_str(), (dir / "libvxfake.so.2").c_str()), 0);
    HMODULE found = LoadLibraryExA((dir / "LIBVXFAKE.so.*").c_str(), nullptr, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_NE(GetProcAddress(found, "zlibVersion"), nullptr);
    FreeLibrary(found);

    EXPECT_EQ(LoadLibraryA((dir / "libnothing*").c_str()), nullptr);
    EXPECT_EQ(LoadLibraryA("libvx-no-such-library-*.so*"), nullptr);
    // Shell text in a name is only ever a pattern.
    EXPECT_EQ(LoadLibraryA("libz*;touch /tmp/vx-never"), nullptr);
    EXPECT_FALSE(Exists("/tmp/vx-never"));
}

TEST(ModuleLoading, ListLibraryFilesSearchesTheFirstTwoDirectories) {
    // What a listing of /lib, then /usr/lib, finds for the name.
    std::vector<std::string> want;
    for (const char* directory : {"/lib", "/usr/lib"}) {
        // readdir gives no fixed order, so a set sorts the names within a directory, while the
        // directories keep their own order. A name present in both appears twice.
        std::set<std::string> names;
        if (DIR* dir = opendir(directory)) {
            while (dirent* entry = readdir(dir))
                if (strcasecmp(entry->d_name, "x86_64-linux-gnu") == 0)
                    names.insert(entry->d_name);
            closedir(dir);
        }
        want.insert(want.end(), names.begin(), names.end());
    }
    ASSERT_FALSE(want.empty()) << "no x86_64-linux-gnu library directory here";
    CMyStringListT list;
    // An entry put in beforehand shows that the function appends to the list and does not clear
    // it.
    list.AddTail("kept");
    ListLibraryFiles("X86_64-LINUX-GN?", &list);
    std::vector<std::string> got;
    for (CMyStringListT::Node* node = list.head; node != nullptr; node = node->next)
        got.push_back(node->Text());
    want.insert(want.begin(), "kept");
    EXPECT_EQ(got, want);
}

TEST(ModuleLoading, MainProgramAndFileNames) {
    HMODULE main = GetModuleHandleA(nullptr);
    ASSERT_NE(main, nullptr);
    char exe[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free for it.
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(length, 0);
    exe[length] = '\0';
    std::string path = ModulePath(nullptr);
    EXPECT_EQ(path, ModulePath(main));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    char resolved[PATH_MAX];
    // The loader's path may lead through links, while /proc/self/exe is already resolved, so the
    // path is resolved before comparing.
    ASSERT_NE(realpath(path.c_str(), resolved), nullptr);
    EXPECT_STREQ(resolved, exe);

    // Exactly as long as the path, with no room for the zero: 0.
    std::string buffer(path.size(), 'x');
    // A buffer one byte short yields 0 and stays untouched, instead of receiving a cut path. With
    // one byte more the call returns the length without the terminator.
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), static_cast<u32>(path.size())), 0u);
    EXPECT_EQ(buffer, std::string(path.size(), 'x'));
    buffer.resize(path.size() + 1);
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer.data(), static_cast<u32>(buffer.size())), path.size());

    wchar_t wide[PATH_MAX];
    // The wide form counts characters, which equals the byte count for an ASCII path.
    EXPECT_EQ(GetModuleFileNameW(nullptr, wide, PATH_MAX), path.size());
    EXPECT_EQ(GetModuleHandleW(nullptr), main);

    // The address of a local variable belongs to no module, so it serves as an invalid handle.
    int notAModule = 0;
    EXPECT_EQ(GetModuleFileNameA(&notAModule, buffer.data(), static_cast<u32>(buffer.size())), 0u);
    EXPECT_EQ(GetModuleHandleA("libvx-not-loaded.so"), nullptr);
    // The main program's path is matched without regard to case.
    EXPECT_EQ(GetModuleHandleA(path.c_str()), main);
}

} // namespace
