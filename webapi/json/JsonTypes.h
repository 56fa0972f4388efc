#pragma once
// The JSON types of the web API: RapidJSON documents with the memory-pool
// allocator (64 KiB chunks). A document lives for one request operation.

#include <rapidjson/document.h>

namespace WebApi {

using JsonDocument = rapidjson::Document;
using JsonValue = rapidjson::Value;
using JsonAllocator = rapidjson::Document::AllocatorType;

}  // namespace WebApi
