// The broker's ACL rules: patterns, which files are trusted, and how the
// pool of files grants an operation to whom.
#include <gtest/gtest.h>

#include "ubusd/acl.h"

#include <cstring>

namespace {

using ubusd::acl_op;

// The star also stands for an empty rest, so "pub.*" takes "pub.", but not "pub", because the dot
// belongs to the prefix. Without a trailing star the whole name must be equal, and in "a*b" the
// star matches only itself.
TEST(AclPattern, TrailingStarIsAPrefixElsewhereOrdinary)
{
    struct {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"pub.*", "pub.", true},   {"pub.*", "pub.status", true}, {"pub.*", "pub", false},
        {"*", "", true},           {"*", "anything", true},       {"exact", "exact", true},
        {"exact", "exact2", false}, {"a*b", "a*b", true},         {"a*b", "axb", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ubusd::acl_pattern_matches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// Write permission for group or others is refused, and so is execute permission for others (0645),
// while execute for owner (0744) or group (0654) is accepted. The directory row has that same
// execute bit for others yet expects skip, so the file type must be decided before the
// permissions.
TEST(AclFile, OnlyRootOwnedFilesNobodyElseMayChange)
{
    struct {
        mode_t mode;
        uid_t uid;
        gid_t gid;
        ubusd::acl_file_verdict verdict;
    } cases[] = {
        {S_IFREG | 0644, 0, 0, ubusd::acl_file_verdict::usable},
        {S_IFREG | 0600, 0, 0, ubusd::acl_file_verdict::usable},
        {S_IFREG | 0744, 0, 0, ubusd::acl_file_verdict::usable},
        {S_IFREG | 0654, 0, 0, ubusd::acl_file_verdict::usable},
        {S_IFREG | 0664, 0, 0, ubusd::acl_file_verdict::wrong_permissions},
        {S_IFREG | 0646, 0, 0, ubusd::acl_file_verdict::wrong_permissions},
        {S_IFREG | 0645, 0, 0, ubusd::acl_file_verdict::wrong_permissions},
        {S_IFREG | 0644, 1, 0, ubusd::acl_file_verdict::wrong_owner},
        {S_IFREG | 0644, 0, 1, ubusd::acl_file_verdict::wrong_owner},
        {S_IFDIR | 0755, 0, 0, ubusd::acl_file_verdict::skip},
    };
    for (const auto &c : cases) {
        // The check takes a filled stat record, so the cases need no real files and no root
        // rights.
        struct stat st {};
        st.st_mode = c.mode;
        st.st_uid = c.uid;
        st.st_gid = c.gid;
        EXPECT_EQ(ubusd::acl_check_file(st), c.verdict) << std::oct << c.mode << " " << c.uid << ":" << c.gid;
    }
}

// Gives null for refused text; otherwise the caller owns the file and must release it, alone or as
// part of a pool.
ubusd::acl_file *parse(const char *text) { return ubusd::acl_file_parse(text, std::strlen(text)); }

// An empty text, an array, a string, a cut-off object and a number are all refused, but text after
// a complete object is tolerated.
TEST(AclFile, OnlyAJsonObjectParses)
{
    for (const char *bad : {"", "[]", "\"x\"", "{\"user\":", "42"})
        EXPECT_EQ(parse(bad), nullptr) << bad;
    ubusd::acl_file *f = parse("{\"group\":\"no-such-group-here\"} trailing");
    ASSERT_NE(f, nullptr);
    // An unknown group stands for gid 0.
    EXPECT_TRUE(ubusd::acl_file_applies(f, {1000, 0, nullptr, 0}));
    ubusd::acl_file_free(f);
}

// Three files form one pool: one for user root, one for group root, and one naming no principal.
// Each row asks whether a file that applies to the identity also grants the operation on that
// name.
TEST(AclPool, AnyMatchingFileOfThePrincipalGrants)
{
    // uid 0 exists everywhere as "root"; group rules use gid 0 the same way.
    ubusd::acl_file *user = parse(R"({"user":"root","access":{"probe":{"methods":["ping"]},)"
                                  R"("pub.*":{"methods":["*"]},"meta":{"acl":{}}},"publish":["mine.*"],)"
                                  R"("send":["ev.one"],"listen":["test.*"],"subscribe":["probe"]})");
    ubusd::acl_file *group = parse(R"({"group":"root","user-not":"x","listen":["*"]})");
    ubusd::acl_file *nobody = parse(R"({"access":{"*":{"methods":["*"]}}})");
    // Checked before linking, since the next lines write through these pointers.
    ASSERT_TRUE(user && group && nobody);
    // The pool is a plain list chained by next, and its head stands for the whole pool in the
    // calls below.
    user->next = group;
    group->next = nobody;
    const gid_t extra[] = {0};
    // uid 0 but primary gid 100, so only the user file applies. That is why listening to "" is
    // refused here although the group file's "*" would allow it.
    const ubusd::acl_identity as_user{0, 100, nullptr, 0};
    const ubusd::acl_identity other{5, 100, nullptr, 0};
    // Same uid and primary gid as the identity above; gid 0 comes only from the supplementary
    // list, so the two differ in nothing but that.
    const ubusd::acl_identity in_group{5, 100, extra, 1};
    struct {
        const ubusd::acl_identity *who;
        acl_op op;
        const char *name, *method;
        bool granted;
    } cases[] = {
        {&as_user, acl_op::invoke, "probe", "ping", true},
        {&as_user, acl_op::invoke, "probe", "tracert", false},
        {&as_user, acl_op::lookup, "pub.status", "set", true},
        {&as_user, acl_op::invoke, "meta", "get", false}, // an entry without methods grants none
        {&as_user, acl_op::publish, "mine.x", nullptr, true},
        {&as_user, acl_op::publish, "other", nullptr, false},
        {&as_user, acl_op::send, "ev.one", nullptr, true},
        {&as_user, acl_op::send, "ev.two", nullptr, false},
        {&as_user, acl_op::listen, "test.", nullptr, true},
        {&as_user, acl_op::listen, "", nullptr, false},
        {&as_user, acl_op::subscribe, "probe", nullptr, true},
        {&other, acl_op::invoke, "probe", "ping", false}, // a file with neither user nor group counts for nobody
        {&other, acl_op::listen, "", nullptr, false},
        {&in_group, acl_op::listen, "", nullptr, true}, // supplementary group
        {&in_group, acl_op::invoke, "probe", "ping", false},
    };
    // The method is null for operations that concern no method, and the message prints it as empty
    // text.
    for (const auto &c : cases)
        EXPECT_EQ(ubusd::acl_pool_grants(user, *c.who, c.op, c.name, c.method), c.granted)
            << c.who->uid << " " << (int)c.op << " " << c.name << " " << (c.method ? c.method : "");
    ubusd::acl_pool_free(user);
}

} // namespace
