// The logging branch of the configuration model: the four log files below
// the section LOG.

#include "webapi/model/CMContainers.h"
#include "webapi/model/CMKeywords.h"
#include "webapi/model/CMValidators.h"
#include "webapi/model/CMValues.h"
#include "webapi/model/SchemaValues.h"

namespace ConfModel {

namespace {

template <class T>
WebApi::Node* BuildLog(WebApi::Node* logging, const char* name, const char* maxsize) {
    auto* log = ConfModel::AddChild<T>(logging, name);
    AddText<CMDataSizeWithUnit>(log, "maxsize", maxsize);
    AddText<CMDataSizeWithUnit>(log, "maxdirsize", "2G");
    return log;
}

void AddPath(WebApi::Node* log, const char* path) { AddText<CMPath>(log, "path", path); }

}  // namespace

CMLogging::CMLogging() {
    struct Named {
        WebApi::Node* log;
        const char* path;
    } named[] = {{BuildLog<CMLog_Global>(this, "log_global", "10M"), "log/global"},
                 {BuildLog<CMLog_Proxy>(this, "log_proxy", "10M"), "log/proxy"},
                 {BuildLog<CMLog_Mail>(this, "log_mail", "10M"), "log/mail"}};
    for (const auto& n : named) {
        AddPath(n.log, n.path);
        AddText<CMLogInterval>(n.log, "timespan", "");
    }
    // Without a maxsize the service caps the debug log at 512 MiB.
    auto* debug = BuildLog<CMLog_Debug>(this, "log_debug", "512M");
    AddValue<CMFlag>(debug, "enable", false);
    AddPath(debug, "log/debug");
    BindConfig();
}

}  // namespace ConfModel
