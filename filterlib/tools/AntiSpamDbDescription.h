#pragma once
// The antispam statements of mkfilterdb's database description. A
// description that uses any of them builds antispam.sdb (magic "ASDB"
// unless a magic statement says otherwise):
//   rule <n> <points> <name>               rule definition
//   ruledesc <n> <text>                    rule description
//   blacklistnet <a.b.c.d>/<bits> <rule>   manually blacklisted network
//   whitelist <a.b.c.d>/<bits>             whitelisted network
//   urldomain <rule> <domain>              blacklisted URL domain
//   ignoredomain <domain>                  ignored URL domain
//   zone <kind> <name>                     DNS zone; answer lines follow
//   answer <rule> <a.b.c.d> <a.b.c.d> <flags>  answer of the last zone
//   suffix <text>                          registry suffix (hashed)
//   meta <rule> <disabled> <u32>...        meta rule token stream
//   expression <rule> <flags> <text> || <locations>  expression rule
//   blacklistip <a.b.c.d>                  blacklisted address
//   bodytoken|urltoken <text or 0xHASH> <score> <weight>  token statistic
//   urladdress <a.b.c.d>                   address behind spam URLs
//   digest <32 hex digits>                 message digest
//   emptysection <n>                       directory entry with count 0

#include "core/winport/WinTypes.h"

class VdbDatabase;

class AntiSpamDbBuilder {
public:
    AntiSpamDbBuilder();
    ~AntiSpamDbBuilder();
    AntiSpamDbBuilder(const AntiSpamDbBuilder&) = delete;
    AntiSpamDbBuilder& operator=(const AntiSpamDbBuilder&) = delete;

    // 1 when word is an antispam statement and rest was taken, 0 when word
    // is none, -1 for a bad statement (message in error, errorSize bytes).
    int Statement(const char* word, char* rest, char* error, u32 errorSize);
    // True when any antispam statement was given.
    bool Used() const { return m_used; }
    // Writes the directory and every section into db.
    void Save(VdbDatabase* db);

private:
    struct Section;
    Section* m_sections;
    bool m_used = false;
    i32 m_lastZone = -1;
};
