/*
 * Holds the process-wide magic values that database code compares and writes, and turns section
 * ids and directory flags into text for listings. The text functions write into the caller's
 * buffer and return it, so they share no state.
 */
#include "unpack/vdb/VdbFormat.h"

#include <cstdio>
#include <cstring>

namespace {

// Kept apart from the live values below, so that a null argument to SetVdbMagic can restore them.
const u8 kDefaultMagic[8] = {'Q', '7', 'V', 'D', 'B', 0, 0, 0};
const u8 kDefaultIncrementalMagic[8] = {'Q', '7', 'I', 'N', 'C', 0, 0, 0};

u8 g_magic[8] = {'Q', '7', 'V', 'D', 'B', 0, 0, 0};
u8 g_incrementalMagic[8] = {'Q', '7', 'I', 'N', 'C', 0, 0, 0};

struct NamedId {
    u32 id;
    const char* name;
};

// Single ids with a fixed label.
const NamedId kNames[] = {
    {0, "info"},           {1, "sig's"},          {2, "crc's"},         {3, "signames"},
    {4, "neg-sig's"},      {5, "neg-crc's"},      {6, "heuristic"},     {7, "aliasnames"},
    {8, "beh-sig's"},      {255, "cfgtree"},      {256, "catlist"},     {257, "ipcountry"},
    {1280, "strings"},     {1281, "countries"},   {1282, "regions"},    {1283, "cities"},
    {1284, "ip4ranges"},   {4097, "globals"},     {4098, "bl ip's"},    {4099, "bl url's"},
    {4100, "wl ip's"},     {4101, "wl url's"},    {4102, "rbl"},        {4103, "symbols"},
    {4104, "regexp"},      {4105, "bayesword"},   {4106, "bayesurl"},   {4107, "bayesfile"},
    {4108, "sym-desc"},    {4109, "eval"},        {4110, "rbl zorvek"}, {4111, "bayes urlip"},
    {4112, "bayes ixhash"}, {4113, "uriname-tlds"}, {4351, "ser-key's"}, {4352, "rmv-dll"},
    {4353, "whitelist"},   {4354, "blacklist"},
};

struct NamedRange {
    u32 first;
    u32 last;
    const char* format;  // takes id - first
};

// The first three ranges and the adspycrc's one match the sections chosen by the selector
// functions of VdbDatabase and have to change with them. Both bounds are inclusive.
const NamedRange kRanges[] = {
    {32, 47, "crc's(%u)"},         {48, 63, "neg-crc's(%u)"}, {64, 95, "sig's(%u)"},
    {128, 175, "adspycrc's(%u)"}, {272, 1023, "cat(%u)"},
};

} // namespace

// Copies exactly 8 bytes from each argument, with no regard to a terminator. There is no lock, so
// set the values before other threads use them.
void SetVdbMagic(const void* databaseMagic, const void* incrementalMagic) {
    memcpy(g_magic, databaseMagic ? databaseMagic : kDefaultMagic, 8);
    memcpy(g_incrementalMagic, incrementalMagic ? incrementalMagic : kDefaultIncrementalMagic, 8);
}

// Points at the live buffer, so a later SetVdbMagic changes what the caller sees.
const u8* GetVdbMagic() { return g_magic; }
const u8* GetVdbIncrementalMagic() { return g_incrementalMagic; }

// The buffer must hold 64 bytes. Id 40 falls into 32 to 47 and gives "crc's(8)"; an id in neither
// table is printed as its number.
char* VdbSectionName(char* buffer, u32 id) {
    for (const NamedId& n : kNames) {
        if (n.id == id) {
            snprintf(buffer, 64, "%s", n.name);
            return buffer;
        }
    }
    for (const NamedRange& r : kRanges) {
        if (id >= r.first && id <= r.last) {
            snprintf(buffer, 64, r.format, id - r.first);
            return buffer;
        }
    }
    snprintf(buffer, 64, "%u", id);
    return buffer;
}

// The buffer must hold 40 bytes. All three words and the hex rest take 27 characters, so the
// remaining size cannot run below zero. No flags give an empty text.
char* VdbFlagsToText(char* buffer, u32 flags) {
    buffer[0] = 0;
    size_t used = 0;
    auto add = [&](const char* text) { used += static_cast<size_t>(snprintf(buffer + used, 40 - used, "%s", text)); };
    if (flags & kVdbFlagPacked) add(" PACKED");
    if (flags & kVdbFlagAdd) add(" ADD");
    if (flags & kVdbFlagDelete) add(" DELETE");
    u32 rest = flags & ~(kVdbFlagPacked | kVdbFlagAdd | kVdbFlagDelete);
    if (rest) snprintf(buffer + used, 40 - used, " %.8X", rest);
    return buffer;
}
