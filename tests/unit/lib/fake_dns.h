// A name server on loopback for the resolver's tests: answers A and AAAA
// queries from a table, NODATA for a known name without that family,
// NXDOMAIN for every other name and question; or stays silent, to all
// queries or to AAAA queries only (as some old forwarders do); or refuses
// every query (REFUSED). Nothing leaves the machine.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fake {

// The server runs on one thread of its own: it waits on a UDP socket, checks and counts each
// query, then turns a copy of it into the reply, unless the mode says to stay silent. The table
// and the mode are fixed at construction, so the thread reads them without a lock; only the stop
// flag and the query count are shared while it runs, and both are atomic. Apart from the server,
// conf_file keeps a configuration text on disk for as long as the object lives.
struct dns_record {
    std::string name;
    std::vector<std::string> addresses; // numeric, either family
};

class dns_server {
public:
    enum class mode { answer, silent, silent_to_aaaa, refuse };

    explicit dns_server(std::vector<dns_record> records = {}, mode how = mode::answer)
        : records_(std::move(records)), mode_(how)
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        // No port was set before the bind, so the kernel picked a free one; it is read back here
        // for servers() and address().
        socklen_t length = sizeof address_;
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address_), &length);
        // Started last, since serve() uses the socket at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~dns_server()
    {
        // The thread sees the flag after at most one 20 ms poll; joining before the close keeps it
        // from using a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    dns_server(const dns_server &) = delete;
    dns_server &operator=(const dns_server &) = delete;

    // c-ares's server list text: "127.0.0.1:PORT".
    std::string servers() const { return "127.0.0.1:" + std::to_string(ntohs(address_.sin_port)); }
    const sockaddr_in &address() const { return address_; }
    // Counts the queries left unanswered too.
    int queries() const { return queries_; }

private:
    static constexpr std::uint16_t kTypeA = 1;
    static constexpr std::uint16_t kTypeAAAA = 28;

    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            unsigned char packet[512];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            ssize_t got = ::recvfrom(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from),
                                     &from_length);
            std::string name;
            // A failed receive gives -1, which question_end() turns down as too short.
            std::size_t end = question_end(packet, got, name);
            if (end == 0)
                continue;
            ++queries_;
            // The question ends with two bytes of type and two of class, so the type starts at end
            // - 4.
            std::uint16_t type = static_cast<std::uint16_t>(packet[end - 4] << 8 | packet[end - 3]);
            if (mode_ == mode::silent || (mode_ == mode::silent_to_aaaa && type == kTypeAAAA))
                continue;
            // Keeps the query's ID and question, and drops whatever followed the question.
            std::vector<unsigned char> reply(packet, packet + end);
            if (mode_ == mode::refuse)
                refuse(reply);
            else
                answer(reply, name, type);
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), from_length);
        }
    }

    void answer(std::vector<unsigned char> &reply, const std::string &name, std::uint16_t type) const
    {
        reply[2] = static_cast<unsigned char>(0x80 | 0x04 | (reply[2] & 0x01)); // response, authoritative, RD kept
        // Clears the answer, authority and additional counts: records the query carried there were
        // cut off, and a count left over would announce them.
        std::memset(reply.data() + 6, 0, 6);
        const dns_record *record = find(name);
        if (!record) {
            reply[3] = 0x80 | 3; // recursion available, NXDOMAIN
            return;
        }
        reply[3] = 0x80;
        int count = 0;
        for (const std::string &text : record->addresses) {
            unsigned char bytes[16];
            bool v6 = text.find(':') != std::string::npos;
            // A type other than A or AAAA skips every address, so a known name then gets no error
            // and zero answers.
            if ((type == kTypeA && v6) || (type == kTypeAAAA && !v6) || (type != kTypeA && type != kTypeAAAA))
                continue;
            ::inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), bytes);
            unsigned char size = v6 ? 16 : 4;
            // A pointer to offset 12 (the question's name), the type, class IN, a TTL of 60
            // seconds and the address length.
            unsigned char head[] = {0xc0, 0x0c, static_cast<unsigned char>(type >> 8),
                                    static_cast<unsigned char>(type), 0, 1, 0, 0, 0, 60, 0, size};
            reply.insert(reply.end(), head, head + sizeof head);
            reply.insert(reply.end(), bytes, bytes + size);
            ++count;
        }
        reply[7] = static_cast<unsigned char>(count);
    }

    static void refuse(std::vector<unsigned char> &reply)
    {
        reply[2] = static_cast<unsigned char>(0x80 | (reply[2] & 0x01)); // response, RD kept
        reply[3] = 0x80 | 5;                                               // REFUSED
        std::memset(reply.data() + 6, 0, 6);
    }

    const dns_record *find(const std::string &name) const
    {
        // DNS names compare without regard to case; the first match wins.
        for (const dns_record &r : records_)
            if (::strcasecmp(r.name.c_str(), name.c_str()) == 0)
                return &r;
        return nullptr;
    }

    // The end of the one question (its type and class included), 0 for no
    // query of ours; name gets the question's name.
    static std::size_t question_end(const unsigned char *packet, ssize_t length, std::string &name)
    {
        if (length < 12 || (packet[2] & 0x80) || packet[5] != 1)
            return 0;
        std::size_t at = 12;
        // Labels "foo" and "io" move at from 12 to 16 to 19, where the zero byte stands; name is
        // then "foo.io" and the end 24.
        while (at < static_cast<std::size_t>(length) && packet[at] != 0) {
            std::size_t label = packet[at];
            if (at + 1 + label > static_cast<std::size_t>(length))
                return 0;
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char *>(packet + at + 1), label);
            at += label + 1;
        }
        at += 1 + 4;
        return at <= static_cast<std::size_t>(length) ? at : 0;
    }

    std::vector<dns_record> records_;
    mode mode_;
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_;
};

// A resolv.conf of the test's own (a private temporary folder), so that no
// test reads the machine's; removed with the object.
class conf_file {
public:
    explicit conf_file(const std::string &text)
    {
        const char *base = std::getenv("TMPDIR");
        // mkdtemp replaces the X's in place, so path_ can only be built after it.
        dir_ = std::string(base ? base : "/tmp") + "/resolver_test.XXXXXX";
        if (!::mkdtemp(dir_.data()))
            dir_.clear();
        path_ = dir_ + "/resolv.conf";
        write(text);
    }
    ~conf_file()
    {
        // The file goes first, as rmdir removes only an empty folder.
        std::remove(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    conf_file(const conf_file &) = delete;
    conf_file &operator=(const conf_file &) = delete;

    void write(const std::string &text) const
    {
        // Truncates, so a later call replaces the whole text under the same path.
        std::FILE *file = std::fopen(path_.c_str(), "w");
        if (!file)
            return;
        std::fputs(text.c_str(), file);
        std::fclose(file);
    }
    const char *path() const { return path_.c_str(); }

private:
    std::string dir_;
    std::string path_;
};

} // namespace fake
