// ACL files of the broker: which files are trusted, what they say, and the
// pool of rules they form. The rules stay blobmsg as read; every check walks
// them (the files are short, and a reload then only swaps one list).
#include "acl.h"

#include <diag/unique.h>

#include <json-c/json.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <sys/signalfd.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

namespace ubusd {

namespace {

// A rule file is a few kilobytes; anything far beyond that is not one.
constexpr size_t acl_file_max = 1024 * 1024;

// Head of the rules in force. acl_load builds a new list and frees this one, so a pointer obtained
// from acl_rules() must not be kept across a load.
acl_file *pool;
// Goes up once for each acl_load that returns true, including one that empties the pool because
// the folder was refused.
uint32_t generation;
// Borrowed from the caller of acl_start and read again on every reload, so the string must stay
// valid while the watch is registered.
const char *rules_dir;
// Owns the signalfd. reload_watch holds the same number without owning it, so the watch is deleted
// before this is reset.
diag::unique_fd reload_fd;
uloop_fd reload_watch;

// Formats the message twice, and a va_list is used up by one pass, hence the second va_start.
__attribute__((format(printf, 2, 3))) void acl_log(int prio, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(prio, fmt, ap);
    va_end(ap);
    // Also on stderr: where no syslog runs (sandboxes, a terminal) the
    // reason a file was not used must still be visible.
    va_start(ap, fmt);
    std::fputs("ubusd: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

// Finds a top-level key of the file. One of another type counts as absent: "publish" given as a
// string is no publish list. The rules are a bare blob without a name of their own, so this walks
// with blob_for_each_attr, unlike table_member.
blob_attr *member(const acl_file *f, const char *key, int type)
{
    blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, f->rules, rem)
    {
        if (blobmsg_type(pos) == type && std::strcmp(blobmsg_name(pos), key) == 0)
            return pos;
    }
    return nullptr;
}

blob_attr *table_member(blob_attr *table, const char *key, int type)
{
    blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, table, rem)
    {
        if (blobmsg_type(pos) == type && std::strcmp(blobmsg_name(pos), key) == 0)
            return pos;
    }
    return nullptr;
}

// Whether a string item of list matches name as a pattern.
bool list_matches(blob_attr *list, const char *name)
{
    blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, list, rem)
    {
        if (blobmsg_type(pos) == BLOBMSG_TYPE_STRING && acl_pattern_matches(blobmsg_get_string(pos), name))
            return true;
    }
    return false;
}

// Only a lone "*" is a wildcard here. Method names are not patterns: "get*" grants a method
// literally called "get*" and nothing else.
bool methods_grant(blob_attr *entry, const char *method)
{
    blob_attr *methods = table_member(entry, "methods", BLOBMSG_TYPE_ARRAY);
    blob_attr *pos;
    size_t rem;
    blobmsg_for_each_attr(pos, methods, rem)
    {
        if (blobmsg_type(pos) != BLOBMSG_TYPE_STRING)
            continue;
        const char *m = blobmsg_get_string(pos);
        if (std::strcmp(m, "*") == 0 || std::strcmp(m, method) == 0)
            return true;
    }
    return false;
}

// Entries add up: a matching path whose methods do not cover the call does not end the search.
// With "net.*" allowing "status" and "net.lan" allowing "up", a call of "up" on "net.lan" fails
// the first entry and is granted by the second.
bool access_grants(const acl_file *f, const char *path, const char *method)
{
    blob_attr *access = acl_access_entries(f);
    blob_attr *entry;
    size_t rem;
    blobmsg_for_each_attr(entry, access, rem)
    {
        if (blobmsg_type(entry) == BLOBMSG_TYPE_TABLE && acl_pattern_matches(blobmsg_name(entry), path) &&
            methods_grant(entry, method))
            return true;
    }
    return false;
}

// Key of the pattern list for an operation. The two that go by path and method have no list;
// file_grants handles them before asking here, so the nullptr never reaches a strcmp.
const char *list_key(acl_op op)
{
    switch (op) {
    case acl_op::publish:
        return "publish";
    case acl_op::subscribe:
        return "subscribe";
    case acl_op::listen:
        return "listen";
    case acl_op::send:
        return "send";
    case acl_op::invoke:
    case acl_op::lookup:
        break;
    }
    return nullptr;
}

bool file_grants(const acl_file *f, acl_op op, const char *name, const char *method)
{
    if (op == acl_op::invoke || op == acl_op::lookup)
        return method && access_grants(f, name, method);
    // A file without this list grants nothing: member gives nullptr and the walk in list_matches
    // has no items.
    return list_matches(member(f, list_key(op), BLOBMSG_TYPE_ARRAY), name);
}

// Whom the file is for: "user" wins; an unknown group name stands for gid 0.
void resolve_principal(acl_file *f)
{
    // Backs the strings of the passwd or group entry and is gone on return, so only the numeric id
    // is kept from the lookup.
    char buf[4096];
    if (blob_attr *user = member(f, "user", BLOBMSG_TYPE_STRING)) {
        f->by_user = true;
        f->principal = blobmsg_get_string(user);
        passwd pw;
        passwd *found = nullptr;
        // getpwnam_r also returns 0 when there is no such user and then leaves found null, so both
        // are tested. The id 0 stored for an unknown user is not compared with anyone, because
        // acl_file_applies tests known first.
        f->known = getpwnam_r(f->principal, &pw, buf, sizeof(buf), &found) == 0 && found;
        f->id = f->known ? found->pw_uid : 0;
        return;
    }
    // With neither key, principal stays null and the file applies to nobody.
    if (blob_attr *grp = member(f, "group", BLOBMSG_TYPE_STRING)) {
        f->principal = blobmsg_get_string(grp);
        struct group gr;
        struct group *found = nullptr;
        f->known = true;
        f->id = getgrnam_r(f->principal, &gr, buf, sizeof(buf), &found) == 0 && found ? found->gr_gid : 0;
    }
}

// Reads at most acl_file_max bytes plus one, so an oversized file shows as such.
diag::unique_malloc<char[]> read_all(int fd, size_t &len)
{
    // Room for the limit, the one byte that proves a file too long, and the terminator: 1048576 +
    // 2.
    diag::unique_malloc<char[]> text(static_cast<char *>(std::malloc(acl_file_max + 2)));
    len = 0;
    if (!text)
        return text;
    // Inside the loop at least one byte is still asked for, so a read of 0 can only mean the end
    // of the file.
    while (len <= acl_file_max) {
        ssize_t n = ::read(fd, text.get() + len, acl_file_max + 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return nullptr;
        if (n == 0)
            break;
        len += (size_t)n;
    }
    text[len] = '\0';
    return text;
}

// Opened first and checked on the descriptor, so the file read is the one checked.
// name is a file of the folder open at dir; path names it in the log. A
// symbolic link is not followed: whoever could plant it chose the file.
acl_file *load_file(int dir, const char *name, const char *path)
{
    // O_NONBLOCK keeps a FIFO without a writer from stalling the broker in the open, before the
    // file type can be checked.
    diag::unique_fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat st;
    if (!fd && errno == ELOOP) {
        acl_log(LOG_ERR, "%s is a symbolic link, not followed", path);
        return nullptr;
    }
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        acl_log(LOG_ERR, "%s cannot be opened: %s", path, std::strerror(errno));
        return nullptr;
    }
    switch (acl_check_file(st)) {
    case acl_file_verdict::skip:
        return nullptr;
    case acl_file_verdict::wrong_owner:
        acl_log(LOG_ERR, "%s has wrong owner", path);
        return nullptr;
    case acl_file_verdict::wrong_permissions:
        acl_log(LOG_ERR, "%s has wrong permissions", path);
        return nullptr;
    case acl_file_verdict::usable:
        break;
    }
    acl_log(LOG_INFO, "loading %s", path);
    size_t len = 0;
    diag::unique_malloc<char[]> text = read_all(fd.get(), len);
    // A read error and an oversized file both end up as nullptr here, and so are logged as parse
    // failures too.
    acl_file *f = text && len <= acl_file_max ? acl_file_parse(text.get(), len) : nullptr;
    if (!f)
        acl_log(LOG_ERR, "failed to parse %s", path);
    return f;
}

struct glob_owner {
    glob_t g{};
    ~glob_owner() { globfree(&g); }
};

// Runs when SIGHUP is pending. The event goes out only if acl_load replaced the rules, so
// listeners are not told of a reload that changed nothing.
void reload_cb(uloop_fd *u, unsigned int)
{
    signalfd_siginfo si;
    bool asked = false;
    // Empties the descriptor, which would otherwise stay readable and call this again. It is
    // non-blocking, so the read that finds nothing ends the loop.
    while (::read(u->fd, &si, sizeof(si)) == (ssize_t)sizeof(si))
        asked = true;
    if (!asked || !acl_load(rules_dir))
        return;
    blob_buf b{};
    blob_buf_init(&b, 0);
    blobmsg_add_u32(&b, "sequence", generation);
    broker_event("ubus.acl.sequence", blob_data(b.head), blob_len(b.head));
    blob_buf_free(&b);
    clients_reap();
}

} // namespace

// "net.*" compares the first 4 characters, so it matches "net.lan" but not "net". A lone "*"
// compares none and matches every name. A star elsewhere is an ordinary character.
bool acl_pattern_matches(const char *pattern, const char *name)
{
    size_t len = std::strlen(pattern);
    if (len > 0 && pattern[len - 1] == '*')
        return std::strncmp(pattern, name, len - 1) == 0;
    return std::strcmp(pattern, name) == 0;
}

acl_file_verdict acl_check_file(const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return acl_file_verdict::skip;
    if (st.st_uid != 0 || st.st_gid != 0)
        return acl_file_verdict::wrong_owner;
    // Mode 0644 passes; 0664 fails for group write and 0755 for execution by others.
    if (st.st_mode & (S_IWGRP | S_IWOTH | S_IXOTH))
        return acl_file_verdict::wrong_permissions;
    return acl_file_verdict::usable;
}

acl_file *acl_file_parse(const char *text, size_t len)
{
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return nullptr;
    // load_file passes at most 1048576 bytes, which fits the int.
    json_object *obj = json_tokener_parse_ex(tok, text, (int)len);
    json_tokener_free(tok);
    if (!obj || !json_object_is_type(obj, json_type_object)) {
        json_object_put(obj);
        return nullptr;
    }
    blob_buf b{};
    blob_buf_init(&b, 0);
    bool ok = blobmsg_add_object(&b, obj);
    json_object_put(obj);
    // Zeroed memory matters: resolve_principal sets only the fields it finds a key for, and next
    // must be null at the end of the list.
    auto *f = ok ? static_cast<acl_file *>(std::calloc(1, sizeof(acl_file))) : nullptr;
    if (f) {
        // The copy outlives b. It has to exist before resolve_principal runs, since principal
        // points into it.
        f->rules = blob_memdup(b.head);
        if (f->rules) {
            resolve_principal(f);
        } else {
            std::free(f);
            f = nullptr;
        }
    }
    blob_buf_free(&b);
    return f;
}

// principal is not freed separately because it lies inside rules.
void acl_file_free(acl_file *f)
{
    if (!f)
        return;
    std::free(f->rules);
    std::free(f);
}

void acl_pool_free(acl_file *p)
{
    while (p) {
        acl_file *next = p->next;
        acl_file_free(p);
        p = next;
    }
}

// A user file looks at the uid alone. A group file accepts the primary gid or any supplementary
// group recorded for the client.
bool acl_file_applies(const acl_file *f, const acl_identity &who)
{
    if (!f->principal || !f->known)
        return false;
    if (f->by_user)
        return who.uid == f->id;
    if (who.gid == f->id)
        return true;
    for (int i = 0; i < who.ngroups; i++)
        if (who.groups[i] == f->id)
            return true;
    return false;
}

// Files can only add rights: the first one that applies and grants decides, and an empty pool
// grants nothing.
bool acl_pool_grants(const acl_file *p, const acl_identity &who, acl_op op, const char *name, const char *method)
{
    if (!name)
        return false;
    for (; p; p = p->next)
        if (acl_file_applies(p, who) && file_grants(p, op, name, method))
            return true;
    return false;
}

blob_attr *acl_access_entries(const acl_file *f) { return member(f, "access", BLOBMSG_TYPE_TABLE); }

const acl_file *acl_rules() { return pool; }

uint32_t acl_generation() { return generation; }

bool acl_load(const char *dir)
{
    char pattern[4096];
    // snprintf returns the length it needed, so a value of 4096 or more means truncation. The
    // suffix takes 7 characters, which leaves 4088 for dir.
    if (std::snprintf(pattern, sizeof(pattern), "%s/*.json", dir) >= (int)sizeof(pattern)) {
        acl_log(LOG_ERR, "ACL directory name too long: %s", dir);
        return false;
    }
    // The folder is held open while its files are read, and trusted as its
    // files are: whoever may change it may swap or remove them.
    diag::unique_fd folder(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (!folder || ::fstat(folder.get(), &st) != 0)
        return false;
    // Execution by others is not tested as it is for files: on a folder it only permits passing
    // through, so 0755 is accepted.
    const char *refused = st.st_uid != 0                      ? "wrong owner"
                          : st.st_mode & (S_IWGRP | S_IWOTH) ? "wrong permissions"
                                                              : nullptr;
    // Unlike a missing folder, a refused one drops the rules in force. Returning true makes a
    // reload announce that.
    if (refused) {
        acl_log(LOG_ERR, "%s has %s, no rules read from it", dir, refused);
        acl_pool_free(pool);
        pool = nullptr;
        generation++;
        return true;
    }
    glob_owner found;
    if (glob(pattern, 0, nullptr, &found.g) != 0 || found.g.gl_pathc == 0)
        return false;
    // Skips dir and the slash: for "/a/rules" that is 9, so "/a/rules/x.json" leaves "x.json", a
    // bare name to open relative to folder.
    size_t prefix = std::strlen(dir) + 1;
    acl_file *loaded = nullptr;
    acl_file **tail = &loaded;
    for (size_t i = 0; i < found.g.gl_pathc; i++) {
        const char *path = found.g.gl_pathv[i];
        if (std::strlen(path) <= prefix || std::strchr(path + prefix, '/'))
            continue;
        if (acl_file *f = load_file(folder.get(), path + prefix, path)) {
            *tail = f;
            tail = &f->next;
        }
    }
    // The old list goes only after the new one is complete. A file that failed is simply left out;
    // if all did, the pool becomes empty.
    acl_pool_free(pool);
    pool = loaded;
    generation++;
    return true;
}

// Must run before acl_start: a signalfd receives only signals that are blocked, and a blocked
// SIGHUP stays pending until it is read.
void acl_hold_reload_signal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    // An ignored signal would never reach the descriptor.
    signal(SIGHUP, SIG_DFL);
}

bool acl_start(const char *dir)
{
    rules_dir = dir;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    reload_fd.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!reload_fd) {
        std::fprintf(stderr, "ubusd: cannot watch for SIGHUP: %s\n", std::strerror(errno));
        return false;
    }
    // Loaded after the descriptor exists, so a SIGHUP arriving meanwhile causes another load once
    // the loop runs. The result is ignored: starting without rules is allowed, and non-root
    // clients then have no grants.
    acl_load(dir);
    reload_watch.fd = reload_fd.get();
    reload_watch.cb = reload_cb;
    uloop_fd_add(&reload_watch, ULOOP_READ);
    return true;
}

void acl_stop()
{
    if (reload_watch.registered)
        uloop_fd_delete(&reload_watch);
    reload_fd.reset();
    acl_pool_free(pool);
    pool = nullptr;
}

} // namespace ubusd
