#pragma once
// Service names ("-sname"): they become part of command lines, process
// titles, the init script's name and its text, so only a safe alphabet is
// taken.

// True for a non-empty name of letters, digits, "_", "." and "-" only.
bool IsValidServiceName(const char* name);
