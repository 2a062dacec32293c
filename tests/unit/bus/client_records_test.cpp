// The client library's records as code written for the bus expects them
// (members in their documented order), and which access entries
// acl_for_each hands out for a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libubus.h>
}

namespace {

// Guards the layout that separately compiled users of the structure depend on: moving a member
// changes the offsets built into their code.
TEST(ClientRecords, ContextMembersInOrder)
{
    const size_t order[] = {
        offsetof(ubus_context, requests),      offsetof(ubus_context, objects),
        offsetof(ubus_context, pending),       offsetof(ubus_context, sock),
        offsetof(ubus_context, pending_timer), offsetof(ubus_context, local_id),
        offsetof(ubus_context, request_seq),   offsetof(ubus_context, cancel_poll),
        offsetof(ubus_context, stack_depth),   offsetof(ubus_context, connection_lost),
        offsetof(ubus_context, monitor_cb),    offsetof(ubus_context, msgbuf),
        offsetof(ubus_context, msgbuf_data_len), offsetof(ubus_context, msgbuf_reduction_counter),
        offsetof(ubus_context, auto_subscribers), offsetof(ubus_context, auto_subscribe_event_handler),
    };
    EXPECT_EQ(order[0], 0u);
    // Comparing neighbours is enough, since strictly rising offsets put the whole list in order.
    // Equal offsets fail too.
    for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); i++)
        EXPECT_LT(order[i - 1], order[i]) << "member " << i;
    // The two arms of the union share their start.
    EXPECT_EQ(offsetof(ubus_context, request_handler), offsetof(ubus_context, auto_subscribers));
    // The header opens the record, so a pointer to the record also points to its header.
    EXPECT_EQ(offsetof(ubus_msghdr_buf, hdr), 0u);
    EXPECT_LT(offsetof(ubus_msghdr_buf, hdr), offsetof(ubus_msghdr_buf, data));
}

TEST(ClientRecords, RequestMembersInOrder)
{
    const size_t order[] = {
        offsetof(ubus_request, list),        offsetof(ubus_request, pending),
        offsetof(ubus_request, status_code), offsetof(ubus_request, status_msg),
        offsetof(ubus_request, blocked),     offsetof(ubus_request, cancelled),
        offsetof(ubus_request, notify),      offsetof(ubus_request, peer),
        offsetof(ubus_request, seq),         offsetof(ubus_request, raw_data_cb),
        offsetof(ubus_request, data_cb),     offsetof(ubus_request, fd_cb),
        offsetof(ubus_request, complete_cb), offsetof(ubus_request, fd),
        offsetof(ubus_request, ctx),         offsetof(ubus_request, priv),
    };
    for (size_t i = 1; i < sizeof(order) / sizeof(order[0]); i++)
        EXPECT_LT(order[i - 1], order[i]) << "member " << i;
    // With req at offset 0, a pointer to the notify request and one to its embedded request are
    // the same address.
    EXPECT_EQ(offsetof(ubus_notify_request, req), 0u);
    // The id array has one entry more than the peer limit. sizeof works on the member without an
    // object.
    EXPECT_EQ(sizeof(ubus_notify_request::id) / sizeof(uint32_t), (size_t)UBUS_MAX_NOTIFY_PEERS + 1);
}

// Entries of three objects for users and groups, in the tree as the
// library files them.
class AclEntries : public ::testing::Test {
protected:
    // The tree links the avl nodes inside this array and owns nothing, so the entries must stay in
    // place until TearDown takes them out.
    acl_object entries[5] = {};

    // Files an entry under its object name alone; user and group are kept in key and play no part
    // in the tree order. "b" is added three times, so the insertion relies on acl_objects
    // accepting duplicates.
    void add(int i, const char *object, const char *user, const char *group)
    {
        acl_object *o = &entries[i];
        o->key = {user, group, object};
        o->avl.key = object;
        ASSERT_EQ(avl_insert(&acl_objects, &o->avl), 0);
    }

    // The entries go in out of name order and with those for "b" spread out, so the tree has to
    // bring them together.
    void SetUp() override
    {
        add(0, "b", "alice", nullptr);
        add(1, "a", nullptr, "staff");
        add(2, "b", nullptr, "staff");
        add(3, "c", "bob", nullptr);
        add(4, "b", "bob", nullptr);
    }

    // acl_objects is global and outlives the fixture. Nodes left in it would point into a
    // destroyed array when the next test walks the tree.
    void TearDown() override
    {
        for (acl_object &o : entries)
            avl_delete(&acl_objects, &o.avl);
    }

    // Turns each entry handed out into "object:user", or "object:group" where there is no user,
    // for example "b:alice" or "a:staff". It relies on an entry having one of the two, as a null
    // string can't be appended.
    std::vector<std::string> walk(const char *object, const char *user, const char *group)
    {
        ubus_acl_key key = {user, group, object};
        std::vector<std::string> seen;
        acl_object *o;
        acl_for_each(o, &key)
        {
            seen.push_back(std::string(o->key.object) + ":" + (o->key.user ? o->key.user : o->key.group));
        }
        return seen;
    }
};

// A null object selects all objects, and a key without user and group selects all entries of its
// object. When both are given, either may match: "b" with bob and staff yields two entries. "a"
// with alice yields none, because the sole entry there is for the group staff.
TEST_F(AclEntries, KeySelects)
{
    struct {
        const char *object, *user, *group;
        std::vector<std::string> seen;
    } cases[] = {
        {nullptr, nullptr, nullptr, {"a:staff", "b:alice", "b:staff", "b:bob", "c:bob"}},
        {"b", nullptr, nullptr, {"b:alice", "b:staff", "b:bob"}},
        {"b", "bob", nullptr, {"b:bob"}},
        {"b", "bob", "staff", {"b:staff", "b:bob"}},
        {nullptr, "bob", nullptr, {"b:bob", "c:bob"}},
        {"a", "alice", nullptr, {}},
        {"d", nullptr, nullptr, {}},
    };
    // Both lists are sorted first, so the order in which acl_for_each visits entries for one
    // object is left open.
    for (const auto &c : cases) {
        auto seen = walk(c.object, c.user, c.group);
        std::sort(seen.begin(), seen.end());
        auto want = c.seen;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(seen, want) << (c.object ? c.object : "-") << " " << (c.user ? c.user : "-") << " "
                              << (c.group ? c.group : "-");
    }
}

} // namespace
