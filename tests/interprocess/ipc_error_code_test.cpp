/*
 * Checks that an IPCErrorCode's message is the code's standard text with its details appended,
 * that a code outside the listed ones gives only the details, and that the object is true only for
 * an error and compares by code alone.
 */
#include "IPCErrorCode.h"

#include <gtest/gtest.h>

using namespace Vandrel::IPC;

TEST(IPCErrorCodeTest, ErrorMessageIsTheStandardTextFollowedByTheDetails)
{
    struct Row {
        IPCErrorCodeEnum code;
        const char* expected;
    };
    // Every row passes the details "X". The casts to 7 and -1 expect the details alone, with no
    // standard text before them.
    const Row rows[] = {
        {kNoError, "X"},
        {kUnknownError, "Unknown error.X"},
        {kConnectionFailed, "Connection to server process failed. X"},
        {kReplyTimeout, "Timeout while waiting for a reply.X"},
        {kOperationInProgress, "Another operation is in progress.X"},
        {kNoMessageSent, "Tried to receive a reply but not message was sent.X"},
        {kMalformedMessage, "The received message is malformed.X"},
        {static_cast<IPCErrorCodeEnum>(7), "X"},
        {static_cast<IPCErrorCodeEnum>(-1), "X"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(IPCErrorCode(row.code, "X").GetErrorMessage(), row.expected) << "code " << row.code;
        // The static overload returns the text without details, so appending "X" has to rebuild
        // the same string as the member call.
        EXPECT_EQ(IPCErrorCode::GetErrorMessage(row.code) + "X", row.expected) << "code " << row.code;
    }
}

TEST(IPCErrorCodeTest, TruthMeansErrorAndEqualityIgnoresDetails)
{
    EXPECT_FALSE(IPCErrorCode::ok);
    EXPECT_EQ(IPCErrorCode::ok.GetCode(), kNoError);
    EXPECT_EQ(IPCErrorCode::ok.GetDetails(), "");
    EXPECT_TRUE(IPCErrorCode(kUnknownError));
    EXPECT_EQ(IPCErrorCode(kConnectionFailed, "a"), IPCErrorCode(kConnectionFailed, "b"));
    EXPECT_NE(IPCErrorCode(kConnectionFailed), IPCErrorCode(kNoMessageSent));
    EXPECT_EQ(IPCErrorCode(kNoError, "details"), IPCErrorCode::ok);
}
