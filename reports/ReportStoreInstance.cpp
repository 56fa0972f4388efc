// The process's report and data-collector stores. Each registers itself
// with its base when it is constructed, so that the main object and the
// gateways reach it without knowing this layer.

#include "reports/DataCollectorStore.h"
#include "reports/ReportStore.h"

ReportStore g_reportStore;
DataCollectorStore g_dataCollectorStore;
