/*
 * Maps error codes to their standard texts and builds a result's message by appending its details.
 */
#include "IPCErrorCode.h"

namespace Vandrel::IPC {

const char* const IPCErrorCodeMessages[7] = {
    "No error.",
    "Unknown error.",
    "Connection to server process failed. ",
    "Timeout while waiting for a reply.",
    "Another operation is in progress.",
    "Tried to receive a reply but not message was sent.",
    "The received message is malformed.",
};

const IPCErrorCode IPCErrorCode::ok;

IPCErrorCode::IPCErrorCode(IPCErrorCodeEnum code, std::string details) : mCode(code), mDetails(std::move(details))
{
}

std::string IPCErrorCode::GetErrorMessage() const
{
    return GetErrorMessage(mCode) + mDetails;
}

std::string IPCErrorCode::GetErrorMessage(IPCErrorCodeEnum code)
{
    // Codes 0 and outside 1..6 yield an empty text; code 2 with details "not connected" gives
    // "Connection to server process failed. not connected".
    if (code < kUnknownError || code > kMalformedMessage)
        return {};
    return IPCErrorCodeMessages[code];
}

}  // namespace Vandrel::IPC
