/*
 * Constant-initialised to null, so a pointer set during static construction is kept.
 */
#include "service/main/RemoteTools.h"

int (*g_runRemoteTool)(int argc, char** argv) = nullptr;
