/*
 * Answers questions about the service by asking the remote manager client of the current session
 * and building the reply in the document being rendered. CMLogin reports the session's own login,
 * while the other nodes fetch a tree and convert it to JSON. Their failed requests end in
 * ServerCommandFailed through CommandFailed. All of it needs a request being served, since both
 * the session and the allocator belong to one.
 */
#include "webapi/info/ServerInfo.h"

#include <string.h>

#include "webapi/info/SessionAccess.h"
#include "webapi/json/JsonResponse.h"
#include "webapi/result/WebApiException.h"

namespace ConfModel {

namespace {

// Null becomes an empty string. Passing the allocator makes RapidJSON copy the characters, so the
// value does not depend on how long the source text lives.
WebApi::JsonValue Text(const char* text, WebApi::JsonAllocator& allocator) {
    if (text == nullptr) text = "";
    return WebApi::JsonValue(text, static_cast<rapidjson::SizeType>(strlen(text)), allocator);
}

// The length comes from the FString, so no terminator is searched for; a string without data
// becomes "".
WebApi::JsonValue Text(const FString& text, WebApi::JsonAllocator& allocator) {
    if (text.Data() == nullptr) return WebApi::JsonValue("", 0, allocator);
    return WebApi::JsonValue(reinterpret_cast<const char*>(text.Data()), text.Length(), allocator);
}

[[noreturn]] void CommandFailed() { throw WebApi::Exception(WebApi::Result::ServerCommandFailed, ""); }

// The information-store section key converted into out.
void ReadInfostore(WebApi::JsonValue& out, const char* key) {
    CMyStringListT tree;
    if (!detail::RequestSession().Client().ReadInfostore(tree, key)) CommandFailed();
    detail::ConfigTree2Json::Convert(out, tree, "");
}

}  // namespace

void CMLogin::WriteJson(WebApi::JsonValue& out) {
    WebApi::Session& session = detail::RequestSession();
    // A session waiting for the write lock asks again: the holder may have
    // left (the lock is then this session's) or changed.
    FString_G reason;
    session.TakeWriteLock(reason);
    // Read after the attempt to take the lock, so that the rights and the holder reported below
    // reflect its outcome.
    const RemoteManagerClient::WebApiLoginResult& login = session.Login();
    WebApi::JsonAllocator& allocator = WebApi::CurrentJsonAllocator();
    out.SetObject();
    out.AddMember("rights", Text(login.access, allocator), allocator);
    out.AddMember("username", Text(session.Client().GetRememberedUser(), allocator), allocator);
    if (login.access.Equals("write_locked")) {
        WebApi::JsonValue holder(rapidjson::kObjectType);
        holder.AddMember("user", Text(login.holderUser, allocator), allocator);
        holder.AddMember("host", Text(login.holderAddress, allocator), allocator);
        // Seconds since 1970; left out when the service did not say.
        if (login.holderSince > 0) holder.AddMember("since", static_cast<int64_t>(login.holderSince), allocator);
        // AddMember moves holder into out and leaves it null, so nothing may be added to it after
        // this.
        out.AddMember("write_locked", holder, allocator);
    }
}

void CMServer::WriteJson(WebApi::JsonValue& out) {
    WebApi::JsonAllocator& allocator = WebApi::CurrentJsonAllocator();
    out.SetObject();
    for (const char* key : {"global", "modules", "update"}) {
        // A new value for each key, because AddMember takes its content over. A failing request
        // throws, and the keys after it are not asked for.
        WebApi::JsonValue section;
        ReadInfostore(section, key);
        // StringRef stores only the pointer, which is enough for a key that is a string literal.
        out.AddMember(rapidjson::StringRef(key), section, allocator);
    }
}

void CMMalware::WriteJson(WebApi::JsonValue& out) { ReadInfostore(out, "virusfound"); }

void CMStats::WriteJson(WebApi::JsonValue& out) {
    CMyStringListT tree;
    if (!detail::RequestSession().Client().Stats(tree)) CommandFailed();
    detail::ConfigTree2Json::Convert(out, tree, "");
}

}  // namespace ConfModel
