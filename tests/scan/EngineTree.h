#pragma once
// An installation directory for the engine binding and the scanner: the
// stand-in engine (a variant chosen by path) under zorvekq7/, a signature
// database built from a list with the signature-list builder, and the
// global and proxy logs opened in the directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/FileTestSupport.h"
#include "core/winport/ModuleLoading.h"
#include "platform/zorvekq7/Q7SigList.h"
#include "service/log/FZvLogD.h"
#include "unpack/vdb/VdbDatabase.h"

namespace enginetree {

inline const char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

// A list with version serial and one pattern signature per (id, name, text).
inline std::string SignatureList(unsigned serial, const std::string& patterns) {
    return "version " + std::to_string(serial) + "\ndate 2026-03-04 05:06:07\n" + patterns;
}

inline std::string PatternLine(unsigned id, const std::string& name, const std::string& text) {
    std::string hex;
    char b[3];
    for (unsigned char c : text) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return "pattern " + std::to_string(id) + " " + name + " * " + hex + "\n";
}

// Holds one reference on every engine variant for the whole run, so that
// an unload by the binding never unmaps a library whose static objects the
// leak check would then miss.
inline bool PinEngines() {
    for (const char* path : {Q7_ENGINE_FULL, Q7_ENGINE_NOSIGQA, Q7_ENGINE_NOVERSION})
        if (LoadLibraryExA(path, nullptr, 0) == nullptr) return false;
    return true;
}

struct Tree {
    CTestDir dir;
    std::string install;

    explicit Tree(const char* engine = Q7_ENGINE_FULL) {
        static const bool pinned = PinEngines();
        EXPECT_TRUE(pinned);
        install = dir.Path() + "/";
        mkdir((install + "zorvekq7").c_str(), 0700);
        mkdir((install + "tmp").c_str(), 0700);
        EXPECT_EQ(symlink(engine, (install + "zorvekq7/libQ7_l64.so").c_str()), 0);
        g_zvlogGlobal.OpenFile((install + "global.log").c_str());
        g_zvlogProxy.OpenFile((install + "proxy.log").c_str());
    }
    ~Tree() {
        g_zvlogGlobal.OpenFile("");
        g_zvlogProxy.OpenFile("");
    }

    std::string DatabasePath() const { return install + "zorvekq7/Q7Sigs.vdb"; }

    // Builds the database into a temporary file and renames it into place,
    // as an update installs one.
    void WriteDatabase(const std::string& list) {
        VdbDatabase db;
        char error[256];
        ASSERT_TRUE(Q7BuildFromList(&db, list.c_str(), error, sizeof error)) << error;
        const std::string temporary = install + "zorvekq7/new.vdb";
        ASSERT_EQ(db.SaveToFile(temporary.c_str(), false), kVdbOk);
        ASSERT_EQ(rename(temporary.c_str(), DatabasePath().c_str()), 0);
    }

    std::string GlobalLog() const { return ReadText(install + "global.log"); }
    std::string ProxyLog() const { return ReadText(install + "proxy.log"); }
};

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace enginetree
