/*
 * Fixed table of three databases, each row pairing a cache name and container magics with an
 * installed file and its log texts; DatabaseTable() hands it out as a range for looping.
 */
#include "updater/UpdateDatabases.h"

namespace {

const DatabaseEntry kDatabases[] = {
    {"q7sigs", "VDB", kVdbTarget, "Q7VDB", "Q7INC", false, "Q7-VDB has been patched: %u -> %u",
     "Q7-VDB has been completely replaced. VdbBuildNr: %u"},
    {"antispam", "SDB", "antispam/antispam.sdb", "ASDB", "ASDBINC", true, "Antispam-SDB has been patched: %u -> %u",
     "Antispam-SDB has been completely replaced. SdbBuildNr: %u"},
    {"urlfilter", "UDB", "antispam/urlfilter.udb", "UFDB", "UFDBINC", true,
     "Urlfilter-UDB has been patched: %u -> %u", "Urlfilter-UDB has been completely replaced. UdbBuildNr: %u"},
};

} // namespace

// The end is the start plus three, the row count.
DatabaseTableRange DatabaseTable() { return {kDatabases, kDatabases + 3}; }
