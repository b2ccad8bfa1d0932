// Interposed select, ioctl and calloc for the card reader suites, which
// watch what the link does on its line: the program's own definitions bind
// the loaded library too when the program exports them. Everything they see
// is kept in the variables below; a suite sets what to watch and reads them.
#pragma once

#include <stddef.h>
#include <sys/time.h>
#include <termios.h>

#include <atomic>
#include <string>
#include <vector>

namespace th {
namespace interpose {

// ---- one descriptor: the line under test (-1: none)
extern std::atomic<int> line_fd;
// Its events in order: 'S' a select with it as the highest descriptor, 'F'
// an input flush (TCFLSH, TCIFLUSH); a suite may add its own letters.
extern std::string line_events;
// The time-out of each of those selects (-1, -1 for none).
extern std::vector<long> line_wait_sec, line_wait_usec;

// ---- one thread: the one that set thread_watch
extern thread_local bool thread_watch;
// Time-outs (in microseconds) of its selects that had one.
extern thread_local std::vector<long> thread_waits_us;
// Its terminal requests: 'G' TCGETS, 'S' TCSETS, 'F' TCFLSH with TCIOFLUSH;
// and the attributes of the last TCSETS.
extern thread_local std::string thread_tty_requests;
extern thread_local struct termios thread_last_set;

// ---- every thread
extern std::atomic<int> input_flushes;  // TCFLSH with TCIFLUSH, any descriptor
// >0: the tcsets_fail_nth-th TCSETS request counted in tcsets_seen fails
// (EIO), as on a port whose settings cannot be written.
extern std::atomic<int> tcsets_fail_nth;
extern std::atomic<int> tcsets_seen;
// calloc calls whose n * size is watched_calloc_size (not counted under a
// sanitizer that brings its own allocator: no calloc stand-in there).
extern std::atomic<size_t> watched_calloc_size;
extern std::atomic<int> watched_callocs;

}  // namespace interpose
}  // namespace th
