// Lifecycle of loop sources: deletes from callbacks, children reaped while
// descriptors are busy, time-outs and descriptors in the same turn, ending.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libubox/uloop.h>
}

namespace {

struct pipe_pair {
	int fds[2] = {-1, -1};
	pipe_pair() { EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0); }
	~pipe_pair()
	{
		for (int fd : fds)
			if (fd >= 0)
				close(fd);
	}
	void make_readable() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
	int reader() const { return fds[0]; }
};

// A readable fd source that records its calls; the test decides what the callback does.
struct watched_fd {
	uloop_fd u{};
	int calls = 0;
	void (*action)(watched_fd *self) = nullptr;
	watched_fd *other = nullptr;
	explicit watched_fd(int fd)
	{
		u.fd = fd;
		u.cb = [](uloop_fd *fd_, unsigned int) {
			auto *self = container_of(fd_, watched_fd, u);
			self->calls++;
			if (self->action)
				self->action(self);
		};
	}
};

struct timer {
	uloop_timeout t{};
	int calls = 0;
	void (*action)(timer *self) = nullptr;
	timer()
	{
		INIT_LIST_HEAD(&t.list);
		t.cb = [](uloop_timeout *t_) {
			auto *self = container_of(t_, timer, t);
			self->calls++;
			if (self->action)
				self->action(self);
		};
	}
	// A timer still pending when its test ends must not stay in the loop's list.
	~timer() { uloop_timeout_cancel(&t); }
	timer(const timer &) = delete;
	timer &operator=(const timer &) = delete;
};

class Loop : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
	void TearDown() override { uloop_done(); }
};

TEST_F(Loop, FdDeletedInsideItsOwnCallback)
{
	pipe_pair p;
	p.make_readable();
	watched_fd w(p.reader());
	w.action = [](watched_fd *self) { uloop_fd_delete(&self->u); };
	ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ), 0);
	uloop_run_timeout(100);
	EXPECT_EQ(w.calls, 1); // level-triggered and never drained: only the delete stops it
	EXPECT_FALSE(w.u.registered);
}

// Whichever of two ready descriptors runs first deletes the other; the other's
// already-collected event must not be delivered.
TEST_F(Loop, FdDeletedByAnotherCallbackInTheSameTurn)
{
	pipe_pair a, b;
	a.make_readable();
	b.make_readable();
	watched_fd wa(a.reader()), wb(b.reader());
	wa.other = &wb;
	wb.other = &wa;
	auto delete_both = [](watched_fd *self) {
		uloop_fd_delete(&self->other->u);
		uloop_fd_delete(&self->u);
	};
	wa.action = wb.action = delete_both;
	ASSERT_EQ(uloop_fd_add(&wa.u, ULOOP_READ), 0);
	ASSERT_EQ(uloop_fd_add(&wb.u, ULOOP_READ), 0);
	uloop_run_timeout(100);
	EXPECT_EQ(wa.calls + wb.calls, 1);
}

TEST_F(Loop, DeletedThenReaddedFdGetsNoStaleEvent)
{
	pipe_pair a, b;
	a.make_readable();
	b.make_readable();
	watched_fd wa(a.reader()), wb(b.reader());
	wa.other = &wb;
	wb.other = &wa;
	// The first one re-registers the other with the write direction only,
	// for which the other is not ready: its read event of this turn is stale.
	wa.action = wb.action = [](watched_fd *self) {
		uloop_fd_delete(&self->other->u);
		uloop_fd_add(&self->other->u, ULOOP_WRITE | ULOOP_BLOCKING);
		uloop_fd_delete(&self->u);
		self->action = nullptr;
		self->other->action = [](watched_fd *) { uloop_end(); };
	};
	ASSERT_EQ(uloop_fd_add(&wa.u, ULOOP_READ), 0);
	ASSERT_EQ(uloop_fd_add(&wb.u, ULOOP_READ), 0);
	uloop_run_timeout(100);
	EXPECT_EQ(wa.calls + wb.calls, 1);
	uloop_fd_delete(&wa.u);
	uloop_fd_delete(&wb.u);
}

struct child_watch {
	uloop_process p{};
	int calls = 0;
	int status = -1;
	child_watch()
	{
		INIT_LIST_HEAD(&p.list);
		p.cb = [](uloop_process *p_, int ret) {
			auto *self = container_of(p_, child_watch, p);
			self->calls++;
			self->status = ret;
			uloop_end();
		};
	}
};

pid_t spawn_exit(int code, int delay_ms = 0)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (delay_ms)
			usleep(static_cast<useconds_t>(delay_ms) * 1000);
		_exit(code);
	}
	return pid;
}

TEST_F(Loop, ChildReapedWhileOtherFdsAreBusy)
{
	pipe_pair busy;
	busy.make_readable(); // never drained: ready in every turn
	watched_fd w(busy.reader());
	ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ), 0);

	child_watch c;
	c.p.pid = spawn_exit(7, 50);
	ASSERT_GT(c.p.pid, 0);
	ASSERT_EQ(uloop_process_add(&c.p), 0);
	uloop_run_timeout(5000);
	EXPECT_EQ(c.calls, 1);
	ASSERT_TRUE(WIFEXITED(c.status));
	EXPECT_EQ(WEXITSTATUS(c.status), 7);
	EXPECT_FALSE(c.p.pending);
	EXPECT_GT(w.calls, 1);
	uloop_fd_delete(&w.u);
}

TEST_F(Loop, SeveralChildrenEachReapedOnce)
{
	child_watch c[3];
	for (int i = 0; i < 3; i++) {
		c[i].p.pid = spawn_exit(10 + i, 10 * i);
		ASSERT_EQ(uloop_process_add(&c[i].p), 0);
	}
	for (int turn = 0; turn < 3; turn++)
		uloop_run_timeout(5000);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(c[i].calls, 1);
		EXPECT_EQ(WEXITSTATUS(c[i].status), 10 + i);
	}
}

// A deleted watch gets no callback, yet the child does not stay a zombie.
TEST_F(Loop, DeletedProcessWatchIsSilentButReaped)
{
	child_watch gone, last;
	gone.p.pid = spawn_exit(1);
	ASSERT_EQ(uloop_process_add(&gone.p), 0);
	ASSERT_EQ(uloop_process_delete(&gone.p), 0);
	last.p.pid = spawn_exit(2, 50);
	ASSERT_EQ(uloop_process_add(&last.p), 0);
	uloop_run_timeout(5000);
	EXPECT_EQ(gone.calls, 0);
	EXPECT_EQ(last.calls, 1);
	EXPECT_EQ(waitpid(gone.p.pid, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);
}

TEST_F(Loop, TimeoutAndReadyFdInTheSameTurn)
{
	pipe_pair p;
	p.make_readable();
	watched_fd w(p.reader());
	w.action = [](watched_fd *self) { uloop_fd_delete(&self->u); };
	timer t;
	ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ), 0);
	ASSERT_EQ(uloop_timeout_set(&t.t, 0), 0);
	timer stop;
	stop.action = [](timer *) { uloop_end(); };
	uloop_timeout_set(&stop.t, 200);
	uloop_run();
	EXPECT_EQ(t.calls, 1);
	EXPECT_EQ(w.calls, 1);
	EXPECT_FALSE(t.t.pending);
}

TEST_F(Loop, TimeoutsFireInDeadlineOrderAndCancelWorks)
{
	struct ordered {
		timer t;
		int id;
	};
	static std::vector<int> fired;
	fired.clear();
	ordered o[4];
	const int delays[4] = {30, 10, 20, 15};
	for (int i = 0; i < 4; i++) {
		o[i].id = i;
		o[i].t.action = [](timer *self) {
			fired.push_back(reinterpret_cast<ordered *>(self)->id);
			if (fired.size() == 3)
				uloop_end();
		};
		ASSERT_EQ(uloop_timeout_set(&o[i].t.t, delays[i]), 0);
	}
	EXPECT_EQ(uloop_timeout_cancel(&o[3].t.t), 0);
	EXPECT_EQ(uloop_timeout_cancel(&o[3].t.t), -1);
	EXPECT_EQ(uloop_timeout_remaining(&o[3].t.t), -1);
	EXPECT_GT(uloop_timeout_remaining(&o[0].t.t), 10);
	EXPECT_LE(uloop_timeout_remaining(&o[0].t.t), 30);
	uloop_run_timeout(5000);
	EXPECT_EQ(fired, (std::vector<int>{1, 2, 0}));
}

TEST_F(Loop, DueTimeoutCancelledByAnotherInTheSameTurn)
{
	static timer first, second;
	first.action = [](timer *) { uloop_timeout_cancel(&second.t); };
	uloop_timeout_set(&first.t, 0);
	uloop_timeout_set(&second.t, 0);
	uloop_run_timeout(50);
	EXPECT_EQ(first.calls, 1);
	EXPECT_EQ(second.calls, 0);
}

TEST_F(Loop, TimeoutRearmedFromItsOwnCallback)
{
	timer t;
	t.action = [](timer *self) {
		if (self->calls < 3)
			uloop_timeout_set(&self->t, 1);
		else
			uloop_end();
	};
	uloop_timeout_set(&t.t, 1);
	uloop_run_timeout(5000);
	EXPECT_EQ(t.calls, 3);
}

TEST_F(Loop, EndFromCallbackStopsBeforeLaterSources)
{
	timer first, later;
	first.action = [](timer *) {
		uloop_end();
		EXPECT_TRUE(uloop_cancelling());
	};
	uloop_timeout_set(&first.t, 0);
	uloop_timeout_set(&later.t, 0);
	EXPECT_EQ(uloop_run(), 0);
	EXPECT_EQ(first.calls, 1);
	EXPECT_EQ(later.calls, 0);
	EXPECT_TRUE(later.t.pending);
	EXPECT_TRUE(uloop_cancelled);
	EXPECT_FALSE(uloop_cancelling()); // not running any more
}

// Tearing the loop down from inside a callback ends the run instead of
// leaving it spinning on a closed poller.
TEST_F(Loop, DoneFromCallbackEndsTheRun)
{
	timer t;
	t.action = [](timer *) { uloop_done(); };
	uloop_timeout_set(&t.t, 0);
	uloop_run();
	EXPECT_EQ(t.calls, 1);
}

TEST_F(Loop, RunTimeoutExpiresWithNothingToDo)
{
	timer never;
	uloop_timeout_set(&never.t, 60000);
	EXPECT_EQ(uloop_run_timeout(30), 0);
	EXPECT_EQ(never.calls, 0);
	EXPECT_FALSE(uloop_cancelled);
}

TEST_F(Loop, ZeroLimitPollsReadyDescriptorsOnce)
{
	pipe_pair p;
	p.make_readable();
	watched_fd w(p.reader());
	ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ), 0);
	EXPECT_EQ(uloop_run_timeout(0), 0);
	EXPECT_EQ(w.calls, 1);
	uloop_fd_delete(&w.u);
}

TEST_F(Loop, TerminationSignalEndsTheLoop)
{
	timer t;
	t.action = [](timer *) { raise(SIGTERM); };
	uloop_timeout_set(&t.t, 0);
	EXPECT_EQ(uloop_run_timeout(5000), SIGTERM);
	EXPECT_TRUE(uloop_cancelled);
	// Outside the loop the previous (default) disposition is back.
	struct sigaction now {};
	sigaction(SIGTERM, nullptr, &now);
	EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// A callback that holds the loop (a long measurement) must be able to see a
// pending termination at once, not only after it returns.
bool cancelling_inside_callback = false;

TEST_F(Loop, TerminationIsSeenInsideTheCallbackThatHoldsTheLoop)
{
	cancelling_inside_callback = false;
	timer t;
	t.action = [](timer *) {
		raise(SIGTERM);
		cancelling_inside_callback = uloop_cancelling();
	};
	uloop_timeout_set(&t.t, 0);
	EXPECT_EQ(uloop_run_timeout(5000), SIGTERM);
	EXPECT_TRUE(cancelling_inside_callback);
}

// A child forked inside a callback that never touches the loop keeps the
// default behaviour: SIGTERM kills it, and the parent's loop goes on.
TEST_F(Loop, ForkedChildIsNotDisturbed)
{
	static child_watch c;
	c.calls = 0;
	timer start;
	start.action = [](timer *) {
		c.p.pid = fork();
		if (c.p.pid == 0) {
			pause();
			_exit(0);
		}
		uloop_process_add(&c.p);
		usleep(20000);
		kill(c.p.pid, SIGTERM);
	};
	uloop_timeout_set(&start.t, 0);
	uloop_run_timeout(5000);
	EXPECT_EQ(c.calls, 1);
	ASSERT_TRUE(WIFSIGNALED(c.status));
	EXPECT_EQ(WTERMSIG(c.status), SIGTERM);
}

// A child ending while a callback sleeps or waits in a receive with a time-out
// must not cut that call short (neither is restarted after a signal handler).
TEST_F(Loop, ChildExitDoesNotInterruptABlockingCallback)
{
	static child_watch c;
	static int sleep_result;
	c.calls = 0;
	sleep_result = -2;
	timer start;
	start.action = [](timer *) {
		c.p.pid = spawn_exit(3, 20);
		uloop_process_add(&c.p);
		sleep_result = usleep(200000);
	};
	uloop_timeout_set(&start.t, 0);
	uloop_run_timeout(5000);
	EXPECT_EQ(sleep_result, 0);
	EXPECT_EQ(c.calls, 1);
	EXPECT_EQ(WEXITSTATUS(c.status), 3);
}

// What a child forked from a callback finds: the program's own signal state.
TEST_F(Loop, ForkedChildStartsWithTheProgramsSignalState)
{
	static child_watch c;
	c.calls = 0;
	timer start;
	start.action = [](timer *) {
		c.p.pid = fork();
		if (c.p.pid == 0) {
			sigset_t mask;
			sigprocmask(SIG_SETMASK, nullptr, &mask);
			int bad = sigismember(&mask, SIGCHLD) ? 1 : 0;
			for (int signo : {SIGINT, SIGTERM, SIGCHLD}) {
				struct sigaction now {};
				sigaction(signo, nullptr, &now);
				bad |= now.sa_handler != SIG_DFL ? 2 : 0;
			}
			_exit(bad);
		}
		uloop_process_add(&c.p);
	};
	uloop_timeout_set(&start.t, 0);
	uloop_run_timeout(5000);
	ASSERT_EQ(c.calls, 1);
	EXPECT_EQ(WEXITSTATUS(c.status), 0) << "1: SIGCHLD blocked, 2: a loop handler left";
}

TEST_F(Loop, IgnoredSigchldStillReapsThroughTheLoop)
{
	struct sigaction ign {}, old {};
	ign.sa_handler = SIG_IGN;
	sigaction(SIGCHLD, &ign, &old);
	child_watch c;
	timer start;
	static child_watch *watch;
	watch = &c;
	start.action = [](timer *) {
		watch->p.pid = spawn_exit(5, 10);
		uloop_process_add(&watch->p);
	};
	uloop_timeout_set(&start.t, 0);
	uloop_run_timeout(5000);
	EXPECT_EQ(c.calls, 1);
	EXPECT_EQ(WEXITSTATUS(c.status), 5);
	struct sigaction now {};
	sigaction(SIGCHLD, nullptr, &now);
	EXPECT_EQ(now.sa_handler, SIG_IGN);
	sigaction(SIGCHLD, &old, nullptr);
}

TEST_F(Loop, ApplicationSignalHandlerIsKept)
{
	struct sigaction mine {}, old {};
	mine.sa_handler = [](int) {};
	sigaction(SIGINT, &mine, &old);
	timer t;
	t.action = [](timer *) {
		struct sigaction now {};
		sigaction(SIGINT, nullptr, &now);
		EXPECT_NE(now.sa_handler, SIG_DFL);
		raise(SIGINT);
	};
	uloop_timeout_set(&t.t, 0);
	EXPECT_EQ(uloop_run_timeout(50), 0); // SIGINT went to the application's handler
	sigaction(SIGINT, &old, nullptr);
}

std::vector<int> open_fds()
{
	std::vector<int> fds;
	DIR *d = opendir("/proc/self/fd");
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			fds.push_back(atoi(e->d_name));
	closedir(d);
	return fds;
}

TEST(LoopFds, EveryLoopDescriptorIsCloseOnExec)
{
	std::vector<int> before = open_fds();
	ASSERT_EQ(uloop_init(), 0);
	for (int fd : open_fds()) {
		if (std::find(before.begin(), before.end(), fd) != before.end())
			continue;
		int flags = fcntl(fd, F_GETFD);
		if (flags >= 0) { // the directory listing's own fd is gone by now
			EXPECT_TRUE(flags & FD_CLOEXEC) << "fd " << fd;
		}
	}
	uloop_done();
	EXPECT_EQ(open_fds().size(), before.size());
}

TEST(LoopFds, NonBlockingUnlessAskedToBlock)
{
	pipe_pair a, b;
	uloop_fd ua{}, ub{};
	ua.fd = a.reader();
	ub.fd = b.reader();
	ASSERT_EQ(uloop_fd_add(&ua, ULOOP_READ), 0);
	ASSERT_EQ(uloop_fd_add(&ub, ULOOP_READ | ULOOP_BLOCKING), 0);
	EXPECT_TRUE(fcntl(a.reader(), F_GETFL) & O_NONBLOCK);
	EXPECT_FALSE(fcntl(b.reader(), F_GETFL) & O_NONBLOCK);
	uloop_fd_delete(&ua);
	uloop_fd_delete(&ub);
	uloop_done();
}

TEST(LoopFds, PeerCloseReportsEof)
{
	pipe_pair p;
	watched_fd w(p.reader());
	w.action = [](watched_fd *self) {
		char c;
		if (read(self->u.fd, &c, 1) == 0) {
			uloop_fd_delete(&self->u);
			uloop_end();
		}
	};
	ASSERT_EQ(uloop_fd_add(&w.u, ULOOP_READ), 0);
	close(p.fds[1]);
	p.fds[1] = -1;
	uloop_run_timeout(1000);
	EXPECT_TRUE(w.u.eof);
	EXPECT_EQ(w.calls, 1);
	uloop_done();
}

} // namespace
