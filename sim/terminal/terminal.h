// The simulated terminal's base, shared by the simulators, the tests, the
// demo and the benchmarks: the device sandbox (a private mount namespace),
// files and pseudo-terminals placed at device paths, the lines a simulator
// serves, and the clock.
#pragma once

#include <poll.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace terminal {

// ---- device sandbox ------------------------------------------------------
// Entered by a program's main before any thread starts: a private mount
// namespace with a tmpfs /dev (null, zero, full, random, urandom, tty, a new
// devpts instance with ptmx, shm, fd) and a tmpfs /sys/class. The host's own
// /dev and /sys are never changed.
bool enter_device_sandbox(std::string *why);
bool sandbox_active();
const std::string &sandbox_failure();

// Failures: the functions that take `why` fill it (false or a Pty with
// descriptors of -1); with no `why` they tell standard error.
// Makes parent directories as needed; replaces whatever is at path.
bool place_symlink(const std::string &path, const std::string &target, std::string *why = nullptr);
bool place_file(const std::string &path, const std::string &contents, std::string *why = nullptr);
std::string read_file(const std::string &path);
void remove_path(const std::string &path);
void mkdirs(const std::string &dir);

// ---- pseudo-terminals -----------------------------------------------------
// master is the simulator's side; slave_keep is a descriptor of the device
// side held by the test so that the line stays up between the library's opens
// and its settings can be read back (tcgetattr). Either may be closed early
// to simulate a hang-up.
struct Pty {
  int master = -1;
  int slave_keep = -1;
  std::string slave_path;
};
Pty open_pty(std::string *why = nullptr);
void close_pty(Pty *p);
// A pty placed at device path (e.g. "/dev/printer" -> /dev/pts/N).
Pty place_pty(const std::string &device_path, std::string *why = nullptr);
// Baud rate of a termios speed constant (B9600 -> 9600), 0 when unknown.
int baud_of(unsigned speed_constant);
// Closes a placed pty and removes its node; nothing when it is closed already.
void unplace_pty(Pty *p, const std::string &device_path);

// ---- lines a simulator serves ----------------------------------------------
// A simulator answers from a thread of its own, which a loaded machine may not
// run for longer than the library waits (SAM_MODEL_TIMEOUT_MS for the card
// reader's model, SAM_SILENCE_MS of silence on a fast serial line). On a served line, select, poll and
// read of this program (interposed by sim/hooks, and so also bound by the
// loaded library) first hold until the line's simulator has taken in all that
// was written to it (a UART queue's bytes included) and is not answering any
// more -- it answered, or decided to stay silent; then the real call runs on
// the pty with the caller's own time-out.
//
// The simulator marks the work on what it read with line_begin (before it
// reads) and line_end (its answers written, or none coming). Inside an answer
// it may pause with line_yield: what it wrote so far may be read, and a wait
// that finds nothing more holds until the next line_begin or line_end.
void serve_line(const Pty &pty);
void unserve_line(int master);  // also done by close_pty
void line_begin(int master);
void line_end(int master);
void line_yield(int master);
// Not reading for a while (a device that ignores its input): the waits run,
// whatever is left on the line.
void line_silent(int master);
// Until a thread waits on the line's device side inside the real call,
// asleep in the kernel (for a hang-up or a signal that must find the library
// waiting): its thread id, 0 on time-out.
pid_t line_wait_asleep(int master, int timeout_ms = 10000);
// Whether thread tid of this process sleeps in the kernel (state S). *call
// gets the system call it is in, as the kernel names it (-1 when unknown),
// and *first_arg that call's first argument; either may be null.
bool thread_asleep(pid_t tid, long *call, unsigned long *first_arg);
// Waits on the device side that ended so far; line_wait_after waits for the
// next one (a reply that is to come too late is sent once the library's wait
// for it has ended). false when none ended in timeout_ms.
uint64_t line_waits(int master);
bool line_wait_after(int master, uint64_t waits, int timeout_ms);
// Counts answers that a simulator still owes after a wait (+1, then -1 once sent).
void line_late(int master, int delta);
// Until every served line is settled, with no answer owed: for checks that
// nothing more arrives, or a late reply that must be on the line before the
// next call. false on time-out.
bool lines_settle(int timeout_ms = 10000);
// What the interposers (sim/hooks/libc.cpp) do around a wait on fd.
void line_hold(int fd);
void line_done(int fd);
// The call through `real` with every served line it waits on held around
// it, errno kept.
using select_fn = int (*)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
using poll_fn = int (*)(struct pollfd *, nfds_t, int);
using read_fn = ssize_t (*)(int, void *, size_t);
int held_select(select_fn real, int nfds, fd_set *r, fd_set *w, fd_set *e, struct timeval *tv);
int held_poll(poll_fn real, struct pollfd *fds, nfds_t n, int timeout);
ssize_t held_read(read_fn real, int fd, void *buf, size_t n);
// A simulator that does not settle, or a served line that breaks, is told on
// standard error and counted here (the test main fails the program on it).
void line_failure(const char *what);
int line_failures();

// ---- how a simulator's replies reach the line ----------------------------------
// A real UART hands a reply over in pieces (its FIFO's trigger level and
// time-out), a USB bridge in bursts; the simulators write each reply through
// write_reply, which delivers it as the process's mode says:
//   whole  one write (the default);
//   cut    pieces of 1 to 16 bytes with gaps of 0 to 5 ms between them,
//          sizes and gaps drawn from a seeded generator; a reply is spread
//          over at most its wire time plus kCutSlackMs;
//   paced  the bytes at the line's speed (10 bits a byte), after the wire
//          time of the command they answer: the wire time is real.
// The mode comes from TESSARON_SIM_DELIVERY ("whole", "cut", "cut:SEED",
// "paced"), read at the first reply; "cut" alone draws a seed, and
// delivery_name() gives the value that makes the same run again.
// Between pieces the line is marked as delivering: a held wait holds until
// the next piece is there, never on the time the gap took, so served-line
// waits stay deterministic.
enum class Delivery { kWhole, kCut, kPaced };
constexpr int kCutMaxPiece = 16;
constexpr int kCutMaxGapUs = 5000;
// A USB bridge's latency timer: no reply is spread further past its wire time.
constexpr int kCutSlackMs = 16;
Delivery delivery();
uint64_t delivery_seed();
// Sets the mode in code (the benchmarks pace their simulators); seed 0 draws one.
void set_delivery(Delivery mode, uint64_t seed = 0);
// "whole", "cut:SEED" or "paced": the TESSARON_SIM_DELIVERY of this run.
std::string delivery_name();
// Writes one reply on a simulator's line (master). heard: the bytes of the
// command it answers, whose wire time a paced reply waits out first.
void write_reply(int master, const void *data, size_t n, size_t heard = 0);
void write_reply(int master, const std::vector<uint8_t> &bytes, size_t heard = 0);
// now_ms() when the last byte of the last reply on that line was written, 0 before any.
double reply_last_byte_ms(int master);
// For the benchmarks: the wire time of every reply so far together with the
// command it answered ((heard + bytes) x 10 bits at its line's speed), and
// when the last byte of any reply was written.
double replies_wire_ms();
double last_reply_byte_ms();
// The pieces a cut reply of n bytes is written in, and the gap (us) before
// each (the first's is 0), as the generator gives them; for write_reply and
// its self-test.
struct Piece {
  size_t size;
  int gap_us;
};
std::vector<Piece> cut_pieces(size_t n, int baud);
// Marks a served line as delivering a reply in pieces (+1, then -1).
void line_delivering(int master, int delta);

// Reads from fd until n bytes arrived or timeout_ms passed; returns the bytes.
std::vector<uint8_t> read_exact(int fd, size_t n, int timeout_ms);
// Everything that arrives until the line stays silent for quiet_ms.
std::vector<uint8_t> read_until_quiet(int fd, int quiet_ms, int max_ms = 5000);
void write_all(int fd, const void *data, size_t n);
void write_all(int fd, const std::vector<uint8_t> &bytes);

// Open descriptors of this process (for leak checks).
int count_open_fds();

// ---- a simulator's thread -------------------------------------------------
// The thread a simulator answers from, and the pipe that stops it: the thread
// sleeps in poll on its lines and the stop pipe together, so that it needs no
// time-out to notice stop(). One mechanism for every simulator.
class SimThread {
 public:
  SimThread() = default;
  ~SimThread() { stop(); }
  SimThread(const SimThread &) = delete;
  SimThread &operator=(const SimThread &) = delete;
  // Makes the stop pipe (aborts without one: no simulator could be stopped)
  // and runs body on the new thread.
  void start(std::function<void()> body);
  // Asks the thread to stop, joins it and closes the pipe; nothing when not started.
  void stop();
  bool running() const { return thread_.joinable(); }
  // Asked to stop (for loops that poll with time-outs of their own).
  bool stopping() const { return stop_.load(); }
  // poll on fds and the stop pipe, EINTR retried: false once a stop was
  // asked (or poll failed), else true with the fds' revents set (none on
  // time-out).
  bool poll(struct pollfd *fds, size_t n, int timeout_ms = -1);
  // Until fd has input (true) or a stop was asked (false). A hang-up while
  // nobody holds the line's device side open is waited out.
  bool wait_input(int fd);

 private:
  int pipe_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- clock ----------------------------------------------------------------
// Milliseconds on the monotonic clock, with their fraction.
double now_ms();

}  // namespace terminal
