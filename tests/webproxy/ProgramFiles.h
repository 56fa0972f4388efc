#pragma once
// What the service-program tests read back after a run: a file found
// anywhere below the installation tree, and one value of the report store
// through the sqlite3 tool.

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace webproxytest {

// The content of the first file named name below root; empty when none.
inline std::string FindAndRead(const std::filesystem::path& root, const std::string& name) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.path().filename() != name) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    return "";
}

// The output of query (without double quotes) on the database db.
inline std::string Sql(const std::filesystem::path& db, const std::string& query) {
    FILE* p = popen(("sqlite3 -batch '" + db.string() + "' \"" + query + "\"").c_str(), "r");
    if (p == nullptr) return "";
    char out[256] = {};
    const size_t n = fread(out, 1, sizeof out - 1, p);
    pclose(p);
    return std::string(out, n);
}

}  // namespace webproxytest
