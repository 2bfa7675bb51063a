// Replacing device files: a file keeps its owner, group and mode; a new one gets the given mode.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/shared/files/files.hpp"
#include "support/support.hpp"

namespace taviro::shared::files {
namespace {

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(ReplaceFile, KeepsOwnerGroupAndModeOfTheFileItReplaces) {
    testing::TempDir tmp;
    const std::string kept = tmp.Write("kept.network", "old");
    ASSERT_EQ(::chown(kept.c_str(), 0, 4242), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    ASSERT_TRUE(ReplaceFile(kept, "new", 0644));
    EXPECT_EQ(tmp.Read("kept.network"), "new");
    auto st = statOf(kept);
    EXPECT_EQ(st.st_gid, 4242u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A new file, and a link replaced by a file, get the given mode and the process's owner.
    const std::string fresh = (tmp.Path() / "fresh.network").string();
    const std::string link = (tmp.Path() / "link.network").string();
    ASSERT_EQ(::symlink(kept.c_str(), link.c_str()), 0);
    for (const auto& path : {fresh, link}) {
        ASSERT_TRUE(ReplaceFile(path, "x", 0600));
        st = statOf(path);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
        EXPECT_EQ(st.st_gid, ::getegid()) << path;
    }
    EXPECT_EQ(tmp.Read("kept.network"), "new");

    // An owner given outright is set before the mode, so a set-id bit survives it.
    ASSERT_TRUE(WriteFileAtomic(fresh, "y", 02750, Owner{0, 4243}));
    st = statOf(fresh);
    EXPECT_EQ(st.st_gid, 4243u);
    EXPECT_EQ(st.st_mode & 07777, 02750u);
}

}  // namespace
}  // namespace taviro::shared::files
