// One updater per product: the lock of a SKU, and the private folder it is kept in.
#include "ProductLock.h"
#include "ScopedEnv.h"
#include "TempDir.h"

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Vandrel::Updater;
using Vandrel::TestSupport::ScopedEnv;
using Vandrel::TestSupport::ScopedHome;
using Vandrel::TestSupport::TempDir;
namespace fs = boost::filesystem;

namespace {

unsigned ModeOf(const fs::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class ProductLockTest : public ::testing::Test {
protected:
    fs::path Runtime() const { return mDir.Path() / "xdg" / "vandrel"; }
    fs::path Fallback() const { return mDir.Path() / "home" / ".vandrel"; }

    TempDir mDir;
    ScopedEnv mRuntime{"XDG_RUNTIME_DIR", mDir.Str() + "/xdg"};
    ScopedHome mHome{mDir.Str() + "/home"};
};

}  // namespace

TEST_F(ProductLockTest, OneHolderPerProductUntilItLetsGo)
{
    fs::create_directories(mDir.Path() / "xdg");
    {
        const ProductLock first("PROD-1");
        ASSERT_EQ(first.GetOutcome(), ProductLock::Outcome::kAcquired) << first.Problem();
        EXPECT_EQ(first.Path(), (Runtime() / "updater-PROD-1.lock").string());
        EXPECT_EQ(ModeOf(Runtime()), 0700u);

        // flock locks belong to the open file: a second open, as in another process, is refused.
        EXPECT_EQ(ProductLock("PROD-1").GetOutcome(), ProductLock::Outcome::kHeldByAnother);
        EXPECT_EQ(ProductLock("PROD-2").GetOutcome(), ProductLock::Outcome::kAcquired);
    }
    EXPECT_EQ(ProductLock("PROD-1").GetOutcome(), ProductLock::Outcome::kAcquired);
}

TEST_F(ProductLockTest, RuntimeFolderIsUsedOnlyWhenItIsPrivateToTheUser)
{
    fs::create_directories(mDir.Path() / "xdg");
    fs::create_directories(mDir.Path() / "home");
    fs::create_directories(mDir.Path() / "elsewhere");

    // A folder of the user's that is open to others is made private and used.
    fs::create_directories(Runtime());
    ::chmod(Runtime().c_str(), 0777);
    {
        const ProductLock lock("A");
        EXPECT_EQ(lock.GetOutcome(), ProductLock::Outcome::kAcquired);
        EXPECT_EQ(fs::path(lock.Path()).parent_path(), Runtime());
        EXPECT_EQ(ModeOf(Runtime()), 0700u);
    }

    // A link at the folder's name is not followed: the fallback in HOME is used.
    fs::remove_all(Runtime());
    fs::create_directory_symlink(mDir.Path() / "elsewhere", Runtime());
    {
        const ProductLock lock("A");
        EXPECT_EQ(lock.GetOutcome(), ProductLock::Outcome::kAcquired);
        EXPECT_EQ(fs::path(lock.Path()).parent_path(), Fallback());
        EXPECT_EQ(ModeOf(Fallback()), 0700u);
        EXPECT_TRUE(fs::is_empty(mDir.Path() / "elsewhere"));
    }

    // A link planted at the lock file's name is refused, never followed; with no other folder
    // left the lock is unavailable, and says why.
    fs::remove(Runtime());
    fs::create_directories(Runtime());
    const fs::path target = mDir.Path() / "elsewhere" / "target";
    fs::create_symlink(target, Runtime() / "updater-A.lock");
    fs::remove_all(Fallback());
    fs::create_symlink(target, mDir.Path() / "home" / ".vandrel");
    const ProductLock lock("A");
    EXPECT_EQ(lock.GetOutcome(), ProductLock::Outcome::kUnavailable);
    EXPECT_NE(lock.Problem().find("updater-A.lock"), std::string::npos) << lock.Problem();
    EXPECT_NE(lock.Problem().find(".vandrel"), std::string::npos) << lock.Problem();
    EXPECT_FALSE(fs::exists(target));
}

TEST(ProductLockNameTest, EverySkuHasAPlainFileNameOfItsOwn)
{
    const std::string longSku(300, 'x');
    struct Row {
        std::string sku;
        std::string name;
    } rows[] = {
        {"DEMO-SAMPLE_2", "updater-DEMO-SAMPLE_2.lock"},
        {"../etc/passwd", "updater-%2E%2E%2Fetc%2Fpasswd.lock"},
        {"a b%", "updater-a%20b%25.lock"},
        {std::string("\xc3\xa9", 2), "updater-%C3%A9.lock"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(ProductLock::FileName(row.sku), row.name) << row.sku;

    const std::string cut = ProductLock::FileName(longSku);
    EXPECT_LT(cut.size(), 255u);
    EXPECT_NE(cut, ProductLock::FileName(longSku + "y"));
    EXPECT_EQ(cut, ProductLock::FileName(longSku));
}
