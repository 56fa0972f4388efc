// The service's one WCCP module. It registers itself with the module list
// when constructed; the configuration manager's loads reach it as updates.

#include "wccp/CWCCP.h"

CWCCP g_wccp;
