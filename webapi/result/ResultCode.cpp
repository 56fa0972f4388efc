/*
 * Defines the rows of the result table, the list that walks them and the lookup of the name an
 * error answer reports. The rows are built from literals alone, so they are ready before any
 * constructor of a static object runs. A const object at namespace scope is normally private to
 * its file; the extern declarations of the included header give these external linkage, so that
 * the whole program shares one address per row. Comparing rows by address depends on that.
 */
#include "webapi/result/ResultCode.h"

namespace WebApi {
namespace Result {

// Stands for a result that was not set. ResultIdentifier recognises this row by its address, not
// by its code, and reports it under another name.
const ResultCode Not_a_value = {"Not_a_value", "Not a value", 999};
const ResultCode Ok = {"Ok", "Ok", 200};
// Five rows from here to LoggedIn carry 230, so the number alone does not tell a reload from a
// login. The text does: FormatStatusLine makes "HTTP/1.1 230 Logged in" of the last one.
const ResultCode ReloadInitiated = {"ReloadInitiated", "Reload initiated", 230};
const ResultCode PasswordChanged = {"PasswordChanged", "Password successfully changed", 230};
const ResultCode RestartInitiated = {"RestartInitiated", "Restart initiated", 230};
const ResultCode UpdateInitiated = {"UpdateInitiated", "Update initiated", 230};
const ResultCode LoggedIn = {"LoggedIn", "Logged in", 230};
const ResultCode UpdateAlreadyRunning = {"UpdateAlreadyRunning", "Update is already running", 231};
const ResultCode PasswordCleared = {"PasswordCleared", "Password cleared", 231};
const ResultCode ConfigurationActive = {"ConfigurationActive", "Configuration is active", 231};
const ResultCode ConfigurationNotActive = {"ConfigurationNotActive", "Configuration is not active", 232};
const ResultCode UpdateStarted = {"UpdateStarted", "Update Started", 240};
const ResultCode UpdateRunning = {"UpdateRunning", "Update Running", 241};
const ResultCode MultipleChoices = {"MultipleChoices", "Multiple Choices", 300};
const ResultCode BadRequest = {"BadRequest", "Bad Request", 400};
const ResultCode NotAuthorized = {"NotAuthorized", "Not authorized", 401};
const ResultCode NotFound = {"NotFound", "Not found", 404};
const ResultCode MethodNotAllowed = {"MethodNotAllowed", "Method not allowed", 405};
const ResultCode ErrorCreatingTempFile = {"ErrorCreatingTempFile", "ErrorCreatingTempFile", 430};
const ResultCode WrongInputType = {"WrongInputType", "Wrong input type", 432};
const ResultCode NoObjectCreated = {"NoObjectCreated", "Object could not be created", 433};
const ResultCode InternalError = {"InternalError", "Internal error", 500};
// The service has no room for one more session now (its reason in the
// parameters); unlike NotAuthorized, the credentials may be right.
const ResultCode ServiceUnavailable = {"ServiceUnavailable", "Service unavailable", 503};
// NotImplemented has the code 501 as well, so a search by number could not tell these two rows
// apart.
const ResultCode SyntaxError = {"SyntaxError", "Syntax error", 501};
const ResultCode AuthenticationFailed = {"AuthenticationFailed", "Authentication failed", 530};
const ResultCode ConfigurationNotApplied = {"ConfigurationNotApplied", "Configuration not applied", 530};
const ResultCode ErrorUpdatingPasswordStore = {"ErrorUpdatingPasswordStore", "Error updating password", 530};
const ResultCode SupportZIPNotAvailable = {"SupportZIPNotAvailable", "SupportZIP is not available", 530};
const ResultCode ErrorOpeningLogFile = {"ErrorOpeningLogFile", "Error opening log file", 530};
const ResultCode ObjectIsReferenced = {"ObjectIsReferenced", "Object Is Referenced", 533};
const ResultCode ReferenceNotResolved = {"ReferenceNotResolved", "Reference not resolved", 534};
const ResultCode ValidationFailed = {"ValidationFailed", "Validation failed", 535};
const ResultCode MandatoryFieldMissing = {"MandatoryFieldMissing", "Mandatory field(s) missing", 536};
const ResultCode ServerCommandFailed = {"ServerCommandFailed", "Server Command Failed", 555};
const ResultCode ObjectMustNotBeDeleted = {"ObjectMustNotBeDeleted", "Object Must Not Be Deleted", 537};
const ResultCode ObjectHasNoPrimaryKey = {"ObjectHasNoPrimaryKey", "Object Has No Primary Key", 538};
// Rows are not sorted by code: this 409 stands between 538 and 530. A search through kAll must not
// rely on numeric order.
const ResultCode ObjectAlreadyExists = {"ObjectAlreadyExists", "Object already exists", 409};
const ResultCode LdapAuthenticationFailed = {"LdapAuthenticationFailed", "LDAP authentication failed", 530};
const ResultCode LdapBadUrl = {"LdapBadUrl", "Bad LDAP URL", 531};
const ResultCode WrongParameters = {"WrongParameters", "Wrong parameters", 539};
const ResultCode NotImplemented = {"NotImplemented", "Not implemented", 501};
const ResultCode CouldNotCreateReport = {"CouldNotCreateReport", "Could not create report", 530};

// Filled by hand in the order of the definitions above. A new row needs its definition, its extern
// declaration and an entry here; without the entry it still works by name, but code that walks the
// table does not find it.
const ResultCode* const kAll[] = {
    &Not_a_value, &Ok, &ReloadInitiated, &PasswordChanged, &RestartInitiated, &UpdateInitiated,
    &LoggedIn, &UpdateAlreadyRunning, &PasswordCleared, &ConfigurationActive,
    &ConfigurationNotActive, &UpdateStarted, &UpdateRunning, &MultipleChoices, &BadRequest,
    &NotAuthorized, &NotFound, &MethodNotAllowed, &ErrorCreatingTempFile, &WrongInputType,
    &NoObjectCreated, &InternalError, &ServiceUnavailable, &SyntaxError, &AuthenticationFailed,
    &ConfigurationNotApplied, &ErrorUpdatingPasswordStore, &SupportZIPNotAvailable,
    &ErrorOpeningLogFile, &ObjectIsReferenced, &ReferenceNotResolved, &ValidationFailed,
    &MandatoryFieldMissing, &ServerCommandFailed, &ObjectMustNotBeDeleted,
    &ObjectHasNoPrimaryKey, &ObjectAlreadyExists, &LdapAuthenticationFailed, &LdapBadUrl,
    &WrongParameters, &NotImplemented, &CouldNotCreateReport,
};
// Follows the list by itself, 42 at present. Other files need this constant because the header
// declares kAll without a bound, and sizeof does not work on such an array.
const u32 kCount = sizeof(kAll) / sizeof(kAll[0]);

}  // namespace Result

// Only the name is replaced: the code and text of Not_a_value stay as they are in the row. Null is
// tested first, so the row is not read through a null pointer.
const char* ResultIdentifier(const ResultCode* row) {
    if (row == nullptr || row == &Result::Not_a_value) return Result::InternalError.name;
    return row->name;
}

}  // namespace WebApi
