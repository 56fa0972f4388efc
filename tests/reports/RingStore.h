#pragma once
// A report store without a writer: tests publish into its ring and take the
// events themselves as the consumer.

#include "service/reporting/ReportStoreBase.h"

class RingStore : public ReportStoreBase {
public:
    bool StartThread() override { return false; }
    void Shutdown() override {}
};
