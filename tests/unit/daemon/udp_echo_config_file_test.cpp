// The echo server's settings file: what is written reads back the same, a
// file with a bad value opens nothing, and the file appears whole with the
// daemon's mode or not at all.
#include <gtest/gtest.h>

#include "udp_echo_config_file.h"

#include "diagnostics.h"
#include "dir_entries.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tests the echo server's settings in two layers: format and parse on strings in memory, then
// write and read on a real file in a directory made afresh for each file test. some_settings
// supplies the sample, with both switches on and both strings filled, which are off and empty by
// default, so a field lost on the way shows up when expect_same compares the result. The parse
// tests start from a struct that already holds other values, to tell a field that was set from one
// that was left alone. The last test covers the process-wide path and has to put it back.
diag::udp_echo_settings some_settings()
{
    diag::udp_echo_settings s = diag::udp_echo_default_settings();
    s.enable = true;
    std::strcpy(s.interface, "br-lan");
    std::strcpy(s.source_ip, "2001:db8::42");
    s.udp_port = 30007;
    s.echo_plus_enabled = true;
    return s;
}

// Uses EXPECT throughout so that one run reports each differing field. A field added to the
// settings has to be added here as well, or the round trips will pass without looking at it.
void expect_same(const diag::udp_echo_settings &a, const diag::udp_echo_settings &b)
{
    EXPECT_EQ(a.enable, b.enable);
    EXPECT_STREQ(a.interface, b.interface);
    EXPECT_STREQ(a.source_ip, b.source_ip);
    EXPECT_EQ(a.udp_port, b.udp_port);
    EXPECT_EQ(a.echo_plus_enabled, b.echo_plus_enabled);
}

TEST(UdpEchoConfigText, ReadsBackWhatItWrites)
{
    char text[512];
    const diag::udp_echo_settings written = some_settings();
    ASSERT_GT(diag::udp_echo_config_format(written, text, sizeof text), 0);
    diag::udp_echo_settings read{};
    ASSERT_TRUE(diag::udp_echo_config_parse(text, &read)) << text;
    expect_same(read, written);

    // The read struct still holds the first sample, so this parse must bring the strings back to
    // empty and the switches back to off, not just add to what is there.
    ASSERT_GT(diag::udp_echo_config_format(diag::udp_echo_default_settings(), text, sizeof text), 0);
    ASSERT_TRUE(diag::udp_echo_config_parse(text, &read));
    expect_same(read, diag::udp_echo_default_settings());
    // Twenty bytes cannot hold the enable line and the 12-character address together. A failed
    // format must leave an empty string, not a cut-off text that would still parse as valid
    // settings.
    EXPECT_EQ(diag::udp_echo_config_format(written, text, 20), -1);
    EXPECT_STREQ(text, "");
}

TEST(UdpEchoConfigText, NamesLeftOutKeepTheirDefaultsAndUnknownOnesAreSkipped)
{
    diag::udp_echo_settings read{};
    // Covers a comment line, a blank line, an unknown name and a last line without a newline in
    // one text.
    ASSERT_TRUE(diag::udp_echo_config_parse("# ours\n\nEnable=true\nX_Later=whatever\nUDPPort=9000", &read));
    EXPECT_TRUE(read.enable);
    EXPECT_EQ(read.udp_port, 9000u);
    EXPECT_STREQ(read.interface, "");
    EXPECT_STREQ(read.source_ip, "");
    EXPECT_FALSE(read.echo_plus_enabled);
    // The struct comes in with Enable on and port 9000 from the parse above, so an empty text must
    // reset it to the defaults.
    ASSERT_TRUE(diag::udp_echo_config_parse("", &read));
    expect_same(read, diag::udp_echo_default_settings());
}

TEST(UdpEchoConfigText, AnyBadValueRefusesTheWholeText)
{
    // Entries that begin with a good Enable=true catch a parser that applies lines as it goes. The
    // bad values mark the edges: port 0 and 65536 lie just outside the range, switches take no
    // other spelling such as 1 or TRUE, and the 16-character interface name leaves no room for its
    // terminator in Linux's 16-byte limit.
    const char *bad[] = {
        "Enable=true\nUDPPort=0",
        "Enable=true\nUDPPort=65536",
        "Enable=true\nUDPPort=-1",
        "Enable=true\nUDPPort=7x",
        "Enable=true\nUDPPort=",
        "Enable=yes",
        "Enable=1",
        "Enable=true\nEchoPlusEnabled=TRUE",
        "Enable=true\nInterface=eth0/1",
        "Enable=true\nInterface=sixteen-chars-xx",
        "Enable=true\nSourceIPAddress=198.51.100.300",
        "Enable=true\nSourceIPAddress=fe80::1%eth0",
        "Enable=true\nSourceIPAddress=host.test",
        "Enable=true\njust words",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        // Starts with the switch off, so an Enable=true applied before the bad line was reached
        // would show.
        diag::udp_echo_settings read = some_settings();
        read.enable = false;
        EXPECT_FALSE(diag::udp_echo_config_parse(text, &read));
        EXPECT_FALSE(read.enable) << "untouched";
    }
    diag::udp_echo_settings read{};
    EXPECT_TRUE(diag::udp_echo_config_parse("Interface=nosuchdev0", &read))
        << "a device that is not there yet may appear after the start";
}

class UdpEchoConfigFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlibdiagnosticsLogType = 2; // refusals on the console, never the machine's log
        const char *base = std::getenv("TMPDIR");
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the
        // result is the directory's real name.
        std::string pattern = std::string(base ? base : "/tmp") + "/udp_echo_config_test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/udpecho.conf";
    }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so whatever a test left there, temporary files
        // included, goes first.
        for (const test_dirs::entry &e : test_dirs::entries_of(dir_))
            ::unlink((dir_ + "/" + e.name).c_str());
        ::rmdir(dir_.c_str());
    }
    // Writes raw text past the config writer, to plant contents it would not produce. A failed
    // ASSERT in here leaves only this helper, not the calling test.
    void put(const std::string &text)
    {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
    }
    std::string dir_, path_;
};

TEST_F(UdpEchoConfigFile, WrittenWholeWithTheDaemonsModeAndReadBack)
{
    ASSERT_EQ(diag::udp_echo_config_write(path_.c_str(), some_settings()), 0);
    struct stat st{};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so a stray one of
    // those fails too.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const auto entries = test_dirs::entries_of(dir_);
    ASSERT_EQ(entries.size(), 1u) << "no temporary file left beside it";
    diag::udp_echo_settings read{};
    ASSERT_EQ(diag::udp_echo_config_read(path_.c_str(), &read), 0);
    expect_same(read, some_settings());

    // Writes over the existing file: the second content must replace the first.
    diag::udp_echo_settings off = some_settings();
    off.enable = false;
    ASSERT_EQ(diag::udp_echo_config_write(path_.c_str(), off), 0);
    ASSERT_EQ(diag::udp_echo_config_read(path_.c_str(), &read), 0);
    EXPECT_FALSE(read.enable);
}

TEST_F(UdpEchoConfigFile, NoFileBadFileOrLongFileReadsAsOff)
{
    // Starts enabled on purpose: an error return must still overwrite the struct with the
    // defaults, so a caller that ignores the code does not run the server.
    diag::udp_echo_settings read = some_settings();
    EXPECT_EQ(diag::udp_echo_config_read(path_.c_str(), &read), -ENOENT);
    expect_same(read, diag::udp_echo_default_settings());

    put("Enable=true\nUDPPort=99999\n");
    read = some_settings();
    EXPECT_EQ(diag::udp_echo_config_read(path_.c_str(), &read), -EINVAL);
    EXPECT_FALSE(read.enable);

    // Each line here is acceptable by itself; only the length, 5014 bytes, is wrong. Parsing just
    // the first part would switch the server on from a file read incompletely.
    put("Enable=true\n#" + std::string(5000, 'x') + "\n");
    read = some_settings();
    EXPECT_EQ(diag::udp_echo_config_read(path_.c_str(), &read), -EINVAL);
    EXPECT_FALSE(read.enable);
}

TEST_F(UdpEchoConfigFile, AMissingOrForeignDirectoryIsRefusedAndNothingWritten)
{
    const std::string missing = dir_ + "/nosuch/udpecho.conf";
    EXPECT_EQ(diag::udp_echo_config_write(missing.c_str(), some_settings()), -ENOENT);
    // chmod is not subject to the umask, so the directory really becomes writable by others. The
    // mode goes back to 0700 before the listing, which also proves that no temporary file was left
    // by the refused write.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    EXPECT_EQ(diag::udp_echo_config_write(path_.c_str(), some_settings()), -EPERM) << "writable by others";
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    EXPECT_TRUE(test_dirs::entries_of(dir_).empty());
}

TEST(UdpEchoConfigPath, TheBuildsPathUnlessATestSetsAnother)
{
    EXPECT_STREQ(diag::udp_echo_config_path(), diag::kUdpEchoConfigPath);
    EXPECT_EQ(diag::kUdpEchoConfigPath[0], '/');
    diag::udp_echo_config_path_set("/elsewhere/udpecho.conf");
    EXPECT_STREQ(diag::udp_echo_config_path(), "/elsewhere/udpecho.conf");
    // Null brings the built-in path back. Without this the override would stay set for later tests
    // in the same process, and the first check above would fail on a repeated run.
    diag::udp_echo_config_path_set(nullptr);
    EXPECT_STREQ(diag::udp_echo_config_path(), diag::kUdpEchoConfigPath);
}

} // namespace
