// vxupdate_l64: the update program of the gateway. The service's update
// launcher runs it with "-update"; an administrator may run it by hand.

#include "updater/UpdaterMain.h"

int main(int argc, char** argv) { return UpdaterMain(argc, argv); }
