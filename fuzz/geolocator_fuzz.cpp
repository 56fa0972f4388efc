// libFuzzer target: the input as a downloaded geolocation database read by
// the geolocation engine, which then answers address look-ups, lists of
// every level and look-ups by id and code. An address's range holds the
// address; every text of an answer ends inside its field; a list fills no
// more records than asked.

#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "filterlib/geo/GeoLocatorEngine.h"
#include "streams/stream/CMyStreamStaticBuffer.h"

namespace {

constexpr u32 kListSize = 8;

void CheckText(const char* text, size_t size) {
    if (memchr(text, 0, size) == nullptr) abort();
}

void CheckRecord(const GeoRecord& r) {
    CheckText(r.locationName, sizeof r.locationName);
    CheckText(r.regionName, sizeof r.regionName);
    CheckText(r.countryName, sizeof r.countryName);
    CheckText(r.continentName, sizeof r.continentName);
    if (r.zero1[0] != 0 || r.zero2[0] != 0 || r.zero3[0] != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 262144) return 0;
    GeoLocatorEngine engine;
    CMyStreamStaticBuffer stream(data, size);
    engine.LoadDatabase(&stream);

    static const char* const kAddresses[] = {"0.0.0.0", "1.2.3.4", "10.0.0.1", "192.0.2.200", "255.255.255.255"};
    for (const char* text : kAddresses) {
        in_addr address{};
        inet_pton(AF_INET, text, &address);
        GeoRecord record;
        memset(&record, 0x55, sizeof record);
        if (engine.FindIp4(address.s_addr, &record) != kGeoOk) continue;
        CheckRecord(record);
        const u32 host = ntohl(address.s_addr);
        if (ntohl(record.rangeFirst) > host) abort();
        if (record.rangeLast != 0 && ntohl(record.rangeLast) < host) abort();
        // A look-up by id writes only the levels it fills: the caller
        // clears the record.
        GeoRecord byId{};
        if (engine.FindId(&record, &byId) == kGeoOk) CheckRecord(byId);
    }
    for (u32 level = kGeoLevelContinent; level <= kGeoLevelLocation + 1; ++level) {
        GeoRecord records[kListSize];
        for (u32 first : {0u, 1u, 5u}) {
            u32 filled = ~0u;
            if (engine.GetIndex(level, first, kListSize, &filled, records) != kGeoOk) continue;
            if (filled > kListSize) abort();
            for (u32 i = 0; i < filled; ++i) {
                CheckRecord(records[i]);
                GeoRecord byId{};
                if (engine.FindId(&records[i], &byId) == kGeoOk) CheckRecord(byId);
            }
        }
    }
    char text[64];
    engine.FormatVersionText(text, sizeof text);
    CheckText(text, sizeof text);
    return 0;
}
