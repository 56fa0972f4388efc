#pragma once
// The result table of the web API: every answer carries one row, an
// identifier for programs, a text for people and the HTTP status of the
// answer. Rows are constants with process lifetime; code names a row by its
// address and compares rows by address (several rows share a status code).

#include "core/winport/WinTypes.h"

namespace WebApi {

struct ResultCode {
    const char* name;  // identifier, sent as "msg" of an error answer
    const char* text;  // reason text of the status line
    u16 code;          // HTTP status
};

namespace Result {
extern const ResultCode Not_a_value;
extern const ResultCode Ok;
extern const ResultCode ReloadInitiated;
extern const ResultCode PasswordChanged;
extern const ResultCode RestartInitiated;
extern const ResultCode UpdateInitiated;
extern const ResultCode LoggedIn;
extern const ResultCode UpdateAlreadyRunning;
extern const ResultCode PasswordCleared;
extern const ResultCode ConfigurationActive;
extern const ResultCode ConfigurationNotActive;
extern const ResultCode UpdateStarted;
extern const ResultCode UpdateRunning;
extern const ResultCode MultipleChoices;
extern const ResultCode BadRequest;
extern const ResultCode NotAuthorized;
extern const ResultCode NotFound;
extern const ResultCode MethodNotAllowed;
extern const ResultCode ErrorCreatingTempFile;
extern const ResultCode WrongInputType;
extern const ResultCode NoObjectCreated;
extern const ResultCode InternalError;
extern const ResultCode ServiceUnavailable;
extern const ResultCode SyntaxError;
extern const ResultCode AuthenticationFailed;
extern const ResultCode ConfigurationNotApplied;
extern const ResultCode ErrorUpdatingPasswordStore;
extern const ResultCode SupportZIPNotAvailable;
extern const ResultCode ErrorOpeningLogFile;
extern const ResultCode ObjectIsReferenced;
extern const ResultCode ReferenceNotResolved;
extern const ResultCode ValidationFailed;
extern const ResultCode MandatoryFieldMissing;
extern const ResultCode ServerCommandFailed;
extern const ResultCode ObjectMustNotBeDeleted;
extern const ResultCode ObjectHasNoPrimaryKey;
extern const ResultCode ObjectAlreadyExists;
extern const ResultCode LdapAuthenticationFailed;
extern const ResultCode LdapBadUrl;
extern const ResultCode WrongParameters;
extern const ResultCode NotImplemented;
extern const ResultCode CouldNotCreateReport;

// Every row above, in table order, and their number.
extern const ResultCode* const kAll[];
extern const u32 kCount;
}  // namespace Result

// The identifier an error answer names in "msg": the row's name, except
// "InternalError" for the row that marks "no result set" (and for null).
const char* ResultIdentifier(const ResultCode* row);

}  // namespace WebApi

// The name the service frame uses for a row of the table.
using ApiResult = WebApi::ResultCode;
