// The event loop: epoll for descriptors, a sorted list of time-outs, children
// reaped on SIGCHLD.
//
// While the loop runs SIGCHLD is blocked and read from a signalfd: a child
// ending must not break a callback's blocking call with EINTR (a receive with
// SO_RCVTIMEO or a sleep is never restarted), and a busy descriptor must not
// keep the news from the loop. SIGINT/SIGTERM keep real handlers (a child
// must be able to receive them with the default action); those only raise
// the cancellation state and write to a self-pipe that the loop watches.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
}

extern "C" {
bool uloop_cancelled = false;
}

namespace {

constexpr int max_events = 16;

// Events of one epoll_wait being dispatched. Batches chain when a callback
// runs the loop again, so a delete can reach every batch still in progress.
struct event_batch {
	epoll_event *events;
	int count;
	event_batch *outer;
};

int poll_fd = -1;
int wake_pipe[2] = {-1, -1};
int child_signal_fd = -1;
int run_depth = 0;
int end_status = 0;
event_batch *current_batch = nullptr;
list_head timeouts = {&timeouts, &timeouts};
list_head processes = {&processes, &processes};

// Set when children may wait to be reaped.
bool child_exited = false;

// Written by the signal handlers, read by the loop.
pid_t loop_pid = 0;
volatile sig_atomic_t end_signal = 0;

struct saved_action {
	int signo;
	struct sigaction old;
	bool installed;
};
// uloop_signal records in the order they were added, and which signals came
// in since the loop last looked (set by the handler, cleared by the loop).
list_head signal_records = {&signal_records, &signal_records};
volatile sig_atomic_t signal_arrived[NSIG];
volatile sig_atomic_t any_signal_arrived = 0;

saved_action saved_actions[] = {{SIGINT, {}, false}, {SIGTERM, {}, false}, {SIGCHLD, {}, false}};
bool unblock_child_signal = false;
bool atfork_registered = false;

void wake_loop()
{
	int saved = errno;
	char c = 0;
	if (write(wake_pipe[1], &c, 1) < 0) {
		// Full pipe: a wake-up is already queued.
	}
	errno = saved;
}

// A forked child inherits the handlers but not the loop: it gets the default
// behaviour back and must never poke the parent's pipe. (The fork hook below
// normally restores everything first; this covers children made without it.)
bool in_forked_child(int signo)
{
	if (getpid() == loop_pid)
		return false;
	signal(signo, SIG_DFL);
	raise(signo);
	return true;
}

// Also raises the cancellation state at once, so that a callback holding the
// loop (a long measurement) can see uloop_cancelling() and end early; its
// waits in poll or nanosleep return EINTR whatever the SA_RESTART flag says.
void on_end_signal(int signo)
{
	if (in_forked_child(signo))
		return;
	end_signal = signo;
	uloop_cancelled = true;
	wake_loop();
}

void on_record_signal(int signo)
{
	signal_arrived[signo] = 1;
	any_signal_arrived = 1;
	wake_loop();
}

uloop_signal *signal_record_of(list_head *l)
{
	return container_of(l, uloop_signal, list);
}

uloop_signal *first_record_for(int signo)
{
	for (list_head *l = signal_records.next; l != &signal_records; l = l->next)
		if (signal_record_of(l)->signo == signo)
			return signal_record_of(l);
	return nullptr;
}

void dispatch_signals()
{
	any_signal_arrived = 0;
	for (int signo = 1; signo < NSIG; signo++) {
		if (!signal_arrived[signo])
			continue;
		signal_arrived[signo] = 0;
		list_head *l, *next;
		list_for_each_safe(l, next, &signal_records) {
			uloop_signal *s = signal_record_of(l);
			if (s->signo == signo && s->cb)
				s->cb(s);
		}
	}
}

sigset_t child_signal_set()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGCHLD);
	return set;
}

void restore_signals()
{
	for (auto &s : saved_actions) {
		if (!s.installed)
			continue;
		s.installed = false;
		// A uloop_signal took the signal over while the loop ran: it keeps it,
		// and what it gives back one day is what the program had before.
		bool taken = false;
		for (list_head *l = signal_records.next; l != &signal_records; l = l->next) {
			uloop_signal *rec = signal_record_of(l);
			if (rec->signo == s.signo) {
				rec->orig = s.old;
				taken = true;
			}
		}
		if (!taken)
			sigaction(s.signo, &s.old, nullptr);
	}
	if (unblock_child_signal) {
		sigset_t child = child_signal_set();
		sigprocmask(SIG_UNBLOCK, &child, nullptr);
		unblock_child_signal = false;
	}
}

// A child forked from a callback starts with the signal state the program
// had before the loop ran: no loop handlers, SIGCHLD not blocked.
void restore_signals_in_child()
{
	restore_signals();
}

void install_signals()
{
	loop_pid = getpid();
	if (!atfork_registered)
		atfork_registered = pthread_atfork(nullptr, nullptr, restore_signals_in_child) == 0;
	for (auto &s : saved_actions) {
		if (sigaction(s.signo, nullptr, &s.old) < 0)
			continue;
		struct sigaction act {};
		sigemptyset(&act.sa_mask);
		if (s.signo == SIGCHLD) {
			// Ignored SIGCHLD would reap children behind our back.
			if (s.old.sa_handler != SIG_IGN)
				continue;
			act.sa_handler = SIG_DFL;
		} else {
			// An application's own SIGINT/SIGTERM handling (or SIG_IGN) wins.
			if (s.old.sa_handler != SIG_DFL)
				continue;
			act.sa_handler = on_end_signal;
			act.sa_flags = SA_RESTART;
		}
		s.installed = sigaction(s.signo, &act, nullptr) == 0;
	}
	sigset_t child = child_signal_set(), before;
	sigprocmask(SIG_BLOCK, &child, &before);
	unblock_child_signal = !sigismember(&before, SIGCHLD);
}

int64_t now_ms()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t to_ms(const timeval &tv)
{
	return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

timeval from_ms(int64_t ms)
{
	timeval tv{};
	tv.tv_sec = static_cast<time_t>(ms / 1000);
	tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
	return tv;
}

uloop_timeout *timeout_of(list_head *l)
{
	return container_of(l, uloop_timeout, list);
}

uloop_process *process_of(list_head *l)
{
	return container_of(l, uloop_process, list);
}

void drain_wake_pipe(uloop_fd *u, unsigned int)
{
	char buf[64];
	while (read(u->fd, buf, sizeof(buf)) > 0) {
	}
}

void reap_children()
{
	child_exited = false;
	for (;;) {
		int status = 0;
		pid_t pid = waitpid(-1, &status, WNOHANG);
		if (pid < 0 && errno == EINTR)
			continue;
		if (pid <= 0)
			return;
		for (list_head *l = processes.next; l != &processes; l = l->next) {
			uloop_process *p = process_of(l);
			if (p->pid < pid)
				continue;
			if (p->pid == pid) {
				uloop_process_delete(p);
				if (p->cb)
					p->cb(p, status);
			}
			break;
		}
	}
}

void drain_child_signals(uloop_fd *u, unsigned int)
{
	signalfd_siginfo info[4];
	while (read(u->fd, info, sizeof(info)) > 0) {
	}
	reap_children();
}

void interval_fired(uloop_fd *u, unsigned int)
{
	uloop_interval *timer = container_of(u, uloop_interval, priv.ufd);
	uint64_t count = 0;
	if (read(u->fd, &count, sizeof(count)) != sizeof(count) || count == 0)
		return;
	timer->expirations += count;
	if (timer->cb)
		timer->cb(timer);
}

uloop_fd wake_fd = {drain_wake_pipe, -1, false, false, false, 0};
uloop_fd child_fd = {drain_child_signals, -1, false, false, false, 0};

// Fires every time-out that is due; the callbacks may add and cancel freely.
void run_due_timeouts()
{
	int64_t now = now_ms();
	while (!list_empty(&timeouts) && !uloop_cancelled) {
		uloop_timeout *t = timeout_of(timeouts.next);
		if (to_ms(t->time) > now)
			return;
		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

unsigned int events_for(uloop_fd *u, uint32_t ev)
{
	unsigned int events = 0;
	if (ev & EPOLLIN)
		events |= ULOOP_READ;
	if (ev & EPOLLOUT)
		events |= ULOOP_WRITE;
	if (ev & EPOLLERR)
		u->error = true;
	if (ev & (EPOLLHUP | EPOLLRDHUP))
		u->eof = true;
	// Let a reader see the end of the stream even when no data came with it.
	if (u->eof || u->error)
		events |= u->flags & ULOOP_READ;
	return events;
}

void dispatch_events(int timeout_ms)
{
	epoll_event events[max_events];
	int n = epoll_wait(poll_fd, events, max_events, timeout_ms);
	if (n < 0 && errno != EINTR)
		uloop_cancelled = true; // no poller left (uloop_done from a callback): end rather than spin
	if (n <= 0)
		return;
	event_batch batch = {events, n, current_batch};
	current_batch = &batch;
	for (int i = 0; i < n && !uloop_cancelled; i++) {
		auto *u = static_cast<uloop_fd *>(events[i].data.ptr);
		if (!u)
			continue; // deleted earlier in this turn
		unsigned int ev = events_for(u, events[i].events);
		// u may be freed by its callback: nothing touches it afterwards.
		if (u->cb)
			u->cb(u, ev);
	}
	current_batch = batch.outer;
}

int64_t wait_budget(int64_t deadline)
{
	int64_t budget = -1;
	if (!list_empty(&timeouts)) {
		budget = to_ms(timeout_of(timeouts.next)->time) - now_ms();
		if (budget < 0)
			budget = 0;
	}
	if (deadline >= 0) {
		int64_t left = deadline - now_ms();
		if (left < 0)
			left = 0;
		if (budget < 0 || left < budget)
			budget = left;
	}
	return budget > INT32_MAX ? INT32_MAX : budget;
}

uint32_t epoll_flags(unsigned int flags)
{
	uint32_t ev = EPOLLRDHUP;
	if (flags & ULOOP_READ)
		ev |= EPOLLIN;
	if (flags & ULOOP_WRITE)
		ev |= EPOLLOUT;
	if (flags & ULOOP_EDGE_TRIGGER)
		ev |= EPOLLET;
	return ev;
}

} // namespace

extern "C" {

int uloop_init(void)
{
	if (poll_fd >= 0)
		return 0;
	poll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (poll_fd < 0)
		return -1;
	if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
		close(poll_fd);
		poll_fd = -1;
		return -1;
	}
	wake_fd.fd = wake_pipe[0];
	// A peer closing a socket must not end the program in a write.
	struct sigaction pipe_action {};
	if (sigaction(SIGPIPE, nullptr, &pipe_action) == 0 && pipe_action.sa_handler == SIG_DFL)
		signal(SIGPIPE, SIG_IGN);
	sigset_t child = child_signal_set();
	child_signal_fd = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
	child_fd.fd = child_signal_fd;
	if (child_signal_fd < 0 || uloop_fd_add(&wake_fd, ULOOP_READ) < 0 || uloop_fd_add(&child_fd, ULOOP_READ) < 0) {
		uloop_done();
		return -1;
	}
	return 0;
}

int uloop_fd_add(uloop_fd *sock, unsigned int flags)
{
	if (!(flags & ULOOP_EVENT_MASK))
		return uloop_fd_delete(sock);
	if (poll_fd < 0 && uloop_init() < 0)
		return -1;
	if (!(flags & ULOOP_BLOCKING)) {
		int fl = fcntl(sock->fd, F_GETFL);
		if (fl < 0 || fcntl(sock->fd, F_SETFL, fl | O_NONBLOCK) < 0)
			return -1;
	}
	epoll_event ev{};
	ev.events = epoll_flags(flags);
	ev.data.ptr = sock;
	if (epoll_ctl(poll_fd, sock->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, sock->fd, &ev) < 0)
		return -1;
	if (!sock->registered) {
		sock->eof = false;
		sock->error = false;
	}
	sock->registered = true;
	sock->flags = static_cast<uint8_t>(flags);
	return 0;
}

int uloop_fd_delete(uloop_fd *sock)
{
	for (event_batch *b = current_batch; b; b = b->outer)
		for (int i = 0; i < b->count; i++)
			if (b->events[i].data.ptr == sock)
				b->events[i].data.ptr = nullptr;
	if (!sock->registered)
		return 0;
	sock->registered = false;
	sock->flags = 0;
	// Fails harmlessly when the caller already closed the descriptor.
	epoll_ctl(poll_fd, EPOLL_CTL_DEL, sock->fd, nullptr);
	return 0;
}

int uloop_timeout_add(uloop_timeout *timeout)
{
	if (timeout->pending)
		return -1;
	int64_t when = to_ms(timeout->time);
	list_head *l = timeouts.next;
	// Equal deadlines fire in the order they were set.
	while (l != &timeouts && to_ms(timeout_of(l)->time) <= when)
		l = l->next;
	list_add_tail(&timeout->list, l);
	timeout->pending = true;
	return 0;
}

int uloop_timeout_set(uloop_timeout *timeout, int msecs)
{
	if (timeout->pending)
		uloop_timeout_cancel(timeout);
	timeout->time = from_ms(now_ms() + (msecs > 0 ? msecs : 0));
	return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;
	list_del(&timeout->list);
	timeout->pending = false;
	return 0;
}

int64_t uloop_timeout_remaining64(uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;
	int64_t left = to_ms(timeout->time) - now_ms();
	return left < 0 ? 0 : left;
}

int uloop_timeout_remaining(uloop_timeout *timeout)
{
	int64_t left = uloop_timeout_remaining64(timeout);
	return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

int uloop_get_next_timeout(void)
{
	if (list_empty(&timeouts))
		return -1;
	int64_t left = to_ms(timeout_of(timeouts.next)->time) - now_ms();
	if (left < 0)
		return 0;
	return left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

int uloop_signal_add(uloop_signal *s)
{
	if (s->pending || s->signo <= 0 || s->signo >= NSIG)
		return -1;
	if (uloop_signal *first = first_record_for(s->signo)) {
		s->orig = first->orig;
	} else {
		struct sigaction act {};
		sigemptyset(&act.sa_mask);
		act.sa_handler = on_record_signal;
		act.sa_flags = SA_RESTART;
		if (sigaction(s->signo, &act, &s->orig) < 0)
			return -1;
	}
	list_add_tail(&s->list, &signal_records);
	s->pending = true;
	return 0;
}

int uloop_signal_delete(uloop_signal *s)
{
	if (!s->pending)
		return -1;
	list_del(&s->list);
	s->pending = false;
	if (!first_record_for(s->signo))
		sigaction(s->signo, &s->orig, nullptr);
	return 0;
}

int uloop_interval_set(uloop_interval *timer, unsigned int msecs)
{
	if (msecs == 0)
		return -1;
	uloop_fd *u = &timer->priv.ufd;
	bool fresh = !u->registered;
	if (fresh) {
		int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
		if (fd < 0)
			return -1;
		*u = uloop_fd{interval_fired, fd, false, false, false, 0};
		timer->expirations = 0;
	}
	itimerspec spec{};
	spec.it_value.tv_sec = msecs / 1000;
	spec.it_value.tv_nsec = static_cast<long>(msecs % 1000) * 1000000;
	spec.it_interval = spec.it_value;
	if (timerfd_settime(u->fd, 0, &spec, nullptr) < 0 || (fresh && uloop_fd_add(u, ULOOP_READ) < 0)) {
		if (fresh) {
			close(u->fd);
			u->fd = -1;
		}
		return -1;
	}
	return 0;
}

int uloop_interval_cancel(uloop_interval *timer)
{
	uloop_fd *u = &timer->priv.ufd;
	if (!u->registered)
		return -1;
	uloop_fd_delete(u);
	close(u->fd);
	u->fd = -1;
	return 0;
}

int64_t uloop_interval_remaining(uloop_interval *timer)
{
	itimerspec spec{};
	if (!timer->priv.ufd.registered || timerfd_gettime(timer->priv.ufd.fd, &spec) < 0)
		return -1;
	return int64_t(spec.it_value.tv_sec) * 1000 + spec.it_value.tv_nsec / 1000000;
}

int uloop_process_add(uloop_process *p)
{
	if (p->pending)
		return -1;
	list_head *l = processes.next;
	while (l != &processes && process_of(l)->pid < p->pid)
		l = l->next;
	list_add_tail(&p->list, l);
	p->pending = true;
	return 0;
}

int uloop_process_delete(uloop_process *p)
{
	if (!p->pending)
		return -1;
	list_del(&p->list);
	p->pending = false;
	return 0;
}

bool uloop_cancelling(void)
{
	return run_depth > 0 && uloop_cancelled;
}

int uloop_run_timeout(int timeout)
{
	if (poll_fd < 0 && uloop_init() < 0)
		return -1;
	if (run_depth++ == 0) {
		install_signals();
		uloop_cancelled = false;
		end_status = 0;
		// A child may have ended while SIGCHLD was not being collected.
		child_exited = true;
	}
	int64_t deadline = timeout >= 0 ? now_ms() + timeout : -1;
	while (!uloop_cancelled) {
		if (any_signal_arrived)
			dispatch_signals();
		if (end_signal) {
			end_status = end_signal;
			end_signal = 0;
			uloop_cancelled = true;
			break;
		}
		if (child_exited)
			reap_children();
		run_due_timeouts();
		if (uloop_cancelled)
			break;
		// A zero limit still polls the descriptors once.
		dispatch_events(static_cast<int>(wait_budget(deadline)));
		if (deadline >= 0 && now_ms() >= deadline)
			break;
	}
	// The handler may have ended the loop before the check above saw it.
	if (end_signal) {
		end_status = end_signal;
		end_signal = 0;
	}
	if (--run_depth == 0)
		restore_signals();
	return end_status;
}

void uloop_done(void)
{
	restore_signals();
	if (wake_fd.registered)
		uloop_fd_delete(&wake_fd);
	if (child_fd.registered)
		uloop_fd_delete(&child_fd);
	if (child_signal_fd >= 0)
		close(child_signal_fd);
	child_signal_fd = -1;
	for (int &fd : wake_pipe) {
		if (fd >= 0)
			close(fd);
		fd = -1;
	}
	if (poll_fd >= 0)
		close(poll_fd);
	poll_fd = -1;
	while (!list_empty(&timeouts))
		uloop_timeout_cancel(timeout_of(timeouts.next));
	while (!list_empty(&processes))
		uloop_process_delete(process_of(processes.next));
}

} // extern "C"
