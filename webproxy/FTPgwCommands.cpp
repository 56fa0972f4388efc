// The FTP proxy's command loop: the commands it answers itself, the
// directory changes and the relay of everything else to the server.

#include "webproxy/FTPgw.h"

#include "service/upstream/FTPclient.h"
#include "webproxy/FTPgwRelayNames.h"
#include "webproxy/FTPgwText.h"

void FTPgw::CommandLoop() {
    FString_G command, argument;
    for (;;) {
        if (m_connection->reader.GetUnread() == 0)
            m_connection->WaitForClientActivity(upstream != nullptr ? &upstream->GetSocket() : nullptr, false,
                                                nullptr);
        char* line = ReadLine();
        SplitCommand(line, command, argument);
        if (!Command(command, argument)) return;
    }
}

bool FTPgw::Command(const FString& command, FString& argument) {
    const bool noArgument = argument.Length() == 0;
    if (!command.Equals("rnto")) EndRename();
    if (command.Equals("quit") && noArgument) {
        Reply(221, "ZORVEK Kestrane FTP-Gateway closing connection.");
        return false;
    }
    // XCUP, XCWD and XPWD are the older names of CDUP, CWD and PWD: the
    // session's directory follows them as it follows the others.
    if (command.Equals("pasv") && noArgument) {
        HandlePasv();
    } else if (command.Equals("port") && !noArgument) {
        HandlePort(argument);
    } else if ((command.Equals("cdup") || command.Equals("xcup")) && noArgument) {
        ChangeDirectory(nullptr);
    } else if ((command.Equals("cwd") || command.Equals("xcwd")) && !noArgument) {
        ChangeDirectory(&argument);
    } else if ((command.Equals("pwd") || command.Equals("xpwd")) && noArgument) {
        FString_G text;
        text.Format("\"%s\" is current working directory.", workingDirectory.CStr());
        Reply(257, text.CStr());
    } else if (command.Equals("type") && argument.Length() == 1) {
        const u8 type = argument.Data()[0];
        if (type == 'I' || type == 'i')
            Reply(200, "Type I is always used for transfers.");
        else if (type == 'A' || type == 'a')
            Reply(200, "Type A ignored - will use Type I.");
        else
            Reply(501, "Only Type I and Type A is supported.");
    } else if (command.Equals("list") || command.Equals("nlst")) {
        FString_G commandTemplate;
        m_listing = true;
        m_listsTree = FTPgwListsRecursively(argument);
        FTPgwListingTemplate(command, argument, commandTemplate);
        request.headers.otherLines.AssignCStr("Pragma: no-cache\r\nCache-Control: no-cache, no-store\r\n");
        request.headers.commandText.AssignFString(commandTemplate);
        // The flag stays for the session: later downloads use the command
        // template too.
        request.headers.flags = FTPclient::kListingFlag;
        Download(false, argument);
        m_listing = false;
        m_listsTree = false;
    } else if (command.Equals("rest")) {
        Reply(500, "Transfer-resume not implemented yet.");
    } else if (command.Equals("retr") && !noArgument) {
        request.headers.commandText.AssignCStr("RETR %s");
        Download(true, argument);
    } else if (command.Equals("stor") && !noArgument) {
        Upload(argument);
    } else {
        RelayCommand(command, argument);
    }
    return true;
}

void FTPgw::ChangeDirectory(const FString* argument) {
    FTPclient* client = TakeClient();
    try {
        client->RestoreDirectory(workingDirectory);
        const u16 code = argument != nullptr ? client->Cwd(*argument) : client->Cdup();
        FString_G text;
        text.AssignFString(client->GetReplyText());
        Reply(code, text.CStr());
        workingDirectory.AssignFString(client->Pwd());
    } catch (const FX_NetworkError&) {
        GiveBack(client, true);
        throw;
    }
    GiveBack(client, false);
}

void FTPgw::RelayCommand(const FString& command, const FString& argument) {
    if (FTPgwRelayRefused(command)) {
        Reply(502, "Command not implemented.");
        return;
    }
    // Every name the server may read from the command is judged by its
    // path as the transfers are; STAT and MLST with a name show it over
    // this connection, SITE CPFR/CPTO copy it.
    FString_G readings[kMaxNameReadings];
    u32 count = 0;
    const FTPgwRelayNames names = FTPgwRelayedNames(command, argument, readings, &count);
    if (names == FTPgwRelayNames::kRefused) {
        Reply(502, "Command not implemented.");
        return;
    }
    // "STAT -R" lists every name beneath its directory.
    const bool tree = command.Equals("stat") && FTPgwListsRecursively(argument);
    for (u32 i = 0; i < count; ++i) {
        if (!FTPgwBuildPath(workingDirectory, readings[i], request.path) || !PathAllowed(&readings[i], tree)) {
            EndRename();
            Reply(550, "Access denied by the proxy's rules.");
            return;
        }
    }
    // RNTO follows its RNFR on the same server connection, in the
    // directory the RNFR was sent in.
    const bool continuesRename = m_renameClient != nullptr;
    FTPclient* client = continuesRename ? m_renameClient : TakeClient();
    m_renameClient = nullptr;
    u16 code = 0;
    try {
        // A pooled client may stand in another session's directory: a
        // relative name is this session's.
        if (!continuesRename) client->RestoreDirectory(workingDirectory);
        code = client->Relay(command, argument);
        FString_G text;
        text.AssignFString(client->GetReplyText());
        Reply(code, text.CStr());
    } catch (const FX_NetworkError&) {
        GiveBack(client, true);
        throw;
    }
    if (command.Equals("rnfr") && code == 350) {
        m_renameClient = client;
        return;
    }
    GiveBack(client, false);
}

void FTPgw::EndRename() {
    // The connection keeps the begun rename: it serves no one else.
    if (m_renameClient != nullptr) GiveBack(m_renameClient, true);
    m_renameClient = nullptr;
}
