#pragma once
// The command-line tools that talk to the running service through the
// remote-manager client, a layer above this one: it sets the pointer once
// while the program's static objects are built. Null: no such tools.

// Runs the tool that argv[1] names; its exit status, or -1 when argv[1]
// names none of them.
extern int (*g_runRemoteTool)(int argc, char** argv);
