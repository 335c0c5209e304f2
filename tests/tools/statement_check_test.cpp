// What a verified statement must satisfy before the updater or the root helper takes its release.

#include "StatementCheck.h"
#include "TestSigningKey.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Vandrel;
using Signing::StatementVerdict;

namespace {

// Fixed time that every expiry row is measured against, so the dates inside the expected reasons
// never move; a statement expiring exactly at this second is already refused.
constexpr std::int64_t kNow = 1800000000;

// Baseline statement that must pass both sides unchanged: the helper needs its counter above 50,
// and the updater needs it not below 100 with version 2.0 and no channel.
Signing::ReleaseStatement Good()
{
    Signing::ReleaseStatement s = TestSupport::TestStatement("soft", "APP", "2.0", 100);
    // Gives the product an id besides its sku, so a row can show that an expectation naming "77"
    // is accepted as the same product.
    s.mProductId = "77";
    TestSupport::SetInstaller(s, "App-2.0.pkg", "version two");
    return s;
}

// What both ends know: the product, its platform and the time.
Signing::StatementExpectation Expected()
{
    Signing::StatementExpectation e;
    e.mType = "soft";
    e.mProduct = "APP";
    e.mPlatform = "mac";
    e.mNow = kNow;
    return e;
}

// What the helper knows when version 1.0 (counter 50) is installed, and what the updater knows.
Signing::StatementExpectation Helper()
{
    Signing::StatementExpectation e = Expected();
    // Only the helper pins the installer file name; the updater leaves it unset, which is why the
    // "not an installer" row clears it before checking.
    e.mInstaller = "App-2.0.pkg";
    e.mInstalledVersion = "1.0";
    // The helper demands a counter strictly above this one, so a statement counter of 50 or lower
    // is refused.
    e.mInstalledCounter = 50;
    return e;
}

Signing::StatementExpectation Updater()
{
    Signing::StatementExpectation e = Expected();
    e.mVersion = "2.0";
    // An empty channel means this installation follows no channel, so any statement naming one is
    // refused.
    e.mChannel = "";
    // The updater accepts a counter equal to this one but refuses a lower one as an older
    // statement offered again.
    e.mHighestCounter = 100;
    // Ranks below 2.0, so the baseline counts as newer for the updater.
    e.mInstalledVersion = "0.0";
    return e;
}

}  // namespace

// Runs one table against both the helper's and the updater's expectations, proving that the shared
// rules give the same verdict and the same words on either side.
TEST(StatementCheckTest, OneRuleForTheUpdaterAndTheHelper)
{
    using Change = std::function<void(Signing::ReleaseStatement&, Signing::StatementExpectation&)>;
    struct Row {
        const char* desc;
        Change change;
        StatementVerdict verdict;
        const char* reason;  // the whole reason, or "" for kTake
    };
    // Row order matters only within a row's own change; each row starts again from Good and an
    // untouched copy of the expectation.
    const Row rows[] = {
        {"as expected", [](auto&, auto&) {}, StatementVerdict::kTake, ""},
        {"the product named by its id", [](auto&, auto& e) { e.mProduct = "77"; }, StatementVerdict::kTake, ""},
        {"another product", [](auto& s, auto&) { s.mProductSku = "OTHER"; }, StatementVerdict::kRefused,
         "the statement is for the product OTHER, not APP"},
        {"no id never matches", [](auto& s, auto& e) { s.mProductId.clear(), e.mProduct = ""; },
         StatementVerdict::kRefused, "the statement is for the product APP, not "},
        {"another type", [](auto& s, auto&) { s.mType = "firmware"; }, StatementVerdict::kRefused,
         "the statement is for the type firmware, not soft"},
        {"another platform", [](auto& s, auto&) { s.mPlatform = "win"; }, StatementVerdict::kRefused,
         "the statement is for the platform win, not mac"},
        {"expired this second", [](auto& s, auto&) { s.mExpires = kNow; }, StatementVerdict::kRefused,
         "the statement expired on 2027-01-15T08:00:00Z"},
        {"expires later", [](auto& s, auto&) { s.mExpires = kNow + 1; }, StatementVerdict::kTake, ""},
        {"expired and older: the expiry speaks first",
         [](auto& s, auto& e) { s.mExpires = kNow - 1, e.mInstalledVersion = "3.0"; }, StatementVerdict::kRefused,
         "the statement expired on 2027-01-15T07:59:59Z"},
        {"a single number ranks 0", [](auto& s, auto& e) { s.mVersion = "3", e.mVersion.reset(); },
         StatementVerdict::kRefused, "the statement's version 3 is not a version"},
        {"not an installer", [](auto& s, auto& e) { s.mInstaller = "App.sh", e.mInstaller.reset(); },
         StatementVerdict::kRefused, "the installer App.sh is not a zip archive, disk image or package"},
        {"no bytes", [](auto& s, auto&) { s.mSize = 0; }, StatementVerdict::kRefused,
         "the statement's size 0 cannot be downloaded"},
        {"the installed version", [](auto&, auto& e) { e.mInstalledVersion = "2.0.0"; }, StatementVerdict::kInstalled,
         "the version 2.0 is not newer than the installed 2.0.0"},
        {"older than installed", [](auto&, auto& e) { e.mInstalledVersion = "2.1"; }, StatementVerdict::kNotNewer,
         "the version 2.0 is not newer than the installed 2.1"},
        {"nothing readable installed", [](auto&, auto& e) { e.mInstalledVersion = "unknown"; }, StatementVerdict::kTake,
         ""},
    };
    // Each side is given a name, so a failure message says which side disagreed.
    for (const auto& [who, expectation] :
         {std::pair<const char*, Signing::StatementExpectation>{"helper", Helper()}, {"updater", Updater()}}) {
        for (const Row& row : rows) {
            Signing::ReleaseStatement s = Good();
            // Copied per row because the change may edit the expectation, and an edit must not
            // leak into the rows that follow.
            Signing::StatementExpectation e = expectation;
            row.change(s, e);
            const Signing::StatementCheck check = Signing::CheckStatement(s, e);
            EXPECT_EQ(check.mVerdict, row.verdict) << who << ": " << row.desc << ": " << check.mReason;
            // Compares the whole reason text, so any change of wording in CheckStatement breaks
            // these rows on purpose.
            EXPECT_EQ(check.mReason, row.reason) << who << ": " << row.desc;
        }
    }
}

// Rules that only one side can check: the helper checks the installer file and a strictly growing
// counter, while the updater checks the answer's version, the channel and a counter that may
// repeat but never fall.
TEST(StatementCheckTest, WhatOnlyOneSideKnows)
{
    struct Row {
        const char* desc;
        Signing::StatementExpectation expectation;
        std::function<void(Signing::ReleaseStatement&)> change;
        const char* reason;
    };
    const Row rows[] = {
        {"the helper: another installer file", Helper(), [](auto& s) { s.mInstaller = "Other.pkg"; },
         "the statement is for the installer Other.pkg, not for App-2.0.pkg"},
        {"the helper: a newer version whose counter did not grow", Helper(), [](auto& s) { s.mCounter = 50; },
         "the statement's counter 50 is not above 50, the counter of the installed version of soft APP"},
        {"the helper: a counter below the installed one's", Helper(), [](auto& s) { s.mCounter = 7; },
         "the statement's counter 7 is not above 50, the counter of the installed version of soft APP"},
        {"the updater: the same counter again", Updater(), [](auto&) {}, ""},
        {"the updater: a counter below the one seen", Updater(), [](auto& s) { s.mCounter = 99; },
         "the statement's counter 99 is lower than 100, seen before (an older statement offered again)"},
        {"the updater: another version than the answer's", Updater(), [](auto& s) { s.mVersion = "2.1"; },
         "the statement is for the version 2.1, not 2.0"},
        {"the updater: a channel not followed", Updater(), [](auto& s) { s.mChannel = "beta"; },
         "the statement is for the channel beta, which this installation does not follow"},
    };
    for (const Row& row : rows) {
        Signing::ReleaseStatement s = Good();
        row.change(s);
        // Only the reason is compared here, and an empty reason stands for a taken statement.
        EXPECT_EQ(Signing::CheckStatement(s, row.expectation).mReason, row.reason) << row.desc;
    }
}
