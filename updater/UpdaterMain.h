#pragma once
// The start of the update program: process title, single instance, the
// installation directory as working directory, then the command.

// Returns the exit status of the process (the low 8 bits of the run's code).
int UpdaterMain(int argc, char** argv);

// The installation directory of a program at programPath into out (size
// bytes, with a trailing "/"): the parent of its folder when that folder is
// "bin" (any case) or, for the staged copy of the updater, "update";
// otherwise its own folder.
void InstallRootOf(const char* programPath, bool staged, char* out, unsigned size);
