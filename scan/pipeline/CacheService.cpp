// The service's download cache: built with the program's static objects
// like the scanner, it takes the service's upstream client pool and its
// temporary directory at the first configuration.

#include "scan/pipeline/Cache.h"
#include "service/main/Main.h"

namespace {

class ServiceCache : public Cache {
public:
    void Update() override {
        // The service object may be built after this one: its pool is
        // taken here, before any session runs.
        if (GetClientPool() == nullptr) SetClientPool(&g_main.GetClientPool());
        Cache::Update();
    }
};

struct Registration {
    Registration() {
        // Never destroyed: sessions use it until the process ends.
        static ServiceCache* cache = new ServiceCache();
        SetServiceCache(cache);
    }
};

Registration g_registration;

} // namespace
