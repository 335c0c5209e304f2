#pragma once
// IPCErrorCode: the result of every operation of the helper channel, a code and details that are
// appended to the code's standard text. True (as a bool) when it holds an error; two results compare
// equal when their codes are equal, whatever their details. A plain value.

#include <cstdint>
#include <string>

namespace Vandrel::IPC {

enum IPCErrorCodeEnum : std::int32_t {
    kNoError = 0,
    kUnknownError = 1,
    kConnectionFailed = 2,
    kReplyTimeout = 3,
    kOperationInProgress = 4,
    kNoMessageSent = 5,
    kMalformedMessage = 6,
};

// The standard texts, indexed by code (the text of kNoError is never returned).
extern const char* const IPCErrorCodeMessages[7];

class IPCErrorCode {
public:
    IPCErrorCode(IPCErrorCodeEnum code = kNoError, std::string details = {});
    virtual ~IPCErrorCode() = default;
    IPCErrorCode(const IPCErrorCode&) = default;
    IPCErrorCode& operator=(const IPCErrorCode&) = default;

    // Code 0 with empty details; successful operations return a copy.
    static const IPCErrorCode ok;

    IPCErrorCodeEnum GetCode() const { return mCode; }
    const std::string& GetDetails() const { return mDetails; }

    // The standard text of the code followed by the details. Codes 0 and outside 1..6 have an empty text.
    std::string GetErrorMessage() const;
    static std::string GetErrorMessage(IPCErrorCodeEnum code);

    explicit operator bool() const { return mCode != kNoError; }
    bool operator==(const IPCErrorCode& other) const { return mCode == other.mCode; }
    bool operator!=(const IPCErrorCode& other) const { return mCode != other.mCode; }

private:
    IPCErrorCodeEnum mCode;
    std::string mDetails;
};

}  // namespace Vandrel::IPC
