// The mail scanning core against ClamAV's clamd on the same corpus: 1000
// mixed mails (plain text, HTML with a text alternative, attachments of
// 2 KiB to 200 KiB; every tenth carries an EICAR attachment), each checked
// by the core the way the SMTP relay checks a spool file (envelope, parse,
// virus scan of every part, infected parts removed, warning inserted, mail
// rewritten) and by clamdscan through a clamd started here with its own
// configuration in a temporary folder, an EICAR-only database and a local
// socket. Both run one mail after the other; mails/s and ms per mail.
//
//   mailscan_bench [benchmark flags]   the two runs and their ratio
//   mailscan_bench --rss               peak resident memory of the core on a
//                                      mail of 1000 parts and a 50 MiB mail
//
// Without clamd or clamdscan only the core runs. tools/install-deps.sh does
// not install them (Debian's clamav-daemon brings freshclam, whose service
// fetches databases from the Internet): apt-get install clamav-daemon
// clamdscan, and stop clamav-freshclam, before running this bench.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "config/ConfigSnapshot.h"
#include "core/containers/HeapCString.h"
#include "core/text/Base64.h"
#include "smtp/scanner/CSmtpScannerCore.h"
#include "platform/zorvekq7/Q7SigList.h"
#include "scan/scanner/Scanner.h"
#include "smtp/settings/SmtpSettings.h"
#include "smtp/spool/SpoolHeader.h"
#include "streams/config/CCfgTree.h"
#include "streams/stream/CMyStreamBuf.h"
#include "streams/stream/CMyStreamHandle.h"
#include "unpack/vdb/VdbDatabase.h"

namespace {

const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr int kMails = 1000;

const char kBlock[] =
    "FROM-HOST-NAME:client.example.test\r\nFROM-HOST-IP:192.0.2.7\r\nSMTPSERVER:\r\n"
    "MAIL-FROM:<alice@example.test>\r\nRCPT-TO:<bob@example.test>\r\nMESSAGE-ID:bench\r\nEND-POSTVELD-HEADER:\r\n";

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string Base64Lines(const std::string& data) {
    std::vector<char> out((data.size() + 2) / 3 * 4 + 1);
    EncodeBase64(data.data(), static_cast<u32>(data.size()), out.data());
    std::string encoded(out.data()), lines;
    lines.reserve(encoded.size() + encoded.size() / 38);
    for (size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    return lines;
}

std::string Words(std::mt19937& random, size_t bytes) {
    static const char* const kWords[] = {"mail", "report", "the", "quarterly", "numbers", "meeting", "tomorrow",
                                         "please", "find", "attached", "regards", "project", "update", "schedule"};
    std::string text;
    while (text.size() < bytes) {
        text += kWords[random() % 14];
        text += (random() % 12 == 0) ? ".\r\n" : " ";
    }
    return text + "\r\n";
}

std::string Header(int i, const char* type) {
    return "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) +
           "@example.test>\r\nTo: bob@example.test\r\nSubject: message " + std::to_string(i) +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(i) +
           "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: " + type + "\r\n\r\n";
}

// Mail i of the corpus.
std::string CorpusMail(int i) {
    std::mt19937 random(static_cast<unsigned>(i) * 7919u + 1);
    const int kind = i % 10 == 0 ? 3 : i % 3;
    if (kind == 0) return Header(i, "text/plain; charset=us-ascii") + Words(random, 2000 + random() % 8000);
    if (kind == 1) {
        const std::string text = Words(random, 1500 + random() % 4000);
        return Header(i, "multipart/alternative; boundary=\"alt\"") + "--alt\r\nContent-Type: text/plain\r\n\r\n" + text +
               "--alt\r\nContent-Type: text/html\r\n\r\n<html><body><p>" + text + "</p></body></html>\r\n--alt--\r\n";
    }
    std::string mail = Header(i, "multipart/mixed; boundary=\"mix\"") + "--mix\r\nContent-Type: text/plain\r\n\r\n" +
                       Words(random, 800);
    std::string data;
    const size_t size = 2048 + random() % (200 * 1024);
    data.reserve(size);
    while (data.size() < size) data += static_cast<char>(random());
    if (kind == 3) data.replace(data.size() / 2, strlen(kEicar), kEicar);
    mail += "--mix\r\nContent-Type: application/octet-stream; name=\"file" + std::to_string(i) +
            ".bin\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"file" +
            std::to_string(i) + ".bin\"\r\n\r\n" + Base64Lines(data);
    return mail + "--mix--\r\n";
}

// The installation: the stand-in engine with an empty database (it knows
// EICAR), a snapshot whose SMTP route gives every mail the virus check,
// a started scanner.
struct Installation {
    std::string dir;
    Scanner* scanner = nullptr;

    Installation() {
        char pattern[] = "/tmp/mailscanbench-XXXXXX";
        dir = std::string(mkdtemp(pattern)) + "/";
        for (const char* sub : {"zorvekq7", "tmp", "spool", "corpus", "quarantine", "out"})
            mkdir((dir + sub).c_str(), 0700);
        if (symlink(Q7_ENGINE_FULL, (dir + "zorvekq7/libQ7_l64.so").c_str()) != 0) abort();
        VdbDatabase db;
        char error[256];
        if (!Q7BuildFromList(&db, "version 1\n", error, sizeof error) ||
            db.SaveToFile((dir + "zorvekq7/Q7Sigs.vdb").c_str(), false) != kVdbOk)
            abort();
        auto* snapshot = new ConfigSnapshot();
        const std::string config =
            "<smtp>\n<scansettings>\n<default>\n<virusfilter>\nenable yes\nemailaction deleteitem\n"
            "insertwarning yes\n</virusfilter>\n</default>\n</scansettings>\n<routes>\n000 @example.test default "
            "MX\n</routes>\n</smtp>\n";
        CMyStreamBuf text(0, CMyStreamBuf::kUnlimited, 0, 0, 0);
        text.Write(config.data(), static_cast<u32>(config.size()));
        text.Seek(0, 0);
        if (!snapshot->LoadFromStream(&text)) abort();
        snapshot->dirs.tmp.SetCStr((dir + "tmp/").c_str());
        snapshot->dirs.tmpMail.SetCStr((dir + "tmp/mail/").c_str());
        snapshot->dirs.tmpScan.SetCStr((dir + "tmp/scan/").c_str());
        snapshot->dirs.spoolOut.SetCStr((dir + "out/").c_str());
        snapshot->dirs.quarantine.SetCStr((dir + "quarantine/").c_str());
        auto* smtp = new SmtpSettings();
        FString_G loadError;
        if (!smtp->Load(snapshot, loadError)) abort();
        snapshot->smtpSettings = smtp;
        snapshot->TerminateTexts();
        ConfigSnapshot::SetCurrent(snapshot);
        scanner = new Scanner(dir.c_str());
        scanner->SetThreadCount(2);
        scanner->ApplyConfiguration();
        if (scanner->GetEngineReadyEvent().Wait(60000) != 1) abort();
        SetServiceScanner(scanner);
    }
};

Installation& Shared() {
    static Installation* installation = new Installation();
    return *installation;
}

// Runs the core over the spool file at path; true when it found a virus.
bool ScanSpoolFile(const std::string& path) {
    CMyStreamHandle file(INVALID_HANDLE_VALUE, 0);
    if (!file.OpenWithFlags(3, path.c_str())) abort();
    SpoolHeader envelope;
    CSmtpScannerCore::Params p;
    p.envelope = &envelope;
    p.input = &file;
    p.output = &file;
    CSmtpScannerCore core(p);
    char* result = g_SharedEmptyString;
    if (!core.ApplyFinalAction(&result)) abort();
    FreeHeapString(&result);
    return core.infectedParts != 0;
}

struct Corpus {
    std::vector<std::string> mails;
    std::vector<std::string> paths;  // the plain mails, for clamdscan
    std::string list;                // their file list
    size_t bytes = 0;

    Corpus() {
        Installation& in = Shared();
        std::string listText;
        for (int i = 0; i < kMails; i++) {
            mails.push_back(CorpusMail(i));
            bytes += mails.back().size();
            paths.push_back(in.dir + "corpus/" + std::to_string(i) + ".eml");
            WriteText(paths.back(), mails.back());
            listText += paths.back() + "\n";
        }
        list = in.dir + "corpus.list";
        WriteText(list, listText);
    }
};

Corpus& SharedCorpus() {
    static Corpus* corpus = new Corpus();
    return *corpus;
}

void BM_VigiloxMailCore(benchmark::State& state) {
    Installation& in = Shared();
    Corpus& corpus = SharedCorpus();
    int infected = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Fresh spool files: the core rewrites the infected ones.
        for (int i = 0; i < kMails; i++)
            WriteText(in.dir + "spool/" + std::to_string(i) + ".mess", kBlock + corpus.mails[i]);
        state.ResumeTiming();
        infected = 0;
        for (int i = 0; i < kMails; i++) infected += ScanSpoolFile(in.dir + "spool/" + std::to_string(i) + ".mess");
    }
    if (infected != kMails / 10) state.SkipWithError("the core missed an infected mail");
    state.SetItemsProcessed(state.iterations() * kMails);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
    state.counters["s/mail"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kMails, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// clamd with an EICAR-only database on a local socket in a temporary
// folder; stopped at exit.
struct Clamd {
    std::string dir;
    std::string config;
    pid_t pid = -1;
    bool ready = false;

    Clamd() {
        if (system("command -v clamd > /dev/null && command -v clamdscan > /dev/null") != 0) return;
        char pattern[] = "/tmp/mailscanbench-clamd-XXXXXX";
        dir = std::string(mkdtemp(pattern)) + "/";
        mkdir((dir + "db").c_str(), 0755);
        mkdir((dir + "tmp").c_str(), 0755);
        std::string hex;
        char b[3];
        for (const char* p = kEicar; *p != 0; p++) {
            snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
            hex += b;
        }
        WriteText(dir + "db/eicar.ndb", "Vx.Bench.EICAR:0:*:" + hex + "\n");
        config = dir + "clamd.conf";
        WriteText(config, "LocalSocket " + dir + "clamd.sock\nDatabaseDirectory " + dir + "db\nTemporaryDirectory " +
                              dir + "tmp\nPidFile " + dir + "clamd.pid\nLogFile " + dir +
                              "clamd.log\nForeground yes\nScanMail yes\nMaxThreads 2\n");
        pid = fork();
        if (pid == 0) {
            // Its start-up messages are not the benchmark's.
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execlp("clamd", "clamd", "--config-file", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once clamdscan gets an answer on the socket.
        const std::string ping = "clamdscan --config-file='" + config + "' --ping 1 > /dev/null 2>&1";
        for (int i = 0; i < 600 && !ready; i++) {
            ready = system(ping.c_str()) == 0;
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~Clamd() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A static object: its destructor stops clamd when the program exits.
Clamd& SharedClamd() {
    static Clamd clamd;
    return clamd;
}

void BM_ClamdscanMail(benchmark::State& state) {
    Clamd& clamd = SharedClamd();
    Corpus& corpus = SharedCorpus();
    if (!clamd.ready) {
        state.SkipWithError("clamd or clamdscan is not installed or did not start");
        for (auto _ : state) {
        }
        return;
    }
    const std::string command =
        "clamdscan --config-file='" + clamd.config + "' --no-summary --file-list='" + corpus.list + "' | grep -c ' FOUND$'";
    int found = 0;
    for (auto _ : state) {
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr || fscanf(out, "%d", &found) != 1) found = -1;
        if (out != nullptr) pclose(out);
    }
    if (found != kMails / 10) state.SkipWithError("clamd did not find every infected mail");
    state.SetItemsProcessed(state.iterations() * kMails);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
    state.counters["s/mail"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kMails, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_VigiloxMailCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ClamdscanMail)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// "VmRSS"/"VmHWM" of this process in KiB.
long StatusKiB(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, strlen(key), key) == 0) return std::strtol(line.c_str() + strlen(key) + 1, nullptr, 10);
    return -1;
}

// Scans the mail at mailPath (written without the envelope) in a child
// process and prints its resident memory before the scan and the peak
// during it (the peak is reset to the current size first).
void MeasureRss(const char* label, const std::string& mailPath) {
    const pid_t child = fork();
    if (child == 0) {
        Installation& in = Shared();
        const std::string path = in.dir + "spool/big.mess";
        {
            std::ifstream mail(mailPath, std::ios::binary);
            std::ofstream spool(path, std::ios::binary | std::ios::trunc);
            spool << kBlock << mail.rdbuf();
        }
        const double size = static_cast<double>(std::filesystem::file_size(mailPath)) / 1048576.0;
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = StatusKiB("VmHWM:");
        const auto start = std::chrono::steady_clock::now();
        const bool infected = ScanSpoolFile(path);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long peak = StatusKiB("VmHWM:");
        std::printf("%-24s %6.1f MiB mail: RSS %6.1f MiB before the scan, peak %6.1f MiB (+%.1f MiB); %.2f s; "
                    "virus %s\n",
                    label, size, before / 1024.0, peak / 1024.0, (peak - before) / 1024.0, seconds,
                    infected ? "found" : "none");
        std::fflush(stdout);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
}

int RunRss() {
    // 1000 parts: text parts and 4 KiB attachments, every 100th of 70 KiB
    // (scanned through a temporary file), the last one infected.
    std::mt19937 random(5);
    std::string many = Header(1, "multipart/mixed; boundary=\"m\"");
    for (int i = 0; i < 1000; i++) {
        if (i % 2 == 0) {
            many += "--m\r\nContent-Type: text/plain\r\n\r\npart " + std::to_string(i) + "\r\n";
            continue;
        }
        std::string data(i % 100 == 1 ? 70 * 1024 : 4096, '\0');
        for (char& c : data) c = static_cast<char>(random());
        if (i == 999) data.replace(100, strlen(kEicar), kEicar);
        many += "--m\r\nContent-Type: application/octet-stream; name=\"f" + std::to_string(i) +
                ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(data);
    }
    many += "--m--\r\n";
    const std::string dir = std::filesystem::temp_directory_path() / ("mailscanbench-rss-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    WriteText(dir + "/many.eml", many);
    many.clear();
    many.shrink_to_fit();
    MeasureRss("1000 parts", dir + "/many.eml");

    // 50 MiB: one attachment of 37.5 MiB (50 MiB in base64), infected at
    // its end, and a text part.
    std::string data(37 * 1024 * 1024 + 512 * 1024, '\0');
    for (size_t i = 0; i < data.size(); i += 4) {
        const u32 v = random();
        memcpy(&data[i], &v, 4);
    }
    data.replace(data.size() - 1000, strlen(kEicar), kEicar);
    std::string big = Header(2, "multipart/mixed; boundary=\"m\"") + "--m\r\nContent-Type: text/plain\r\n\r\nbig\r\n" +
                      "--m\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n" + Base64Lines(data) + "--m--\r\n";
    data.clear();
    data.shrink_to_fit();
    WriteText(dir + "/big.eml", big);
    big.clear();
    big.shrink_to_fit();
    MeasureRss("50 MiB, one attachment", dir + "/big.eml");
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--rss") == 0) return RunRss();
    return vxbench::RunWithRatios(argc, argv, {{"BM_VigiloxMailCore", "BM_ClamdscanMail"}});
}
