// vigilox_l64: the gateway service and its command-line tools.

#include "service/main/CommandLine.h"

int main(int argc, char** argv) { return VigiloxMain(argc, argv); }
