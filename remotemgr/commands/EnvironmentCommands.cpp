// READ GUISETUP, VERSIONFILE, INFOSTORE, ENV, CATEGORIES, COUNTRIES and
// CONTINENTS: facts of this installation for the administration clients.

#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include "core/text/Charset.h"
#include "core/winport/FileFind.h"
#include "remotemgr/commands/CommandHelpers.h"
#include "remotemgr/commands/ConfigCommands.h"
#include "service/framework/UpdateLauncher.h"
#include "service/main/Main.h"
#include "streams/store/CInfoStore.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/frame/CArchiveHandle.h"

namespace {

// The setup package of the Windows configuration program.
constexpr const char* kGuiSetupPackage = "image/vigilox_gui_setup.zip";

// The first word of the request chooses the language; a missing or empty word gives "en".
const char* LanguageOf(RemoteManager::tRequest& request) {
    return request.head != nullptr && request.head->Text()[0] != 0 ? request.head->Text() : "en";
}

// Extracts the package's first file item into temp; its name (multibyte
// text) into name.
bool ExtractSetup(const char* temp, FString& name) {
    // The caller owns the file at temp and removes it on failure too, since a failed extraction
    // can leave a partly written file there.
    CMyStreamHandle package(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (!package.OpenSequentialRead(kGuiSetupPackage)) return false;
    CArchiveHandle archive;
    if (archive.Open(&package, L"setup.zip", nullptr, nullptr) < 0 || !archive.FindFirst(nullptr)) return false;
    // A name ending in a slash is a directory in a ZIP file, also when its
    // packer set no directory attribute.
    const wchar_t* wide = archive.GetItemName();
    // The test for an empty name comes first: wcslen(wide) - 1 would otherwise wrap around and
    // index far outside the text.
    while (wide[0] != 0 && (wide[wcslen(wide) - 1] == L'/' || wide[wcslen(wide) - 1] == L'\\')) {
        if (!archive.FindNext(nullptr)) return false;
        wide = archive.GetItemName();
    }
    // This call has no target and only measures; the buffer gets one byte more for the closing
    // zero.
    const size_t length = WcsToMbs(nullptr, wide, 0);
    char* text = static_cast<char*>(malloc(length + 1));
    if (text == nullptr) return false;
    WcsToMbs(text, wide, length + 1);
    name.SetCStr(text);
    free(text);
    const int fd = CreateTempFile(temp);
    if (fd < 0) return false;
    // The descriptor number itself travels as the HANDLE value, widened through intptr_t to the
    // size of a pointer.
    CMyStreamHandle out(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), 0);
    bool ok = archive.ExtractItem(&out, nullptr, true) >= 0;
    // Close stands first in the expression so that it runs after a failed extraction as well, and
    // a failed close makes the result false.
    ok = out.Close() && ok;
    return ok;
}

}  // namespace

// Unpacks the setup into a temporary file and sends it from there under its name in the archive. A
// missing or unreadable package is answered with 530 and true; false is returned only when the
// sending fails, and then no response is set here.
bool ConfigCommands::ReadGuiSetup(RemoteManager& s, RemoteManager::tRequest&, RemoteManager::tResponse& response) {
    FString_G temp;
    MakeTempFileName(temp);
    FString_G name;
    if (!ExtractSetup(temp.CStr(), name)) {
        // ExtractSetup can fail before or after it creates the file; when there is none, this
        // unlink merely fails.
        unlink(temp.CStr());
        response.Set(530, "Setup not available");
        return true;
    }
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    const bool opened = file.OpenSequentialRead(temp.CStr());
    // The open handle keeps the data until it is sent.
    unlink(temp.CStr());
    if (!opened) {
        response.Set(530, "Setup not available");
        return true;
    }
    if (!s.SendBinary(&file, name.CStr())) return false;
    response.Set(230, "Transfer complete");
    return true;
}

bool ConfigCommands::ReadVersionFile(RemoteManager& s, RemoteManager::tRequest&, RemoteManager::tResponse& response) {
    g_main.RunUpdateProgram(kUpdateRunVersionDump);
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA("update/*.local", &entry);
    // Stays empty when the search finds nothing, which the test before opening relies on; entry is
    // read only after a successful search.
    FString_G path;
    if (find != INVALID_HANDLE_VALUE) {
        path.Format("update/%s", entry.cFileName);
        FindClose(find);
    }
    CMyStreamHandle file(CMyStream::kReadBuffer, CMyStreamHandle::kBufferSize, 0);
    if (path.IsEmpty() || !file.OpenSequentialRead(path.CStr())) {
        response.Set(530, "No Versionfile was found");
        return true;
    }
    if (!s.SendText(&file)) return false;
    response.Set(230, "Transfer complete");
    return true;
}

// Sends the part of the store that the first word names, or all lines without one. Lines are
// gathered into a local list first, so a slow client does not keep the store locked.
bool ConfigCommands::ReadInfoStore(RemoteManager& s, RemoteManager::tRequest& request,
                                   RemoteManager::tResponse& response) {
    CMyStringListT lines;
    if (!g_infoStore.Lock()) {
        response.Set(530, "Infostore not available");
        return true;
    }
    // A copy under the lock: the session sends without holding it.
    if (request.head != nullptr && request.head->Text()[0] != 0) {
        // The client's word is passed as an argument to "%s", never as the format itself, so a
        // percent sign in it stays plain text.
        lines.AppendTreeSectionF(&g_infoStore.Lines(), "%s", request.head->Text());
    } else {
        for (const CMyStringListT::Node* n = g_infoStore.Lines().head; n != nullptr; n = n->next) lines.AddTail(n->Text());
    }
    g_infoStore.Unlock();
    if (!s.SendTreeList(lines)) return false;
    response.Set(230, "Transfer complete");
    return true;
}

// Sends one "<name> <value>" line for each listed variable that is present, in the order of
// kNames.
bool ConfigCommands::ReadEnv(RemoteManager& s, RemoteManager::tRequest&, RemoteManager::tResponse& response) {
    static const char* const kNames[] = {"HOSTNAME", "VERSION", "BUILDOS", "OS", "MODULEPATH"};
    CMyStringListT values;
    FString_G line;
    for (const char* name : kNames) {
        const CMyHashTable::Entry* entry = g_infoStore.SystemVariables().Find(name);
        // An absent variable is left out without an error, so the answer can hold fewer lines than
        // there are names, or none.
        if (entry == nullptr) continue;
        // The precision limits the read to valueSize bytes, so the value needs no closing zero.
        line.Format("%s %.*s", name, entry->valueSize, static_cast<const char*>(entry->value));
        values.AddTail(line.CStr());
    }
    if (!s.SendValues(values)) return false;
    response.Set(230, "Transfer complete");
    return true;
}

// This command and the two after it differ only in the table they ask for; SendNameTable receives
// the response, and its result is passed on unchanged.
bool ConfigCommands::ReadCategories(RemoteManager& s, RemoteManager::tRequest& request,
                                    RemoteManager::tResponse& response) {
    return SendNameTable(s, LanguageOf(request), NameTableKind::kCategories, response);
}

bool ConfigCommands::ReadCountries(RemoteManager& s, RemoteManager::tRequest& request,
                                   RemoteManager::tResponse& response) {
    return SendNameTable(s, LanguageOf(request), NameTableKind::kCountries, response);
}

bool ConfigCommands::ReadContinents(RemoteManager& s, RemoteManager::tRequest& request,
                                    RemoteManager::tResponse& response) {
    return SendNameTable(s, LanguageOf(request), NameTableKind::kContinents, response);
}
