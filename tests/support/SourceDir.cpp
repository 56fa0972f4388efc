#include "support/SourceDir.h"

const char* VxSourceDir() { return VX_SOURCE_DIR; }
