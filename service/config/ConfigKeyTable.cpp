/*
 * Holds a constant table of configuration sections and their keys, and looks up rows and keys in
 * it by plain linear scans. A lookup goes in two steps: FindConfigSection turns the names of the
 * open sections into a row, and FindConfigKey then searches that row's key string for one key and
 * hands back its type text. Between the two, ConfigLint asks ConfigKeysAreFree and
 * ConfigContentsAreFree whether the row restricts anything. Nothing is copied or changed: rows and
 * type texts point into static data, so callers may keep them.
 */
#include "service/config/ConfigKeyTable.h"

#include <strings.h>

#include <cstring>

namespace {

// A row may add keys by writing another literal after this one. That literal must begin with a
// blank, as " enable:y+no" does; otherwise its first key would fuse with "cmd_compress" into one
// word.
#define VX_LOG_KEYS "maxsize:s maxdirsize:s path timespan=day|week+!none types overflow=trimfile|savebak+!compress cmd_compress"
// p must be a string literal, since the key names come from joining adjacent literals: "pop3"
// gives "pop3_addr pop3_port pop3_alternate_ports" and so on.
#define VX_MAIL_PROXY_KEYS(p) \
    "listen " p "_addr " p "_port " p "_alternate_ports " p "_server " p "_server_port:p scanner_rule " \
    "serverconnect_timeout:n serverresponse_timeout:n timeoutprevention:n"
// Expands to three rows: the container, which has no keys of its own, each form in it, and the
// form's free "fields" section.
#define VX_FORM_ROWS(forms)                        \
    {forms, ""}, {forms "/*", "label_email mail_subject"}, { forms "/*/fields", "*" }
#define VX_NAMED_LIST_ROWS(lists) {lists, ""}, { lists "/*", "*" }
#define VX_SCAN_SETTING "smtp/scansettings/*"

// Order matters only where two paths can match the same names: the first one wins, so an exact
// path belongs before a wildcard that also covers it. Empty keys make a section known while each
// key set directly in it is reported as unknown. ConfigLint cuts a type at its first "+", so the
// words of a choice cannot contain one.
const ConfigSectionRow kRows[] = {
    // The top of the file.
    {"",
     "tmppath storepath quarantinepath hostname coredumps:y+no coredumps_compress_to snmp_stack_size:y+no "
     "ignore_cat_timeout:n tproxy_clientport_transpose:y+yes tproxy_ignore:y+no tproxy_by_redirect:y+no "
     "ignore_welcome_timeout:n usesigqa:b+no"},
    {"cluster", "enable:y+no members hosts_down_limit:n secret_file"},

    {"log", "path sockstats:y+no"},
    {"log/log_global", VX_LOG_KEYS},
    {"log/log_proxy", VX_LOG_KEYS},
    {"log/log_mail", VX_LOG_KEYS},
    {"log/log_webapi", VX_LOG_KEYS},
    {"log/log_debug", VX_LOG_KEYS " enable:y+no"},
    {"log/log_*/syslog", "hostname logtype type"},
    {"log/log_*/zvlog", "hostname"},
    {"log/log_*/zvlogtcp", "hostname timeout:n"},

    {"reports", "enable:y+no maxsize:s"},
    {"reports/*", "type chart shape title text_top text_bottom width:n height:n"},
    {"reports/*/filter", "time enddate hourly:b+no group group_param group_top:n flag size direction"},
    {"autoreporting", ""},
    {"autoreporting/*", "reports email period days time"},

    {"internet", ""},
    {"internet/proxy", "http_host http_port:p ftp_host ftp_port:p https_host https_port:p auth_user auth_pass"},
    {"internet/proxy/excludedomains", "*"},

    {"services", "http:y+yes ftp:y+yes smtp:y+no pop3:y+no imap:y+no nntp:y+no smtp_t:y+no"},
    {"webapi_server", "listen webapi_addr webapi_port webapi_alternate_ports"},
    {"http_proxy",
     "listen http_addr http_port http_alternate_ports realm add_xforwardedfor:y+no frontend_addresses "
     "tproxy_toggle_admins threads_limit:n protodetect_timeout:n requestheader_timeout:n serverconnect_timeout:n "
     "serverresponse_timeout:n serverresponse_post_timeout:n sessionidle_timeout:n sessionactive_timeout:n "
     "tunnelidle_timeout:n idlesessionlimit_httpclient:n"},
    {"http_proxy/scip", "enable:b+no auth:b+no inbound_ip outbound_ip outbound_port:p"},
    {"ftp_proxy",
     "listen ftp_addr ftp_port ftp_alternate_ports anonymous_password use_outgoing_passive:y+yes cache_ttl_file:n "
     "serverconnect_timeout:n serverresponse_timeout:n"},
    {"pop3_proxy", VX_MAIL_PROXY_KEYS("pop3") " allowed_servers"},
    {"imap_proxy", VX_MAIL_PROXY_KEYS("imap") " allowed_servers"},
    {"nntp_proxy", VX_MAIL_PROXY_KEYS("nntp")},
    {"smtp_proxy", VX_MAIL_PROXY_KEYS("smtp")},

    {"smtp", "path"},
    {"smtp/receive", "ip:a port:p max_hops:n max_connections:n banner_delay:n max_rcpts:n max_size:n"},
    {"smtp/receive/greylist", "minlastseen:n timeout:n ttlwhitelist:n"},
    {"smtp/receive/greylist/ignore", "*"},
    {"smtp/send",
     "retrytimes max_connections:n report5xxtosender:b+yes errmsg_deliveryerror errmsg_recipienterror dns1:a dns2:a"},
    {"smtp/check", "deliverunscanned:b+no autoconvert_email:b+yes"},
    {"smtp/routes", "*"},
    {"smtp/scansettings", ""},
    {VX_SCAN_SETTING, ""},
    {VX_SCAN_SETTING "/virusfilter",
     "enable:y+yes emailaction=deleteitem|dropemail+deleteitem recabortfilebad:w+no encryptedfilebad:w+no "
     "mz_filebad:w+no savetoquarantine:y+no sendwarningtosender:w+no insertwarning:w+yes warningtext sendwarningtosendertext mailbox"},
    {VX_SCAN_SETTING "/virusfilter/quarantine_store", "url path"},
    {VX_SCAN_SETTING "/attachmentfilter",
     "enable:w+no listwhite listblack listpriority=white|black+white enablewarning:y+yes insertmailtext "
     "savetoquarantine:w+no "
     "mailbox"},
    {VX_SCAN_SETTING "/spamfilter",
     "enable:y+no spamaction=block|redirect|markonly+markonly spamlevel subject_tag redirectaddr "
     "savetoquarantine:w+no alwayscreateheader:y+no p_spamaction=redirect|markonly+markonly p_spamlevel p_subject_tag p_redirectaddr"},
    {VX_SCAN_SETTING "/spamfilter/antispam", "rblcheck:b+yes uriblcheck:b+yes evalcheck:b+yes regexcheck:b+yes bayes:b+yes"},
    {VX_SCAN_SETTING "/spamfilter/spamrules", ""},
    {VX_SCAN_SETTING "/spamfilter/spamrules/*", "field value result=never|possible|always+!rule"},

    {"scanner",
     "enable:b+yes scan_threads:n disable_exceptions:b+no send_chunk_interval:n slow_stream_rate:n "
     "recabortfilebad:b+yes encryptedfilebad:b+no mz_filebad:b+no"},

    {"access", ""},
    {"access/lockpage", "session_timeout:n"},
    {"access/lockpage/datacollector", "confirm_timeout:n confirm_tries:n"},
    VX_FORM_ROWS("access/lockpage/datacollector/forms"),
    // Forms one level up are read too.
    VX_FORM_ROWS("access/lockpage/forms"),
    VX_NAMED_LIST_ROWS("access/url_lists"),
    VX_NAMED_LIST_ROWS("access/file_lists"),
    VX_NAMED_LIST_ROWS("access/contenttype_lists"),
    VX_NAMED_LIST_ROWS("access/browser_lists"),
    {"access/permissions", ""},
    {"access/permissions/*",
     "password extends encryptedfilebad=yes|no|inherit+inherit mz_filebad=yes|no|inherit+inherit transferlimit:s"},
    {"access/permissions/*/urls", "*"},
    // Network rules are keyed by their names.
    {"access/networks", "*"},
    {"access/networks/ldap", "authldapurl authldapbinddn authldapbindpassword authldapcafile"},
    VX_NAMED_LIST_ROWS("access/networks/groups"),
    VX_NAMED_LIST_ROWS("access/networks/group_priority"),

    {"wccp", "enable:b+no designated:b+no ip_address:a redirection_type=gre|layer2+gre service_groups"},
    {"wccp/routers", "*"},
    {"remotemanager", "port:p ip:a allowip auth_mode=internal_user|ldap_group+internal_user cluster_cafile cluster_fingerprint"},
    {"remotemanager/user_*", "allowip auth rights passwd"},
    {"alerts", ""},
    {"alerts/*", "type args event"},
    {"messenger", "smtpserver systemadmin"},
    {"autoupdate",
     "webserver enableautoupdate:b+yes binaryupdate=no|yes|modulesonly+yes useproxy:y+no proxyserver proxyuser "
     "proxypassword mode=normal|fs_dumpversions|fs_server|fs_client+normal fs_path fs_force_product"},
    {"zorvekudb", "udb_enable:b+yes report_unknown_urls:b+no"},
    {"zorvekudb/paths", "**"},
    {"timeserver", "hostname"},
};

#undef VX_LOG_KEYS
#undef VX_MAIL_PROXY_KEYS
#undef VX_FORM_ROWS
#undef VX_NAMED_LIST_ROWS
#undef VX_SCAN_SETTING

// Whether name matches the pattern segment [pattern, end): "*" any name, a
// trailing "*" any name with that beginning, else the same name.
bool SegmentMatches(const char* pattern, const char* end, const char* name) {
    const size_t length = static_cast<size_t>(end - pattern);
    // The length test keeps an empty segment from reading in front of the pattern. For "*" zero
    // characters are compared, which fits any name; for "user_*" five are, so "USER_bob" fits, and
    // so does "user_" alone.
    if (length != 0 && pattern[length - 1] == '*')
        return strncasecmp(pattern, name, length - 1) == 0;
    // The lengths must agree first, or the pattern "log" would also accept the name "logs".
    return strlen(name) == length && strncasecmp(pattern, name, length) == 0;
}

bool RowMatches(const char* path, const char* const* segments, u32 count) {
    const char* p = path;
    for (u32 i = 0; i < count; i++) {
        // The path has run out while names remain: "smtp" does not stand for smtp, send.
        if (*p == 0) return false;
        const char* end = strchr(p, '/');
        if (end == nullptr) end = p + strlen(p);
        if (!SegmentMatches(p, end, segments[i])) return false;
        // Steps over the slash, or stays on the terminator after the last segment so that the next
        // round or the final test sees the end.
        p = *end == '/' ? end + 1 : end;
    }
    // Text left over means that the row lies deeper than the names given.
    return *p == 0;
}

}  // namespace

// With count 0 segments is not read and may be null; only the row with the empty path matches
// then.
const ConfigSectionRow* FindConfigSection(const char* const* segments, u32 count) {
    for (const ConfigSectionRow& row : kRows)
        if (RowMatches(row.path, segments, count)) return &row;
    return nullptr;
}

// The first character is enough, as it covers both "*" and "**"; a named key must therefore not
// start a row with "*".
bool ConfigKeysAreFree(const ConfigSectionRow* row) { return row->keys[0] == '*'; }

bool ConfigContentsAreFree(const ConfigSectionRow* row) { return strcmp(row->keys, "**") == 0; }

// The outputs are left untouched when the key is not found. In a row of free keys this would find
// only a key spelled like the marker itself, so callers ask ConfigKeysAreFree first.
bool FindConfigKey(const ConfigSectionRow* row, const char* key, const char** type, u32* typeLength) {
    const size_t keyLength = strlen(key);
    for (const char* p = row->keys; *p != 0;) {
        while (*p == ' ') p++;
        const char* word = p;
        while (*p != 0 && *p != ' ') p++;
        const char* name = word;
        // The name ends at the first ":" or "=", or with the word. For "enable:y+no" the name is
        // the first 6 characters and the type is ":y+no", length 5.
        const char* nameEnd = name;
        while (nameEnd < p && *nameEnd != ':' && *nameEnd != '=') nameEnd++;
        // An empty key is turned away because blanks at the end of a row would leave an empty word
        // that it would equal. The type is not zero-terminated at the end of its word, since the
        // row's next keys follow, so callers must keep to *typeLength.
        if (static_cast<size_t>(nameEnd - name) == keyLength && keyLength != 0 &&
            strncasecmp(name, key, keyLength) == 0) {
            *type = nameEnd;
            *typeLength = static_cast<u32>(p - nameEnd);
            return true;
        }
    }
    return false;
}
