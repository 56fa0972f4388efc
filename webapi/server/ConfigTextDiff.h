#pragma once
// Compares two configuration texts (one line a node, as a session holds
// them) by their settings: what another administrator's commit changed
// since a session read the text, named for the person whose commit it would
// have undone.

#include "core/containers/CMyStringListT.h"
#include "core/strings/FString.h"

namespace WebApi {

// Whether both lists hold the same lines in the same order.
bool SameLines(const CMyStringListT& a, const CMyStringListT& b);

// The settings that differ from before to after, in path order: each one
// as its section path and key ("ACCESS/URLLISTS/allow/http://x.example/")
// followed by " added", " removed" or " changed", joined by "; ", at most
// maxNamed of them and then "and <n> more". Sections count as settings of
// their own (an empty section added or removed shows). Comment lines,
// blank lines, indentation and the order of lines do not count. When the
// settings read the same but a section line differs (a closing line
// misspelt), that line is named instead and 1 returned. Returns the number
// of differing settings; 0 leaves text empty.
u32 DescribeConfigChanges(const CMyStringListT& before, const CMyStringListT& after, FString& text,
                          u32 maxNamed = 8);

}  // namespace WebApi
