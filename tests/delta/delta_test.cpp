#include "Delta.h"
#include "ReleaseStatement.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <random>
#include <string>

using namespace Vandrel;
using TestSupport::ReadFile;

namespace {

// Bytes that compress poorly on their own, so that a small delta can only come from the reference.
std::string NoisyBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

class DeltaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mOld = NoisyBytes(3 << 20, 1);
        mNew = mOld;
        mNew.replace(1 << 20, 4096, NoisyBytes(4096, 2));  // a changed region
        mNew.insert(2 << 20, NoisyBytes(1000, 3));         // inserted bytes shift the rest
        mNew.erase(100, 500);                              // removed bytes
        mOldPath = mDir.WriteFile("old.zip", mOld);
        mNewPath = mDir.WriteFile("new.zip", mNew);
        mDeltaPath = mDir.Str() + "/new.delta";
        mOutPath = mDir.Str() + "/rebuilt.zip";
    }

    std::string Make()
    {
        std::string error;
        EXPECT_TRUE(Delta::MakeDelta(mOldPath, mNewPath, mDeltaPath, {}, error)) << error;
        return ReadFile(mDeltaPath);
    }

    TestSupport::TempDir mDir;
    std::string mOld, mNew, mOldPath, mNewPath, mDeltaPath, mOutPath;
};

TEST_F(DeltaTest, RebuildsTheTargetExactlyFromASmallDelta)
{
    const std::string delta = Make();
    EXPECT_LT(delta.size(), 16u * 1024u);
    std::string error;
    std::vector<double> fractions;
    Delta::ApplyOptions options;
    options.maxOutputSize = mNew.size();
    options.referenceSha256 = Signing::Sha256Hex(mOld);
    options.progress = [&](double fraction) {
        fractions.push_back(fraction);
        return true;
    };
    ASSERT_TRUE(Delta::ApplyDelta(mOldPath, mDeltaPath, mOutPath, options, error)) << error;
    EXPECT_TRUE(ReadFile(mOutPath) == mNew);
    ASSERT_FALSE(fractions.empty());
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
}

TEST_F(DeltaTest, RefusesWhatItCannotRebuildAndLeavesNoOutput)
{
    const std::string delta = Make();
    struct Case {
        const char* name;
        std::string delta;
        std::string reference;
        Delta::ApplyOptions options;
    };
    Delta::ApplyOptions tooSmall;
    tooSmall.maxOutputSize = mNew.size() - 1;
    Delta::ApplyOptions otherReference;
    otherReference.referenceSha256 = Signing::Sha256Hex("another file");
    std::string flipped = delta;
    flipped[flipped.size() / 2] ^= 0x40;
    const Case cases[] = {
        {"not a delta", "hello", mOld, {}},
        {"truncated", delta.substr(0, delta.size() - 10), mOld, {}},
        {"corrupt frame", flipped, mOld, {}},
        {"trailing bytes", delta + "x", mOld, {}},
        {"reference of another size", delta, mOld.substr(1), {}},
        {"reference with other bytes", delta, NoisyBytes(mOld.size(), 9), {}},
        {"larger than signed", delta, mOld, tooSmall},
        {"made from another reference", delta, mOld, otherReference},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mDir.WriteFile("case.delta", c.delta);
        mDir.WriteFile("case-old.zip", c.reference);
        std::string error;
        EXPECT_FALSE(
            Delta::ApplyDelta(mDir.Str() + "/case-old.zip", mDir.Str() + "/case.delta", mOutPath, c.options, error));
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(boost::filesystem::exists(mOutPath));
    }
}

TEST_F(DeltaTest, AStopEndsTheRebuildWithoutOutput)
{
    Make();
    Delta::ApplyOptions options;
    options.progress = [](double) { return false; };
    std::string error;
    EXPECT_FALSE(Delta::ApplyDelta(mOldPath, mDeltaPath, mOutPath, options, error));
    EXPECT_EQ(error, "stopped");
    EXPECT_FALSE(boost::filesystem::exists(mOutPath));
}

}  // namespace
