// Registers the scanner and sender items with the spool's queue servers;
// the servers take files from their queues only from then on.

#include "smtp/relay/CSmtpScannerItem.h"
#include "smtp/relay/CSmtpSenderItem.h"
#include "smtp/server/CBaseServer.h"
#include "smtp/server/QueueServers.h"

namespace {

struct RelayItemMakers {
    RelayItemMakers() {
        SetQueueItemMaker(CBaseServer::kScanner, MakeScannerItem);
        SetQueueItemMaker(CBaseServer::kSender, MakeSenderItem);
    }
};

const RelayItemMakers g_relayItemMakers;

}  // namespace
