#pragma once
// Helpers of the access-control tests: graphs built from configuration text
// with the built-in message files of the source tree, test name tables for
// categories, countries and continents, and a driver that answers the
// evaluation's questions from a request description.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/acl/AccessControlContext.h"
#include "access/acl/PermissionNodes.h"
#include "access/build/AccessControl.h"
#include "access/build/ResponseTextSet.h"
#include "access/names/UrlFilterNameTable.h"
#include "config/ConfigSnapshot.h"
#include "net/httpproto/ConnectionInfo.h"
#include "net/httpproto/GatewayRequestInfo.h"
#include "streams/CfgTreeSupport.h"
#include "support/SourceDir.h"
#include "service/pages/FResponseFile.h"

namespace acltest {

inline std::string SourceRoot() { return VxSourceDir(); }

inline FResponseFile* LoadResponse(const char* path, bool bodyOnly, FString& error) {
    auto* file = new FResponseFile();
    if (!file->LoadFile(path, error, bodyOnly)) {
        delete file;
        return nullptr;
    }
    return file;
}

inline void ReleaseResponse(FResponseFile* file) { delete file; }

// Categories "news", "games", "shop", "adult"; the country and continent
// tables of the built-in geographic data.
inline void PublishTestTables() {
    static const char* const kCategories[] = {"news", "games", "shop", "adult"};
    g_categoryNameTable.Publish(BuildCategoryNameTable(kCategories, 4));
    g_countryNameTable.Publish(BuildCountryNameTable());
    g_continentNameTable.Publish(BuildContinentNameTable());
}

inline u32 Ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// Wraps the access text in "<ACCESS>" unless it is a whole configuration.
inline std::string Wrap(const std::string& access) { return "<ACCESS>\n" + access + "</ACCESS>\n"; }

// A snapshot whose access-control part is built from text; current after
// Install. Holds one reference until destroyed.
class Graph {
public:
    explicit Graph(const std::string& text, bool whole = false) {
        g_responseFileLoader.load = &LoadResponse;
        g_responseFileLoader.release = &ReleaseResponse;
        const std::string builtIn = SourceRoot() + "/access/messages/";
        AccessControl::SetMessageDirectories("/nonexistent/brands/", builtIn.c_str());
        snapshot = new ConfigSnapshot();
        EXPECT_TRUE(LoadCfg(snapshot, whole ? text : Wrap(text)));
        try {
            part = new AccessControl();
        } catch (FAccessControl::ConstructError& e) {
            ADD_FAILURE() << e.GetText();
            return;
        }
        snapshot->accessControl = part;
        FString_G err, warn;
        ok = part->Init(snapshot, err, &warn, &warningCount, true);
        error = err.IsEmpty() ? "" : err.CStr();
        warnings = warn.IsEmpty() ? "" : warn.CStr();
    }
    ~Graph() {
        ConfigSnapshot::SetCurrent(nullptr);
        ConfigSnapshot::ReleaseRef(snapshot);
    }
    // Makes the snapshot current (the context takes it on Begin).
    void Install() {
        snapshot->AddRef();
        ConfigSnapshot::SetCurrent(snapshot);
    }

    ConfigSnapshot* snapshot = nullptr;
    AccessControl* part = nullptr;
    bool ok = false;
    int warningCount = 0;
    std::string error;
    std::string warnings;
};

// What a request knows; the driver supplies each fact when asked.
struct Request {
    const char* client = "192.168.1.7";
    const char* user = "";
    const char* password = "";
    const char* url = "http://www.example.com/index.html";  // scheme://[user@]host[:port]/path
    std::vector<const char*> categories;                     // names; empty: "none"
    const char* country = nullptr;                           // code; null: "none"
    const char* continent = nullptr;
    const char* userAgent = "Mozilla/5.0";
    const char* fileName = "index.html";
    const char* contentType = "html";
};

// One session driven through its questions; keeps the facts alive.
class Session {
public:
    explicit Session(const Request& r) : m_request(r) {
        if (strchr(r.client, ':') != nullptr) {
            in6_addr a{};
            inet_pton(AF_INET6, r.client, &a);
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_addr = a;
            connection.clientAddress.SetFromSystem(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        } else {
            connection.clientAddress.SetIPv4(Ip(r.client), 1234);
        }
        context.connection = &connection;
        context.credentials.user.SetCStr(r.user);
        context.credentials.password.SetCStr(r.password);
        context.Reset();
    }

    // Runs the evaluation to its decision, answering every question; a
    // question it cannot answer (-1020, -1021, -1023) is returned.
    i32 Run(std::vector<i32>* asked = nullptr) {
        for (int guard = 0; guard < 20; ++guard) {
            const i32 v = context.Evaluate();
            if (asked != nullptr)
                asked->push_back(v);
            if (!Supply(v))
                return v;
        }
        return 0;
    }

    bool Supply(i32 v) {
        switch (v) {
            case kAskRequest: SetRequest(); return true;
            case kAskCategories:
                if (m_request.categories.empty())
                    context.categories.SetNone();
                for (const char* c : m_request.categories)
                    context.categories.Set(static_cast<u32>(LookupNameNoCase(context.categories.table, c)));
                return true;
            case kAskServerAddress: connection.serverAddress.SetIPv4(Ip("203.0.113.9"), 80); return true;
            case kAskCountry: {
                const i32 p = m_request.country != nullptr ? LookupNameNoCase(context.countries.table, m_request.country) : 0;
                context.countries.Set(static_cast<u32>(p < 0 ? 0 : p));
                return true;
            }
            case kAskContinent: {
                const i32 p =
                    m_request.continent != nullptr ? LookupNameNoCase(context.continents.table, m_request.continent) : 0;
                context.continents.Set(static_cast<u32>(p < 0 ? 0 : p));
                return true;
            }
            case kAskUserAgent:
                m_agent.SetCStr(m_request.userAgent);
                m_agent.CStr();
                context.userAgent = &m_agent;
                return true;
            case kAskFileName: context.SetFileName(m_request.fileName); return true;
            case kAskContentType:
                context.SetFileName(m_request.fileName);
                m_type.primary = m_request.contentType;
                context.contentTypes = &m_type;
                return true;
            default: return false;
        }
    }

    void SetRequest() {
        std::string url = m_request.url;
        const size_t scheme = url.find("://");
        const std::string proto = url.substr(0, scheme);
        url = url.substr(scheme + 3);
        const size_t slash = url.find('/');
        std::string authority = url.substr(0, slash);
        m_info.path.SetCStr(slash == std::string::npos ? "/" : url.substr(slash).c_str());
        const size_t at = authority.rfind('@');
        if (at != std::string::npos) {
            m_info.user.SetCStr(authority.substr(0, at).c_str());
            authority = authority.substr(at + 1);
        }
        const size_t colon = authority.find(':');
        m_info.port = colon == std::string::npos ? 0 : static_cast<u16>(std::stoi(authority.substr(colon + 1)));
        m_info.host.SetCStr(authority.substr(0, colon).c_str());
        m_info.protocol = proto == "ftp" ? 1 : proto == "tcptunnel" ? 2 : proto == "pop3" ? 3 : 0;
        context.request = &m_info;
    }

    // The name of the permission set in force, "" when none.
    std::string PermissionSetName() const {
        const FAccessControl::ACLobject* set = context.FindPermissionSet();
        if (set == nullptr)
            return "";
        return reinterpret_cast<const char*>(set->GetPermissionSettings()->name.Data());
    }

    ConnectionInfo connection;
    AccessControlContext context;

private:
    Request m_request;
    GatewayRequestInfo m_info;
    FString_G m_agent;
    DetectedContentType m_type;
};

}  // namespace acltest
