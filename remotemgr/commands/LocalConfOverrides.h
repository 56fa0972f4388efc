#pragma once
// The keys that a new main configuration text changes although local.conf
// sets them: local.conf is read first and its keys win over the main
// file's, so such a change does not take effect. The answer to the change
// names them instead of claiming that it is active.

class FString;

// Compares the main file text at oldMain (the configuration in force came
// from it; a file that is missing or does not load counts as empty) with
// newMain, key by key, for every key of localConf: each key whose value,
// or whether it is set at all, differs is described in out (emptied
// first), "; "-joined: "local.conf sets key 'K' in section 'A/B', and its
// value stays in force" ("(top level)" for a key outside any section).
// No value is named. False, and out empty, when there is none or
// localConf does not open.
bool DescribeLocalConfOverrides(const char* localConf, const char* oldMain, const char* newMain, FString& out);
