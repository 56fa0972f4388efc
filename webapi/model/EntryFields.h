#pragma once
// Field access for the entries whose one configuration line packs several
// fields: their load reads the line and fills the fields by name, their
// JSON change applies members to the fields and builds the line again.

#include "core/strings/FString.h"
#include "webapi/json/JsonValueRef.h"
#include "webapi/nodes/NodeConf.h"

namespace ConfModel {
namespace detail {

// The configuration child name of owner; InternalError when the class has
// none (a schema fault, not an input error).
WebApi::NodeConf& Field(WebApi::Node& owner, const char* name);
// Stores text as it stands (no keyword or value check).
void SetField(WebApi::Node& owner, const char* name, const char* text);
// Stores text through the field's text operation (a keyword field replaces
// an unknown word by its default).
void SetFieldFromString(WebApi::Node& owner, const char* name, const char* text);
void SetFlagField(WebApi::Node& owner, const char* name, bool value);
bool FlagField(WebApi::Node& owner, const char* name);
FString_G FieldText(WebApi::Node& owner, const char* name);

// Applies the member name of object directly to its field (a missing
// member is a JSON null, refused by the field's type check) and returns the
// field's configuration text.
FString_G ApplyDirect(WebApi::Node& owner, const WebApi::JsonValueRef& object, const char* name);

// Reads the entry's own value line: the value under its key in its section.
// False when the key is absent.
bool ReadEntryLine(const WebApi::NodeConf& entry, FString& line);
// Leaves line as the pending configuration text of the change (the empty
// text clears it).
void SetPendingLine(const FString& line);

}  // namespace detail
}  // namespace ConfModel
