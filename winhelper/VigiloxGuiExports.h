#pragma once
// The exports of VigiloxGUI, the helper library of the Windows configuration
// program: line lists holding a configuration file, the configuration-text
// operations of the common line tree on such a list, and two syntax checks.
// On Windows they use the 32-bit API calling rules (__stdcall) and are
// exported under their decorated names (VigiloxGUI.def); the native build
// compiles the same functions for the tests.
//
// Not synchronised: a caller uses one list from one thread at a time. List
// and position arguments must be valid (made by this library).

#include <cstdint>

#if defined(_WIN32)
#define VXGUI_CALL __stdcall
#define VXGUI_EXPORT extern "C"
#else
#define VXGUI_CALL
#define VXGUI_EXPORT extern "C"
#endif

// A list handle and a position (a line node) are opaque to the caller.
typedef void* VxGuiList;
typedef void* VxGuiPosition;

// New empty list, or null when out of memory.
VXGUI_EXPORT VxGuiList VXGUI_CALL CreateMyStringList();
// Frees all lines and the list; null is ignored.
VXGUI_EXPORT void VXGUI_CALL DeleteMyStringList(VxGuiList list);
// Appends a copy of line; the new last position (null when out of memory).
VXGUI_EXPORT VxGuiPosition VXGUI_CALL AddLineMyStringList(const char* line, VxGuiList list);
// Appends the lines of the file; their number (0 when it cannot be opened).
VXGUI_EXPORT int VXGUI_CALL AddLinesMyStringList(const char* path, VxGuiList list);
VXGUI_EXPORT int VXGUI_CALL GetCountMyStringList(VxGuiList list);
VXGUI_EXPORT VxGuiPosition VXGUI_CALL GetHeadPositionMyStringList(VxGuiList list);
VXGUI_EXPORT VxGuiPosition VXGUI_CALL GetTailPositionMyStringList(VxGuiList list);
// The text at *position; *position moves to the next line (null after the
// last). The position must not be null.
VXGUI_EXPORT const char* VXGUI_CALL GetNextLineMyStringList(VxGuiPosition* position, VxGuiList unused);
VXGUI_EXPORT const char* VXGUI_CALL GetAtLineMyStringList(VxGuiPosition position, VxGuiList unused);
// Text of line index (from 0); null when index is not below the count.
VXGUI_EXPORT const char* VXGUI_CALL GetLineMyStringList(int index, VxGuiList list);

// 1 and *value pointing at the list's value buffer (overwritten by the next
// call); 0 when the value does not exist.
VXGUI_EXPORT int VXGUI_CALL CfgReadParam(const char** value, const char* path, VxGuiList list);
// Non-zero (the written line) on success, 0 on an invalid path. A null value
// is written as an empty text.
VXGUI_EXPORT intptr_t VXGUI_CALL CfgWriteParam(const char* value, const char* path, VxGuiList list);
VXGUI_EXPORT int VXGUI_CALL CfgCreateSection(const char* path, VxGuiList list);
VXGUI_EXPORT int VXGUI_CALL CfgDeleteSection(const char* path, VxGuiList list);
VXGUI_EXPORT intptr_t VXGUI_CALL CfgRenameSection(const char* path, const char* newName, VxGuiList list);
// Removes the first value line matching the last part; 1 when one was
// removed, 0 otherwise (callers must not rely on it).
VXGUI_EXPORT int VXGUI_CALL CfgDeleteVar(const char* path, VxGuiList list);
VXGUI_EXPORT int VXGUI_CALL CfgExportSection(VxGuiList target, const char* path, VxGuiList source);
VXGUI_EXPORT int VXGUI_CALL CfgImportSection(VxGuiList source, const char* path, VxGuiList target);
VXGUI_EXPORT int VXGUI_CALL GetSectionList(VxGuiList list, VxGuiList result, const char* path);
VXGUI_EXPORT int VXGUI_CALL GetVarList(VxGuiList list, VxGuiList result, const char* path);

VXGUI_EXPORT int VXGUI_CALL isMail(const char* text);
VXGUI_EXPORT int VXGUI_CALL isDomain(const char* text);
