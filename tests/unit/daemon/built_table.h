// A result table built by the daemon, parsed back the way a listener's
// library would: one field at a time by name and type.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

extern "C" {
#include <libubox/blobmsg.h>
}

// Owns one message buffer from construction to destruction. Copying is deleted because two objects
// would free the same memory. Pointers from find and text lead into the buffer, so they hold only
// while the table lives and nothing is added, since adding may move the buffer.
class built_table {
public:
    built_table() { blobmsg_buf_init(&buf_); }
    ~built_table() { blob_buf_free(&buf_); }
    built_table(const built_table &) = delete;
    built_table &operator=(const built_table &) = delete;

    blob_buf *buf() { return &buf_; }

    blob_attr *find(const char *name, int type)
    {
        blobmsg_policy policy{name, static_cast<enum blobmsg_type>(type)};
        blob_attr *slot = nullptr;
        blobmsg_parse(&policy, 1, &slot, blob_data(buf_.head), blob_len(buf_.head));
        return slot;
    }
    // The unspecified type matches a field of any type, so this tests the name alone.
    bool has(const char *name) { return find(name, BLOBMSG_TYPE_UNSPEC) != nullptr; }
    uint32_t u32(const char *name)
    {
        blob_attr *a = find(name, BLOBMSG_TYPE_INT32);
        EXPECT_NE(a, nullptr) << name;
        // The failed expectation does not stop the test, so an unlikely number is returned instead
        // of reading a null attribute.
        return a ? blobmsg_get_u32(a) : 12345;
    }
    int32_t i32(const char *name)
    {
        blob_attr *a = find(name, BLOBMSG_TYPE_INT32);
        EXPECT_NE(a, nullptr) << name;
        return a ? static_cast<int32_t>(blobmsg_get_u32(a)) : -12345;
    }
    const char *text(const char *name)
    {
        blob_attr *a = find(name, BLOBMSG_TYPE_STRING);
        EXPECT_NE(a, nullptr) << name;
        return a ? blobmsg_get_string(a) : "<absent>";
    }
    std::string str(const char *name) { return text(name); }

private:
    blob_buf buf_{};
};
