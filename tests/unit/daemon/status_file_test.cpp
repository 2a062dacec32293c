// The status-file writer: files appear whole, planted symlinks are never
// followed, and a failed write leaves nothing of ours behind.
#include "status_file.h"

#include "diagnostics.h"

#include <gtest/gtest.h>

#include "dir_entries.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct text_context {
    const char *text;
};

// The cast is unchecked: whoever passes this callback must pass a text_context as the context, as
// write does with one on its own stack.
void write_text(std::FILE *out, const void *context)
{
    std::fputs(static_cast<const text_context *>(context)->text, out);
}

// Each test gets a fresh directory, so entries can count everything in it and a stray temporary
// shows up as one name too many. write and temp_path both use this process's id as the owner,
// which makes them agree on the temporary's name.
class StatusFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Refusals are logged: to the console only, never the machine's log.
        unlibdiagnosticsLogType = 2;
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/status_file_test.XXXXXX";
        // mkdtemp fills in the X's in place, so pattern holds the real name only after this call.
        // The directory gets mode 0700, which matters because the writer refuses directories that
        // others may write to.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        final_ = dir_ + "/status";
        victim_ = dir_ + "/victim";
    }
    void TearDown() override
    {
        // This goes one level deep: unlink removes files and symlinks themselves, and rmdir takes
        // the directories unlink fails on, but only when they are empty. A test that fills a
        // subdirectory has to empty it itself.
        for (const test_dirs::entry &e : test_dirs::entries_of(dir_)) {
            std::string p = dir_ + "/" + e.name;
            if (::unlink(p.c_str()) != 0)
                ::rmdir(p.c_str());
        }
        ::rmdir(dir_.c_str());
    }

    int write(const char *text, const char *path = nullptr)
    {
        text_context context{text};
        return diag::status_file_write(path ? path : final_.c_str(), ::getpid(), write_text,
                                       &context);
    }

    // fopen follows symlinks, so a test must put its files in place before it plants a link at the
    // same name. A failed assertion leaves only this helper; the test goes on.
    static void put(const std::string &path, const char *text)
    {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }

    // A file that does not open reads as a marker text, to tell it from an empty one. Symlinks are
    // followed, so a test that cares what sits at the name itself also needs lstat.
    static std::string get(const std::string &path)
    {
        std::string out;
        std::FILE *f = std::fopen(path.c_str(), "r");
        if (!f)
            return "<missing>";
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
        return out;
    }

    int entries() const
    {
        return static_cast<int>(test_dirs::entries_of(dir_).size());
    }

    std::string temp_path() const
    {
        char p[PATH_MAX];
        EXPECT_EQ(diag::status_file_temp_path(final_.c_str(), ::getpid(), p, sizeof p), 0);
        return p;
    }

    std::string dir_;
    std::string final_;
    std::string victim_;
};

TEST_F(StatusFileTest, CreatesTheFileWithMode0640AndNoTemporaryLeft)
{
    ::umask(022);
    ASSERT_EQ(write("state:Success \n"), 0);
    EXPECT_EQ(get(final_), "state:Success \n");
    struct stat st{};
    ASSERT_EQ(::lstat(final_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A umask of 022 takes nothing from 0640, while a file made with 0666 would end up as 0644, so
    // the mode seen here is the writer's choice.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), 1);
}

TEST_F(StatusFileTest, ReplacesByRenameSoAnOpenReaderKeepsTheWholeOldLine)
{
    put(final_, "old line \n");
    int reader = ::open(final_.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    ASSERT_EQ(write("new line \n"), 0);

    char buf[64] = {};
    // Both lines are 10 bytes long, so the length would not show a rewrite in place. The text
    // does: after a rename the open descriptor still reads the old file, while truncating and
    // rewriting would have given it the new line.
    ASSERT_EQ(::read(reader, buf, sizeof buf - 1), 10);
    EXPECT_STREQ(buf, "old line \n");
    ::close(reader);
    EXPECT_EQ(get(final_), "new line \n");
    EXPECT_EQ(entries(), 1);
}

TEST_F(StatusFileTest, SymlinkAtTheFinalPathIsReplacedNotFollowed)
{
    put(victim_, "precious\n");
    ASSERT_EQ(::symlink(victim_.c_str(), final_.c_str()), 0);

    ASSERT_EQ(write("line \n"), 0);

    EXPECT_EQ(get(victim_), "precious\n");
    struct stat st{};
    ASSERT_EQ(::lstat(final_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(get(final_), "line \n");
}

TEST_F(StatusFileTest, SymlinkAtTheTemporaryPathIsRefused)
{
    put(victim_, "precious\n");
    put(final_, "old line \n");
    std::string temp = temp_path();
    ASSERT_EQ(::symlink(victim_.c_str(), temp.c_str()), 0);

    // EEXIST is what an exclusive create gives for a symlink, whether or not its target exists.
    // The final file keeps its old line because the write stops before any rename.
    EXPECT_EQ(write("line \n"), -EEXIST);

    EXPECT_EQ(get(victim_), "precious\n");
    EXPECT_EQ(get(final_), "old line \n");
}

TEST_F(StatusFileTest, DanglingSymlinkAtTheTemporaryPathCreatesNothingThroughIt)
{
    std::string temp = temp_path();
    ASSERT_EQ(::symlink(victim_.c_str(), temp.c_str()), 0);

    EXPECT_EQ(write("line \n"), -EEXIST);

    // The victim was never made here, so a plain create through the link would have brought it
    // into being.
    EXPECT_EQ(::access(victim_.c_str(), F_OK), -1);
    EXPECT_EQ(::access(final_.c_str(), F_OK), -1);
}

TEST_F(StatusFileTest, FailedRenameRemovesTheTemporaryFile)
{
    // A directory in the way makes the rename fail after the temporary exists.
    ASSERT_EQ(::mkdir(final_.c_str(), 0755), 0);

    EXPECT_LT(write("line \n"), 0);

    EXPECT_EQ(::access(temp_path().c_str(), F_OK), -1);
    // The one entry left is the blocking directory; a forgotten temporary would make it two.
    EXPECT_EQ(entries(), 1);
}

TEST_F(StatusFileTest, MissingDirectoryWritesNothingAndIsNotCreated)
{
    std::string path = dir_ + "/absent/status";

    EXPECT_EQ(write("line \n", path.c_str()), -ENOENT);

    EXPECT_EQ(entries(), 0);
}

// The status directory sits in a world-writable /tmp: a symlink planted at its
// name must not lead the writes, or the removals, into another directory.
TEST_F(StatusFileTest, SymlinkedDirectoryIsRefusedAndNothingHappensWhereItPoints)
{
    std::string elsewhere = dir_ + "/elsewhere";
    std::string linked = dir_ + "/linked";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), linked.c_str()), 0);
    put(elsewhere + "/status", "theirs\n");
    // Seen through the link, this is the name status_file_remove_temp derives for this process, so
    // following the link would delete it.
    put(elsewhere + "/status.tmp." + std::to_string(::getpid()), "theirs too\n");
    const std::string path = linked + "/status";

    EXPECT_LT(write("line \n", path.c_str()), 0);
    EXPECT_LT(diag::status_file_remove(path.c_str()), 0);
    diag::status_file_remove_temp(path.c_str(), ::getpid());

    EXPECT_EQ(get(elsewhere + "/status"), "theirs\n");
    EXPECT_EQ(get(elsewhere + "/status.tmp." + std::to_string(::getpid())), "theirs too\n");
    ::unlink((elsewhere + "/status").c_str());
    ::unlink((elsewhere + "/status.tmp." + std::to_string(::getpid())).c_str());
    ::rmdir(elsewhere.c_str());
}

// A directory someone else made while ours was absent, or one others may
// write to, would let them swap or plant what readers take as our result.
TEST_F(StatusFileTest, DirectoryNotOursAloneIsRefusedAndLeftAsItIs)
{
    struct {
        const char *what;
        mode_t mode;
        bool other_owner;
    } cases[] = {
        {"writable by the group", 0770, false},
        {"writable by all", 0777, false},
        {"another account's", 0755, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_owner && ::geteuid() != 0)
            continue; // only root can give a directory away
        std::string sub = dir_ + "/diagnostics";
        ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
        put(sub + "/status", "old\n");
        // chmod sets the mode exactly, whereas a mode given to mkdir is cut by the umask: 0777
        // under 022 would become 0755, and the case would no longer have a directory writable by
        // others.
        ASSERT_EQ(::chmod(sub.c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
        }

        EXPECT_EQ(write("new \n", (sub + "/status").c_str()), -EPERM);
        EXPECT_EQ(diag::status_file_remove((sub + "/status").c_str()), -EPERM);

        EXPECT_EQ(get(sub + "/status"), "old\n");
        ::unlink((sub + "/status").c_str());
        ::unlink((sub + "/status.tmp." + std::to_string(::getpid())).c_str());
        ::rmdir(sub.c_str());
    }
}

TEST_F(StatusFileTest, RemoveDeletesTheFileAndTakesAnAbsentOneAsDone)
{
    put(final_, "line \n");
    EXPECT_EQ(diag::status_file_remove(final_.c_str()), 0);
    EXPECT_EQ(entries(), 0);
    EXPECT_EQ(diag::status_file_remove(final_.c_str()), 0);
    // Only the file itself may be absent: a missing directory is reported as an error.
    EXPECT_EQ(diag::status_file_remove((dir_ + "/absent/status").c_str()), -ENOENT);
}

TEST_F(StatusFileTest, RemoveTempDeletesOnlyTheOwnersTemporary)
{
    std::string mine = temp_path();
    put(mine, "half a li");
    put(final_, "whole line \n");

    diag::status_file_remove_temp(final_.c_str(), ::getpid());

    EXPECT_EQ(::access(mine.c_str(), F_OK), -1);
    EXPECT_EQ(get(final_), "whole line \n");
}

TEST(StatusFileTempPath, IsDerivedFromTheOwnerAndRefusesWhatDoesNotFit)
{
    char p[64];
    ASSERT_EQ(diag::status_file_temp_path("/tmp/diagnostics/x", 4242, p, sizeof p), 0);
    EXPECT_STREQ(p, "/tmp/diagnostics/x.tmp.4242");

    // The whole name takes 27 characters and a terminating zero, 28 bytes, so 64 suffice and 8 do
    // not. The buffer starts non-empty to show that a refusal clears it and leaves no old or cut
    // text to be used as a path.
    char small[8] = "garbage";
    EXPECT_EQ(diag::status_file_temp_path("/tmp/diagnostics/x", 4242, small, sizeof small),
              -ENAMETOOLONG);
    EXPECT_STREQ(small, "");
}

} // namespace
