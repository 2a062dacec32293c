// ubusd: the bus broker. Options, the listening socket and accepting clients.
#include "acl.h"
#include "ubusd.h"

#include <diag/unique.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace {

const char *const default_acl_dir = "/usr/share/acl.d";
uloop_fd listener;
uloop_timeout accept_retry;

void usage(const char *prog)
{
    std::fprintf(stderr,
                 "Usage: %s [<options>]\n"
                 "Options:\n"
                 "  -s <socket>:\t\tSet the unix domain socket to listen on\n"
                 "  -A <dir>:\t\tRead the access rules from <dir>/*.json (default %s)\n"
                 "\n",
                 prog, default_acl_dir);
}

// Names of the peer's account; false when either has no entry (such peers
// are not served, the names go with every call they make).
bool account_names(uid_t uid, gid_t gid, char (&user)[ubusd::name_max], char (&grname)[ubusd::name_max])
{
    char buf[4096];
    passwd pw;
    passwd *pwp = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof(buf), &pwp) != 0 || !pwp)
        return false;
    if (std::snprintf(user, sizeof(user), "%s", pw.pw_name) >= (int)sizeof(user))
        return false;
    struct group gr;
    struct group *grp = nullptr;
    if (getgrgid_r(gid, &gr, buf, sizeof(buf), &grp) != 0 || !grp)
        return false;
    return std::snprintf(grname, sizeof(grname), "%s", gr.gr_name) < (int)sizeof(grname);
}

void accept_client(diag::unique_fd fd)
{
    ucred cred{};
    socklen_t len = sizeof(cred);
    char user[ubusd::name_max];
    char group[ubusd::name_max];
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !ubusd::client_may_connect(cred.uid))
        return;
    errno = 0;
    if (!account_names(cred.uid, cred.gid, user, group)) {
        int err = errno ? errno : ENOENT;
        syslog(LOG_ERR, "Failed getpwuid(): %s", std::strerror(err));
        std::fprintf(stderr, "ubusd: Failed getpwuid(): %s\n", std::strerror(err));
        return;
    }
    // Read before the peer gets HELLO: once it has that it may change or go.
    ubusd::peer_groups groups;
    ubusd::acl_read_groups(cred.pid, groups);
    if (ubusd::client *c = ubusd::client_create(fd.release(), cred.uid, cred.gid, user, group))
        c->groups = groups;
}

void listener_cb(uloop_fd *u, unsigned int)
{
    for (;;) {
        diag::unique_fd fd(::accept4(u->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (fd) {
            accept_client(std::move(fd));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors: the pending connection would wake us at once
            // again, so pause accepting for a moment instead of spinning.
            uloop_fd_delete(u);
            uloop_timeout_set(&accept_retry, 200);
        }
        break;
    }
    ubusd::clients_reap();
}

// Every client costs a descriptor, and so does every descriptor waiting in a
// queue: take all the process may have, and size the budget by it.
void raise_fd_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            std::fprintf(stderr, "ubusd: cannot raise the descriptor limit: %s\n", std::strerror(errno));
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    // An unlimited hard limit still leaves a finite descriptor table.
    long budget = lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > 1L << 20 ? 1L << 20 : (long)lim.rlim_cur;
    ubusd::clients_set_fd_budget(budget);
}

void make_dir(const char *dir)
{
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST)
        std::fprintf(stderr, "ubusd: cannot create %s: %s\n", dir, std::strerror(errno));
}

void make_socket_dir(const char *path)
{
    char dir[sizeof(sockaddr_un::sun_path)];
    std::snprintf(dir, sizeof(dir), "%s", path);
    char *slash = std::strrchr(dir, '/');
    if (!slash || slash == dir)
        return;
    *slash = '\0';
    make_dir(dir);
}

diag::unique_fd open_listener(const char *path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
        std::fprintf(stderr, "ubusd: socket path too long: %s\n", path);
        return diag::unique_fd();
    }
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    diag::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        std::perror("ubusd: socket");
        return fd;
    }
    ::unlink(path);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::chmod(path, 0666) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        std::fprintf(stderr, "ubusd: cannot listen on %s: %s\n", path, std::strerror(errno));
        return diag::unique_fd();
    }
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = UBUS_DEFAULT_SOCKET;
    const char *acl_dir = default_acl_dir;
    int opt;
    while ((opt = getopt(argc, argv, "s:A:")) != -1) {
        switch (opt) {
        case 's':
            path = optarg;
            break;
        case 'A':
            acl_dir = optarg;
            break;
        default:
            usage(argv[0]);
            return 1;
        }
    }
    if (optind < argc) {
        usage(argv[0]);
        return 1;
    }

    signal(SIGPIPE, SIG_IGN);
    raise_fd_limit();
    // SIGHUP reloads the ACL files; until the loop watches for it, it waits.
    ubusd::acl_hold_reload_signal();
    // Clients built with the default path look there even when we listen elsewhere.
    make_socket_dir(UBUS_DEFAULT_SOCKET);
    make_socket_dir(path);

    if (uloop_init() != 0) {
        std::fprintf(stderr, "ubusd: cannot initialise the event loop\n");
        return 1;
    }
    diag::unique_fd fd = open_listener(path);
    if (!fd)
        return 1;
    listener.fd = fd.get();
    listener.cb = listener_cb;
    accept_retry.cb = [](uloop_timeout *) { uloop_fd_add(&listener, ULOOP_READ); };
    uloop_fd_add(&listener, ULOOP_READ);
    if (!ubusd::acl_start(acl_dir)) {
        ::unlink(path);
        return 1;
    }

    uloop_run();

    ubusd::clients_shutdown();
    ubusd::acl_stop();
    uloop_fd_delete(&listener);
    fd.reset();
    ::unlink(path);
    uloop_done();
    return 0;
}
