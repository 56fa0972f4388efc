// Run under wine by the winhelper tests: loads VigiloxGUI.dll, finds every
// export by its decorated name and calls it. Prints one line per failed
// check and "wine check done: passed N, failed M", also into the report file
// named by the second argument (the test reads that file: wine's console
// output is not always there while a new prefix is still being set up); the
// exit code is the number of failed checks (100 when the library or an export
// is missing).

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Both handles are opaque here: the checks hand them back to the library or compare them with null
// and each other. As they share one type, the compiler won't notice a list and a position passed
// in the wrong order.
typedef void* List;
typedef void* Position;

int passed = 0;
int failed = 0;
FILE* report = nullptr;

// Flushing after each line keeps the report complete up to that point even if a later call into
// the library ends the process.
void Say(const char* line) {
    printf("%s\n", line);
    if (report != nullptr) {
        fprintf(report, "%s\n", line);
        fflush(report);
    }
}

// A failed check is counted and the run goes on, so one run can report several failures.
void Check(bool ok, const char* what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        Say((std::string("FAILED: ") + what).c_str());
    }
}

// Binary mode keeps "\r\n" as two bytes, which the log checks need for their sizes and line ends.
// A file that can't be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

HMODULE dll = nullptr;

// GetProcAddress carries no type, so Fn must match the export's real signature and __stdcall. The
// library has to be loaded first; a missing name ends the process, so main never gets a null
// pointer.
template <class Fn>
Fn Export(const char* name) {
    Fn fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
    if (fn == nullptr) {
        Say((std::string("FAILED: export ") + name + " missing").c_str());
        exit(100);
    }
    return fn;
}

}  // namespace

int main(int argc, char** argv) {
    // If the report can't be opened, the pointer stays null and Say writes to the console alone.
    if (argc > 2) report = fopen(argv[2], "w");
    dll = LoadLibraryA(argc > 1 ? argv[1] : "VigiloxGUI.dll");
    if (dll == nullptr) {
        Say(("FAILED: LoadLibrary error " + std::to_string(GetLastError())).c_str());
        return 100;
    }
    // In 32-bit __stdcall names the number after @ is the size of the arguments in bytes, so it
    // has to agree with the type beside it: three 4-byte arguments make the 12 of
    // _CfgReadParam@12.
    auto Create = Export<List(__stdcall*)()>("_CreateMyStringList@0");
    auto Delete = Export<void(__stdcall*)(List)>("_DeleteMyStringList@4");
    auto AddLine = Export<Position(__stdcall*)(const char*, List)>("_AddLineMyStringList@8");
    auto AddLines = Export<int(__stdcall*)(const char*, List)>("_AddLinesMyStringList@8");
    auto Count = Export<int(__stdcall*)(List)>("_GetCountMyStringList@4");
    auto Head = Export<Position(__stdcall*)(List)>("_GetHeadPositionMyStringList@4");
    auto Tail = Export<Position(__stdcall*)(List)>("_GetTailPositionMyStringList@4");
    auto Next = Export<const char*(__stdcall*)(Position*, List)>("_GetNextLineMyStringList@8");
    auto At = Export<const char*(__stdcall*)(Position, List)>("_GetAtLineMyStringList@8");
    auto Line = Export<const char*(__stdcall*)(int, List)>("_GetLineMyStringList@8");
    auto Read = Export<int(__stdcall*)(const char**, const char*, List)>("_CfgReadParam@12");
    auto Write = Export<INT_PTR(__stdcall*)(const char*, const char*, List)>("_CfgWriteParam@12");
    auto CreateSection = Export<int(__stdcall*)(const char*, List)>("_CfgCreateSection@8");
    auto DeleteSection = Export<int(__stdcall*)(const char*, List)>("_CfgDeleteSection@8");
    auto Rename = Export<INT_PTR(__stdcall*)(const char*, const char*, List)>("_CfgRenameSection@12");
    auto DeleteVar = Export<int(__stdcall*)(const char*, List)>("_CfgDeleteVar@8");
    auto ExportSection = Export<int(__stdcall*)(List, const char*, List)>("_CfgExportSection@12");
    auto ImportSection = Export<int(__stdcall*)(List, const char*, List)>("_CfgImportSection@12");
    auto Sections = Export<int(__stdcall*)(List, List, const char*)>("_GetSectionList@12");
    auto Vars = Export<int(__stdcall*)(List, List, const char*)>("_GetVarList@12");
    auto IsMail = Export<int(__stdcall*)(const char*)>("_isMail@4");
    auto IsDomain = Export<int(__stdcall*)(const char*)>("_isDomain@4");
    auto Log = Export<int(__stdcall*)(const char*, unsigned, const char*)>("_LogToFile@12");

    // Line lists.
    List list = Create();
    Check(list != nullptr, "CreateMyStringList");
    Check(Head(list) == nullptr && Tail(list) == nullptr, "empty list has no positions");
    Position a = AddLine("one", list);
    Position b = AddLine("two", list);
    Check(Count(list) == 2, "GetCountMyStringList");
    Check(Head(list) == a && Tail(list) == b, "head and tail positions");
    // At and, below, Next get null for the list: the position alone is expected to lead to the
    // line.
    Check(strcmp(At(b, nullptr), "two") == 0, "GetAtLineMyStringList");
    Check(strcmp(Line(1, list), "two") == 0 && Line(2, list) == nullptr, "GetLineMyStringList");
    Position p = a;
    // Next returns the line at p and then moves p on: from a to b here, from b to null in the call
    // after.
    Check(strcmp(Next(&p, nullptr), "one") == 0 && p == b, "GetNextLineMyStringList advances");
    Next(&p, nullptr);
    Check(p == nullptr, "GetNextLineMyStringList ends with null");
    Delete(list);

    // Configuration text.
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    // The process id keeps the folders of runs that overlap apart.
    std::string dir = std::string(temp) + "vxgui_wine_" + std::to_string(GetCurrentProcessId());
    list = Create();
    // One write to an empty list has to create the section too, giving three lines: opening tag,
    // tab-indented value, closing tag.
    Check(Write("8080", "proxy/port", list) != 0, "CfgWriteParam");
    Check(Count(list) == 3 && strcmp(Line(0, list), "<proxy>") == 0 && strcmp(Line(1, list), "\tport 8080") == 0 &&
              strcmp(Line(2, list), "</proxy>") == 0,
          "CfgWriteParam lines");
    const char* value = nullptr;
    // The value was written as proxy/port, so this expects names to match in either case and a
    // backslash to separate like a slash.
    Check(Read(&value, "PROXY\\PORT", list) == 1 && strcmp(value, "8080") == 0, "CfgReadParam");
    Check(Read(&value, "proxy/none", list) == 0, "CfgReadParam of a missing value");
    Check(Write("x", "proxy/", list) == 0, "CfgWriteParam of an invalid path");
    Check(CreateSection("made/deeper", list) == 1, "CfgCreateSection");
    // The order matters: the second rename has to fail because the first one left no section
    // called "made".
    Check(Rename("made", "renamed", list) != 0 && Rename("made", "again", list) == 0, "CfgRenameSection");
    List names = Create();
    // Two names are expected, proxy and renamed; the nested "deeper" must not be counted for the
    // pattern "*".
    Check(Sections(list, names, "*") == 2 && strcmp(Line(1, names), "renamed") == 0, "GetSectionList");
    List vars = Create();
    Check(Vars(list, vars, "proxy/*") == 1 && strcmp(Line(0, vars), "port") == 0, "GetVarList");
    List source = Create();
    AddLine("a 1", source);
    Check(ImportSection(source, "renamed/deeper", list) == 1, "CfgImportSection");
    Check(Read(&value, "renamed/deeper/a", list) == 1 && strcmp(value, "1") == 0, "imported value reads");
    List exported = Create();
    Check(ExportSection(exported, "renamed/deeper", list) == 1 && Count(exported) == 1, "CfgExportSection");
    // The result is ignored; the failed read that follows shows the deletion. It has to come after
    // the export check, which still needs this value.
    DeleteVar("renamed/deeper/a", list);
    Check(Read(&value, "renamed/deeper/a", list) == 0, "CfgDeleteVar");
    Check(DeleteSection("proxy", list) == 1 && DeleteSection("proxy", list) == 0, "CfgDeleteSection");
    Delete(names);
    Delete(vars);
    Delete(source);
    Delete(exported);
    Delete(list);

    // Reading a file, and the log file with its folders.
    CreateDirectoryA(dir.c_str(), nullptr);
    std::string file = dir + "\\lines.txt";
    FILE* f = fopen(file.c_str(), "wb");
    // The three lines end in CRLF, in LF and in nothing. All must be read without their line ends,
    // and the leading tab must survive.
    fputs("first\r\n\tsecond\nlast", f);
    fclose(f);
    list = Create();
    Check(AddLines(file.c_str(), list) == 3 && strcmp(Line(1, list), "\tsecond") == 0 &&
              strcmp(Line(2, list), "last") == 0,
          "AddLinesMyStringList");
    Check(AddLines((dir + "\\missing.txt").c_str(), list) == 0, "AddLinesMyStringList of a missing file");
    Delete(list);

    // These pin the library's own rules: a double dot in the mailbox name passes, while
    // "localhost" is refused as a mail host yet accepted as a domain.
    Check(IsMail("a..b@example.com") == 1 && IsMail("user@localhost") == 0, "isMail");
    Check(IsDomain("localhost") == 1 && IsDomain("example.com.") == 0, "isDomain");

    // Neither x nor y exists yet, so logging has to create both folders, and from a path with
    // forward slashes.
    std::string logSlashed = dir + "/x/y/gui.log";
    Check(Log(logSlashed.c_str(), 0xf, "hello") == 1 && Log(logSlashed.c_str(), 0, "untyped") == 1, "LogToFile");
    std::string logText = ReadAll(dir + "\\x\\y\\gui.log");
    Check(logText.size() > 2 && logText[0] == '[' && logText.find("]alert hello\r\n") != std::string::npos &&
              logText.find("]      untyped\r\n") != std::string::npos,
          "LogToFile entries");

    // A full log is trimmed to its last tenth at a line break.
    std::string big = dir + "\\big.log";
    // Each row is 100 bytes and there are 335544 + 10 of them: 33555400 bytes, just 968 above
    // 33554432, which is enough to start the trim.
    f = fopen(big.c_str(), "wb");
    std::string row(99, 'x');
    row += '\n';
    for (int i = 0; i < 33554432 / 100 + 10; ++i) fwrite(row.data(), 1, row.size(), f);
    fclose(f);
    Check(Log(big.c_str(), 0xf00, "after trim") == 1, "LogToFile on a full file");
    std::string trimmed = ReadAll(big);
    // What stays is 33564 whole rows (3356400 bytes), then the new entry: 21 bytes of bracketed
    // stamp, 5 of padded type, a space, 10 of text and CRLF. The closing bracket is the stamp's
    // last byte, hence offset 20.
    Check(trimmed.size() == 3356400 + 21 + 5 + 1 + 10 + 2 && trimmed.compare(0, 100, row) == 0 &&
              trimmed.find("]info  after trim\r\n") == 3356400 + 20,
          "LogToFile trims a full file");

    // Files go first and folders from the deepest up, because RemoveDirectoryA refuses a folder
    // that isn't empty.
    for (const std::string& name : {file, dir + "\\x\\y\\gui.log", big}) DeleteFileA(name.c_str());
    for (const std::string& name : {dir + "\\x\\y", dir + "\\x", dir}) RemoveDirectoryA(name.c_str());
    Check(GetFileAttributesA(dir.c_str()) == INVALID_FILE_ATTRIBUTES, "temporary folder removed");

    Say(("wine check done: passed " + std::to_string(passed) + ", failed " + std::to_string(failed)).c_str());
    if (report != nullptr) fclose(report);
    return failed;
}
