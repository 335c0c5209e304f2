#pragma once
// RolloutFolder: a release folder holding P 2.0 under a rollout that started a day ago and lasts four,
// and P 1.0 without a rollout, both signed by a maker's key made for the test.

#include "ReleaseStatement.h"
#include "Rollout.h"
#include "TempDir.h"
#include "TestSigningKey.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace Vandrel::TestSupport {

class RolloutFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::int64_t now = std::time(nullptr);
        for (const std::string version : {"1.0", "2.0"}) {
            const std::string content = "installer " + version;
            const std::string installer =
                mDir.WriteFile("releases/soft/P/" + version + "/P-" + version + ".zip", content);
            Signing::ReleaseStatement s = TestStatement("soft", "P", version, static_cast<std::uint64_t>(now - 86400));
            SetInstaller(s, "P-" + version + ".zip", content);
            s.mPublished = now - 86400;
            if (version == "2.0") {
                s.mRolloutStart = now - 86400;
                s.mRolloutSeconds = 4 * 86400;
            }
            std::string error;
            ASSERT_TRUE(Signing::WriteSignedStatement(mMaker.privateKeyPath, s, installer + ".statement", error))
                << error;
        }
    }

    // The statement of P `version` as it stands, checked with the maker's key.
    Signing::ReleaseStatement Statement(const std::string& version) const
    {
        Signing::ReleaseStatement statement;
        std::string error;
        EXPECT_TRUE(ResourceServer::ReadOwnStatement(Root() + "/soft/P/" + version + "/P-" + version + ".zip",
                                                     {mMaker.publicKey}, statement, error))
            << error;
        return statement;
    }
    std::string Root() const { return mDir.Str() + "/releases"; }

    TempDir mDir;
    TestSigningKey mMaker{mDir.Str(), "maker"};
};

}  // namespace Vandrel::TestSupport
