/*
 * Raises the given failure for StreamAnswer, outside the template, when a transfer fails.
 */
#include "webapi/info/StreamedAnswer.h"

#include "webapi/result/WebApiException.h"

namespace ConfModel::detail {

void ThrowTransferFailed(const WebApi::ResultCode& failure, const char* parameter) {
    throw WebApi::Exception(failure, "", parameter);
}

}  // namespace ConfModel::detail
