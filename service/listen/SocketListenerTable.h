#pragma once
// The seven listening services of the process, in table order.

#include "service/listen/SocketHandler.h"

extern SocketHandler::instance g_listenHTTP;
extern SocketHandler::instance g_listenFTP;
extern SocketHandler::instance g_listenPOP3;
extern SocketHandler::instance g_listenIMAP;
extern SocketHandler::instance g_listenNNTP;
extern SocketHandler::instance g_listenSMTP_T;
extern SocketHandler::instance g_listenWEBAPI;

// Checks the listening ports of every service that snapshot switches on;
// false with an error message for the first bad one.
bool CheckListenerPorts(ConfigSnapshot* snapshot, FString& messages);

// Appends the listen failures of every service (GetListenFailures): one line
// per listener that is configured but not open, with the reason. Main
// thread only.
void DescribeListenFailures(FString& out);
