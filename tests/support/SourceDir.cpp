/*
 * Hands out two paths fixed at compile time by macros.
 */
#include "support/SourceDir.h"

const char* VxSourceDir() { return VX_SOURCE_DIR; }

const char* VxPython() { return VX_PYTHON; }
