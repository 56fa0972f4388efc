/*
 * Gives the process its one stage table, both pointers null until bound.
 */
#include "webproxy/HttpRequestStages.h"

HttpRequestStages g_httpRequestStages;
