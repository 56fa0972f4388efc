// The process's greylisting object: a module of the service program, which
// links the whole service library; test programs make their own.
#include "smtp/greylist/Greylisting.h"

namespace {

struct Instance {
    Greylisting object;
    Instance() { g_activeGreylisting = &object; }
    ~Instance() { g_activeGreylisting = nullptr; }
};

Instance g_instance;

}  // namespace
