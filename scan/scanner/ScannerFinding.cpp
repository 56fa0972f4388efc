// What the scanner does with a detection: the scan and global log lines,
// the proxy log's block line, the "virusfound" alert and the info-store
// record.

#include <cstdio>
#include <cstring>

#include "config/ConfigSnapshot.h"
#include "core/text/MailDate.h"
#include "core/winport/ThreadClock.h"
#include "scan/scanner/Scanner.h"
#include "scan/scanner/UpdateHostCheck.h"
#include "service/alerts/CAlert.h"
#include "service/log/FZvLogD.h"
#include "service/stats/ConnectionStats.h"
#include "streams/store/CInfoStore.h"

namespace {

// "address:port" of a socket address; "" for an empty one.
void AddressText(const FSockAddr* address, FString_G* out) {
    // Cleared before the test, so a string used for a second address, as RecordFinding does with
    // one variable, keeps nothing of the first.
    out->Empty();
    if (address == nullptr || address->IsEmpty()) return;
    FString_G host = address->ToString();
    out->AppendFormat("%s:%d", host.CStr(), static_cast<int>(address->GetPort()));
}

// The host name alerts show: the configuration's, else the system's.
void HostName(FString_G* out) {
    // The name is read out of the snapshot before the reference is given back. ReleaseRef is also
    // reached with a null snapshot.
    ConfigSnapshot* snapshot = ConfigSnapshot::AcquireCurrent();
    out->SetCStr(snapshot != nullptr ? SnapshotText(snapshot->hostName) : "");
    ConfigSnapshot::ReleaseRef(snapshot);
}

} // namespace

// Signature 1 leaves before the counter and before every log line, alert and record. Any other
// detection is counted, logged, turned into a block line and an alert that are built side by side,
// and then handed to RecordFinding.
void Scanner::ReportFinding(ScanResult* result, ScanJob* job) {
    if (result->signatureId == 1) {
        // Known false alarms on the vendor's update downloads; a signature-1
        // detection is never reported either way.
        if (IsVendorUpdateDownload(job->resourceName.CStr())) {
            // The result carries the outcome twice, as a flag bit and as a verdict, so both change
            // together. The other flag bits stay as they are.
            result->flags &= ~kScanResultInfected;
            result->verdict = ScanVerdict::Clean;
        }
        return;
    }
    // Relaxed order is enough for a plain count: no other data is published through it.
    __atomic_add_fetch(&ConnectionStats::Counters().viruses, 1, __ATOMIC_RELAXED);

    const bool inner = result->innerPath.Length() != 0;
    FString_G fileText;
    // A length of 0 with a data pointer means that data is the path of a file, not its content. A
    // length of 2 or more is a scan of memory. For a path /tmp/a.zip and an inner path b.exe the
    // text becomes "/tmp/a.zip==>b.exe".
    if (job->length == 0 && job->data != nullptr)
        fileText.SetCStr(static_cast<const char*>(job->data));
    else if (job->length >= 2)
        fileText.SetCStr("<memory>");
    if (inner) fileText.AppendFormat("==>%s", result->innerPath.CStr());
    FString_G resourceText;
    // Built in a string of its own because the inner path is appended, and the job's resource name
    // has to stay unchanged.
    resourceText.AssignFString(job->resourceName);
    if (inner) resourceText.AppendFormat("==>%s", result->innerPath.CStr());

    m_log.Log("virus %s (sigid %u) found", result->name.CStr(), result->signatureId);
    g_zvlogGlobal.Print(LOGT_WARN, "Scanner: Found virus '%s', sigid %u in file %s", result->name.CStr(),
                        result->signatureId, fileText.CStr());

    FString_G host;
    HostName(&host);
    FString_G blockLine;
    // The closing blank separates the resource from the client or destination appended below.
    blockLine.AppendFormat("Infection blocked: \"%s\" (sigid %u) \"%s\" ", result->name.CStr(), result->signatureId,
                           resourceText.CStr());
    CAlert alert("virusfound");
    alert.Line("ZORVEK Kestrane on %s virus detected", host.CStr());
    alert.Line("virus-name: %s", result->name.CStr());
    alert.Line("sig-id: %u", result->signatureId);
    alert.Line("resource: %s", resourceText.CStr());
    alert.Line("used scanmodul: ZvQ7");
    FString_G client;
    if (job->requestContext != nullptr) {
        const FSockAddr* address = job->requestContext->GetScanClientAddress();
        AddressText(address, &client);
        alert.Line("user: %s", client.CStr());
        FString_G clientHost;
        if (address != nullptr && !address->IsEmpty()) clientHost = address->ToString();
        blockLine.AppendFormat("%s ", clientHost.CStr());
    }
    FString_G destination;
    AddressText(&job->destination, &destination);
    // An empty destination is written as ":0", so neither the alert nor the block line lacks the
    // value.
    if (destination.Length() == 0) destination.SetCStr(":0");
    alert.Line("destination: %s", destination.CStr());
    blockLine.Append(destination.Data(), destination.Length());
    if (job->extraText.Length() != 0) {
        // Through Line, so that its control bytes are escaped like every
        // other value of the alert.
        alert.Line("%s", job->extraText.CStr());
        blockLine.Append(job->extraText.Data(), job->extraText.Length());
    }
    // Passed as an argument, not as the format, since a resource name may contain percent signs.
    g_zvlogProxy.Print(LOGT_WARN, "%s", blockLine.CStr());
    alert.Line("Download has been denied");
    // Identifier 0 bypasses the repeat suppression in CAlert::Send, so each detection raises its
    // own alert.
    alert.Send(0);

    RecordFinding(job, resourceText.CStr());
}

// Writes one node per detection, named after the local time. The store lock is held from the
// search for a free number until the node is closed, otherwise two threads could choose the same
// number.
void Scanner::RecordFinding(ScanJob* job, const char* resourceText) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char date[64];
    FormatRfc822Date(date, &now, TRUE);
    char node[64];
    g_infoStore.Lock();
    // Findings within one second get the next free number, so none replaces
    // an earlier record of the same second.
    char probe[CInfoStore::kValueSize];
    for (u32 sequence = 0; sequence < 10000; sequence++) {
        // A detection on 5 March 2024 at 14:07:09 gives "virusfound/20240305_140709_0000", and a
        // second one in that second ends in "_0001".
        snprintf(node, sizeof node, "virusfound/%.4u%.2u%.2u_%.2u%.2u%.2u_%.4u", now.wYear, now.wMonth, now.wDay,
                 now.wHour, now.wMinute, now.wSecond, sequence);
        // Each record gets a date, so a node without one counts as free. Leaving the date out of a
        // record would make its number look unused.
        if (!g_infoStore.GetValueF(probe, "%s/date", node)) break;
    }
    if (g_infoStore.OpenNodeF(2, "%s", node)) {
        g_infoStore.SetValueF(date, "date");
        g_infoStore.SetValueF(job->result.name.CStr(), "virusname");
        char id[32];
        // The second part is the constant 0: signature 1234 is stored as "1234-0".
        snprintf(id, sizeof id, "%u-%u", job->result.signatureId, 0u);
        g_infoStore.SetValueF(id, "virusid");
        g_infoStore.SetValueF(resourceText, "filename");
        FString_G address;
        // Jobs without a request context get no "server" and no "source" value.
        if (job->requestContext != nullptr) {
            g_infoStore.SetValueF(job->requestContext->GetScanSessionName(), "server");
            AddressText(job->requestContext->GetScanClientAddress(), &address);
            g_infoStore.SetValueF(address.CStr(), "source");
        }
        AddressText(&job->destination, &address);
        if (address.Length() == 0) address.SetCStr(":0");
        g_infoStore.SetValueF(address.CStr(), "destination");
        g_infoStore.CloseNode();
    }
    g_infoStore.Unlock();
    // Called after Unlock, so this method does not hold the store lock while the store is saved.
    g_infoStore.SaveIfChanged();
}
