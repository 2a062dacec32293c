// Writes the fields of a bus table one by one and remembers whether the
// buffer ever failed to grow, so a builder checks once at its end.
#pragma once

#include <cstdint>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubus.h>
}

namespace diag {

class table_writer {
public:
    explicit table_writer(blob_buf *buf) : buf_(buf) {}

    // Counts and times are the model's unsignedInt, which agents read as a
    // signed 32-bit integer: clamped to 0 .. INT32_MAX.
    void number(const char *name, int64_t value)
    {
        const uint32_t field = value < 0 ? 0u : value > INT32_MAX ? uint32_t{INT32_MAX} : static_cast<uint32_t>(value);
        note(blobmsg_add_u32(buf_, name, field));
    }
    void text(const char *name, const char *value) { note(blobmsg_add_string(buf_, name, value ? value : "")); }
    void flag(const char *name, bool value) { note(blobmsg_add_u8(buf_, name, value ? 1 : 0)); }
    void *open(const char *name, bool array)
    {
        void *cookie = blobmsg_open_nested(buf_, name, array);
        if (!cookie)
            failed_ = true;
        return cookie;
    }
    void close(void *cookie)
    {
        if (cookie)
            blob_nest_end(buf_, cookie);
    }
    int status() const { return failed_ ? UBUS_STATUS_NO_MEMORY : UBUS_STATUS_OK; }

private:
    void note(int rc)
    {
        if (rc != 0)
            failed_ = true;
    }
    blob_buf *buf_;
    bool failed_ = false;
};

} // namespace diag
