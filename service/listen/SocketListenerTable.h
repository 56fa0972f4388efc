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
