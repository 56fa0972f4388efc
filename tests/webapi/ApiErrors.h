#pragma once
// The JSON body of an error answer ({"msg":..., "params":[...]}) built from
// a caught WebApi::Exception, and a runner that gives either that body or
// "ok" for an operation, so that tables compare one text per case.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "webapi/result/WebApiException.h"

namespace webapi_test {

inline std::string ErrorJson(const WebApi::Exception& e) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.StartObject();
    writer.Key("msg");
    writer.String(WebApi::ResultIdentifier(e.Result()));
    writer.Key("params");
    writer.StartArray();
    for (auto* n = e.Params().head; n; n = n->next)
        writer.String(n->Text());
    writer.EndArray();
    writer.EndObject();
    return buffer.GetString();
}

template <class F>
std::string Outcome(F&& operation) {
    try {
        operation();
        return "ok";
    } catch (const WebApi::Exception& e) {
        return ErrorJson(e);
    }
}

}  // namespace webapi_test
