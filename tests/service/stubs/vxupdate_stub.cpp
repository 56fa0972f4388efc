// Stand-in for the update program in the service tests. Each run appends
// its arguments as one line to "runs.log" beside the program and ends with
// the exit code on the line of "codes" that matches its run number (the
// last line again once the list is used up). A code of "wait" sleeps until
// the process is signalled.

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string dir = argv[0];
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    size_t run = 0;
    {
        std::ifstream runs(dir + "/runs.log");
        std::string line;
        while (std::getline(runs, line)) run++;
    }
    {
        std::ofstream runs(dir + "/runs.log", std::ios::app);
        for (int i = 1; i < argc; i++) runs << (i > 1 ? " " : "") << argv[i];
        runs << "\n";
    }
    std::vector<std::string> codes;
    std::ifstream list(dir + "/codes");
    for (std::string line; std::getline(list, line);) codes.push_back(line);
    if (codes.empty()) return 0;
    const std::string& code = codes[run < codes.size() ? run : codes.size() - 1];
    if (code == "wait") {
        for (;;) pause();
    }
    return std::stoi(code);
}
