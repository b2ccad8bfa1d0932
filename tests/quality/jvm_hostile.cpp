// Hostile calls through a real JVM (-Xcheck:jni): every native of
// DeviceNative with null arrays, objects and strings, negative, zero and huge
// lengths and sizes, arrays shorter than their lengths, out-of-range slots,
// tracks, kernel types and line numbers, before init, after init, twice in a
// row and after deinit. Each row states the documented result; every row
// also checks that no descriptor was left open and that the platform raised
// exactly what it must (only for an array shorter than the length used).
// A native that returns with an exception pending hands Java the exception,
// not its result: the JVM gives the caller 0, which is what those rows expect.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "jvm_natives.h"
#include "mcr/protocol.h"
#include "card_reader.h"
#include "mcr_sim.h"
#include "peer_sim.h"
#include "printer_sim.h"
#include "sam_sim.h"
#include "watch.h"

namespace {

using quality::Case;
using quality::Natives;
using quality::run_cases;
using Bytes = std::vector<uint8_t>;

// Expected message of the rows that pass a null bitmap: the information call fails with -1 and its
// code becomes part of the text. Rows that provoke another failure spell out their own text, such
// as error=-9 for a lock that fails.
constexpr char kNoFile[] = "AndroidBitmap_getInfo() failed ! error=-1";
constexpr char kNotRgba[] = "Bitmap format is not RGBA_8888 !";

// Adds nothing to Natives but a suite name of its own. The rows take a Natives reference, so each
// test hands itself to run_cases and to the helpers below, and the method ids and JNI shorthands
// are reached through that one object.
class Hostile : public Natives {};

// ---- serial ports ---------------------------------------------------------

constexpr char kLine[] = "/dev/ttyHOSTILE0";
// The rows are lambdas without captures, so they cannot see a test's local variables; whatever
// they share with the test that runs them has to live out here. SerialPorts fills this before its
// rows run. The master side plays the device: rows write to it what the library shall read, and
// line_got reads from it what the library sent.
th::Pty g_line;
// Shared by the read and write rows, which run one after the other on the same line. A row that
// left bytes unread, or closed this port, would change the results of the rows behind it; that is
// why the read rows drain what they put in.
jobject g_port;        // open on g_line
int g_closed_fd;       // a number no descriptor has

// Deletes the path string's local reference at once, because many rows come through here. The
// returned object, null when the open was refused, is the caller's to close.
jobject open_line(Natives &n, jint speed, jint bits, jint stop, jchar parity, jchar flow) {
  jstring p = n.str(kLine);
  jobject o = n.O(n.nativeSerialPortOpen, p, speed, bits, stop, parity, flow);
  n.env->DeleteLocalRef(p);
  return o;
}

// 1 when the open gave a port (closed again at once), 0 for null.
jint try_open(Natives &n, jint speed, jint bits, jint stop, jchar parity, jchar flow) {
  // The port is closed again before the result goes back, since a row that is not meant to change
  // the number of open descriptors would otherwise fail its descriptor check although the open
  // itself was right.
  jobject o = open_line(n, speed, bits, stop, parity, flow);
  if (o == nullptr) return 0;
  n.V(n.nativeSerialPortClose, o);
  return 1;
}

// Keeps the line settings at values that open a real line (115200, 8, 1, N, N), so that in the
// rows using it the path is the one thing that can cause a refusal.
jint open_path(Natives &n, const std::string &path) {
  jstring p = n.str(path);
  jobject o = n.O(n.nativeSerialPortOpen, p, 115200, 8, 1, jchar('N'), jchar('N'));
  if (o != nullptr) n.V(n.nativeSerialPortClose, o);
  return o != nullptr;
}

// What the line's other side received in the meantime.
Bytes line_got() { return th::read_until_quiet(g_line.master, 30, 500); }

// Opens one pseudo-terminal and one port for the whole table. The sandbox check comes first
// because the test creates and removes nodes under /dev. At the end the port is closed before the
// pseudo-terminal it is open on, and the node's path goes last.
TEST_F(Hostile, SerialPorts) {
  TH_REQUIRE_SANDBOX();
  g_line = th::place_pty(kLine);
  g_port = open_line(*this, 115200, 8, 1, 'N', 'N');
  ASSERT_NE(g_port, nullptr);
  // POSIX gives an open the lowest free number, so a search from 4000 upwards finds one that opens
  // made while the rows run will not reach by accident. fcntl with F_GETFD answers -1 for a number
  // that is not open, which ends the search.
  g_closed_fd = 4000;
  while (fcntl(g_closed_fd, F_GETFD) != -1) ++g_closed_fd;

  // A row holds its name, the call, the expected result and then, where they matter, the expected
  // exception class, the expected message and the expected change in the number of open
  // descriptors. Leaving these out means no exception and no change. Results such as -97, -98 and
  // -99 come from the rows themselves and tell which of a row's own checks failed; no row expects
  // one of them.
  const std::vector<Case> cases = {
      {"open: null path", [](Natives &n) {
         return jint(n.O(n.nativeSerialPortOpen, nullptr, 115200, 8, 1, jchar('N'), jchar('N')) != nullptr);
       }, 0},
      {"open: empty path", [](Natives &n) { return open_path(n, ""); }, 0},
      {"open: no such device", [](Natives &n) { return open_path(n, "/dev/ttyNOPE9"); }, 0},
      {"open: a directory", [](Natives &n) { return open_path(n, "/dev"); }, 0},
      {"open: not a terminal", [](Natives &n) { return open_path(n, "/dev/null"); }, 0},
      {"open: path of 8,000 characters",
       [](Natives &n) { return open_path(n, "/dev/" + std::string(8000, 'x')); }, 0},
      {"open: speed 0", [](Natives &n) { return try_open(n, 0, 8, 1, 'N', 'N'); }, 0},
      {"open: speed -1", [](Natives &n) { return try_open(n, -1, 8, 1, 'N', 'N'); }, 0},
      {"open: speed INT_MIN", [](Natives &n) { return try_open(n, INT_MIN, 8, 1, 'N', 'N'); }, 0},
      {"open: speed INT_MAX", [](Natives &n) { return try_open(n, INT_MAX, 8, 1, 'N', 'N'); }, 0},
      {"open: unlisted speed 12345", [](Natives &n) { return try_open(n, 12345, 8, 1, 'N', 'N'); }, 0},
      {"open: 4 data bits", [](Natives &n) { return try_open(n, 9600, 4, 1, 'N', 'N'); }, 0},
      {"open: 9 data bits", [](Natives &n) { return try_open(n, 9600, 9, 1, 'N', 'N'); }, 0},
      {"open: INT_MIN data bits", [](Natives &n) { return try_open(n, 9600, INT_MIN, 1, 'N', 'N'); }, 0},
      {"open: 0 stop bits", [](Natives &n) { return try_open(n, 9600, 8, 0, 'N', 'N'); }, 0},
      {"open: -1 stop bits", [](Natives &n) { return try_open(n, 9600, 8, -1, 'N', 'N'); }, 0},
      {"open: INT_MAX stop bits", [](Natives &n) { return try_open(n, 9600, 8, INT_MAX, 'N', 'N'); }, 0},
      {"open: parity NUL", [](Natives &n) { return try_open(n, 9600, 8, 1, 0, 'N'); }, 0},
      {"open: parity Q", [](Natives &n) { return try_open(n, 9600, 8, 1, 'Q', 'N'); }, 0},
      {"open: parity U+FFFF", [](Natives &n) { return try_open(n, 9600, 8, 1, 0xFFFF, 'N'); }, 0},
      // only the low 8 bits of the letters count
      {"open: parity U+014E is N", [](Natives &n) { return try_open(n, 9600, 8, 1, 0x014E, 'N'); }, 1},
      {"open: flow U+0173 is s", [](Natives &n) { return try_open(n, 9600, 8, 1, 'N', 0x0173); }, 1},
      {"open: flow x", [](Natives &n) { return try_open(n, 9600, 8, 1, 'N', 'x'); }, 0},
      {"open: flow E", [](Natives &n) { return try_open(n, 9600, 8, 1, 'N', 'E'); }, 0},
      {"open: parity H", [](Natives &n) { return try_open(n, 9600, 8, 1, 'H', 'N'); }, 0},
      {"open: twice in a row, both usable", [](Natives &n) {
         // Both ports are held open at the same time before either is closed, so the second open
         // must succeed beside the first. The count is taken before the closes: 1 + 1 = 2, while
         // one refused open would give 1.
         jobject a = open_line(n, 115200, 8, 1, 'N', 'N');
         jobject b = open_line(n, 115200, 8, 1, 'N', 'N');
         const jint r = (a != nullptr) + (b != nullptr);
         if (a) n.V(n.nativeSerialPortClose, a);
         if (b) n.V(n.nativeSerialPortClose, b);
         return r;
       }, 2},

      {"close: null port", [](Natives &n) { return n.V(n.nativeSerialPortClose, nullptr); }, 0},
      {"close: FileDescriptor as constructed (-1)",
       [](Natives &n) { return n.V(n.nativeSerialPortClose, n.file_descriptor(-1)); }, 0},
      {"close: a number that is not open",
       [](Natives &n) { return n.V(n.nativeSerialPortClose, n.file_descriptor(g_closed_fd)); }, 0},
      {"close: INT_MIN", [](Natives &n) { return n.V(n.nativeSerialPortClose, n.file_descriptor(INT_MIN)); }, 0},
      {"close: twice in a row (the number stays free in between)", [](Natives &n) {
         // The number is remembered before the first close, and checked to be free afterwards. In
         // a JVM another thread may open something in between and be given that number; closing it
         // a second time would then take away a descriptor of somebody else, so the row gives up
         // with -98 instead. The final comparison yields 1 when the Java object still carries the
         // old number.
         jobject o = open_line(n, 115200, 8, 1, 'N', 'N');
         if (o == nullptr) return jint(-99);
         const int fd = n.descriptor_of(o);
         n.V(n.nativeSerialPortClose, o);
         if (fcntl(fd, F_GETFD) != -1) return jint(-98);  // someone took the number
         n.V(n.nativeSerialPortClose, o);
         return jint(n.descriptor_of(o) == fd);  // the object keeps the old number
       }, 1},

      {"read: null port", [](Natives &n) { return n.I(n.nativeSerialPortRead, nullptr, n.bytes(8), 8); }, -1},
      {"read: null array", [](Natives &n) { return n.I(n.nativeSerialPortRead, g_port, nullptr, 8); }, -1},
      {"read: null port and array", [](Natives &n) { return n.I(n.nativeSerialPortRead, nullptr, nullptr, 0); }, -1},
      {"read: length -1", [](Natives &n) { return n.I(n.nativeSerialPortRead, g_port, n.bytes(8), -1); }, -1},
      {"read: length INT_MIN", [](Natives &n) { return n.I(n.nativeSerialPortRead, g_port, n.bytes(8), INT_MIN); }, -1},
      {"read: length 0 leaves the array and the line alone", [](Natives &n) {
         // Three bytes wait on the line while a read of length 0 is made; the pause lets them
         // cross the pseudo-terminal first. The array is filled with 0x77 to show any write into
         // it. The second read must then get exactly 3, which proves that none was consumed, and
         // it leaves the line empty for the next row.
         th::write_all(g_line.master, "abc", 3);
         usleep(20000);
         jbyteArray a = n.bytes(8, 0x77);
         const jint r = n.I(n.nativeSerialPortRead, g_port, a, 0);
         if (n.read_bytes(a) != Bytes(8, 0x77)) return jint(-98);
         jbyteArray b = n.bytes(8);
         if (n.I(n.nativeSerialPortRead, g_port, b, 8) != 3) return jint(-97);
         return r;
       }, 0},
      {"read: INT_MAX into 4 bytes takes 4, the rest stays on the line", [](Natives &n) {
         // The length used is cut to the array: of the 10 bytes sent, 4 fit and are returned. The
         // other 6 must come with the next read, so 4 + 6 accounts for all of them and nothing is
         // dropped.
         th::write_all(g_line.master, "0123456789", 10);
         usleep(20000);
         jbyteArray a = n.bytes(4);
         const jint r = n.I(n.nativeSerialPortRead, g_port, a, INT_MAX);
         if (n.read_bytes(a) != Bytes{'0', '1', '2', '3'}) return jint(-98);
         jbyteArray b = n.bytes(16);
         if (n.I(n.nativeSerialPortRead, g_port, b, 16) != 6) return jint(-97);
         return r;
       }, 4},
      {"read: empty array with length 5", [](Natives &n) {
         // With no room in the array the native must not take the byte off the line, as it would
         // have nowhere to put it. The result is 0, and the follow-up read of 1 byte shows that it
         // is still there.
         th::write_all(g_line.master, "z", 1);
         usleep(20000);
         const jint r = n.I(n.nativeSerialPortRead, g_port, n.bytes(0), 5);
         jbyteArray b = n.bytes(4);
         if (n.I(n.nativeSerialPortRead, g_port, b, 4) != 1) return jint(-97);  // the byte was not lost
         return r;
       }, 0},
      {"read: FileDescriptor as constructed", [](Natives &n) {
         return n.I(n.nativeSerialPortRead, n.file_descriptor(-1), n.bytes(4), 4);
       }, -1},
      {"read: a closed number", [](Natives &n) {
         return n.I(n.nativeSerialPortRead, n.file_descriptor(g_closed_fd), n.bytes(4), 4);
       }, -1},
      {"read: INT_MAX as the number", [](Natives &n) {
         return n.I(n.nativeSerialPortRead, n.file_descriptor(INT_MAX), n.bytes(4), 4);
       }, -1},
      {"read: silence gives 0 twice in a row", [](Natives &n) {
         // Combines two results in one number: the first counts tens, the second ones. A read into
         // 4 bytes gives between -1 and 4, so 0 can come only from two zeros. It relies on the
         // rows before having emptied the line.
         jbyteArray a = n.bytes(4);
         return n.I(n.nativeSerialPortRead, g_port, a, 4) * 10 + n.I(n.nativeSerialPortRead, g_port, a, 4);
       }, 0},

      {"write: null port", [](Natives &n) { return n.I(n.nativeSerialPortWrite, nullptr, n.bytes(4), 4); }, -1},
      {"write: null array", [](Natives &n) { return n.I(n.nativeSerialPortWrite, g_port, nullptr, 4); }, -1},
      {"write: length -1", [](Natives &n) { return n.I(n.nativeSerialPortWrite, g_port, n.bytes(4), -1); }, -1},
      {"write: length INT_MIN", [](Natives &n) { return n.I(n.nativeSerialPortWrite, g_port, n.bytes(4), INT_MIN); }, -1},
      {"write: length beyond the array sends nothing", [](Natives &n) {
         // The result alone would not tell a refusal from a write that sent four bytes and then
         // gave up. The other side of the line is therefore read afterwards, and a single byte
         // arriving there turns the result into -98.
         const jint r = n.I(n.nativeSerialPortWrite, g_port, n.bytes(4, 'q'), 5);
         return line_got().empty() ? r : jint(-98);
       }, -1},
      {"write: INT_MAX into a 4-byte array", [](Natives &n) {
         const jint r = n.I(n.nativeSerialPortWrite, g_port, n.bytes(4, 'q'), INT_MAX);
         return line_got().empty() ? r : jint(-98);
       }, -1},
      {"write: length 0", [](Natives &n) {
         const jint r = n.I(n.nativeSerialPortWrite, g_port, n.bytes(4, 'q'), 0);
         return line_got().empty() ? r : jint(-98);
       }, 0},
      {"write: empty array, length 0", [](Natives &n) { return n.I(n.nativeSerialPortWrite, g_port, n.bytes(0), 0); }, 0},
      {"write: part of the array", [](Natives &n) {
         const jint r = n.I(n.nativeSerialPortWrite, g_port, n.bytes(8, 'w'), 3);
         return line_got() == Bytes{'w', 'w', 'w'} ? r : jint(-98);
       }, 3},
      {"write: FileDescriptor as constructed", [](Natives &n) {
         return n.I(n.nativeSerialPortWrite, n.file_descriptor(-1), n.bytes(4), 4);
       }, -1},
      {"write: a closed number", [](Natives &n) {
         return n.I(n.nativeSerialPortWrite, n.file_descriptor(g_closed_fd), n.bytes(4), 4);
       }, -1},
      {"write: descriptor 0 is never a line", [](Natives &n) {
         return n.I(n.nativeSerialPortWrite, n.file_descriptor(0), n.bytes(4), 4);
       }, -1},
      {"write: twice in a row", [](Natives &n) {
         jbyteArray a = n.bytes(2, 'k');
         // Each write can give 2 at most, so a sum of 4 means that both were complete, and the
         // four bytes on the other side confirm it.
         const jint r = n.I(n.nativeSerialPortWrite, g_port, a, 2) + n.I(n.nativeSerialPortWrite, g_port, a, 2);
         return line_got() == Bytes{'k', 'k', 'k', 'k'} ? r : jint(-98);
       }, 4},
  };
  run_cases(*this, cases);
  V(nativeSerialPortClose, g_port);
  th::close_pty(&g_line);
  th::remove_path(kLine);
}

// ---- GPIO and ADC ---------------------------------------------------------

TEST_F(Hostile, GpioAndAdc) {
  // First because the test deletes and creates entries under /sys and /dev, which must happen
  // nowhere but in the sandbox. It then runs two tables: one with the GPIO directory gone, where
  // every row expects 0, and one with ordinary files in place of the kernel's, so that a row can
  // read back exactly what a native wrote.
  TH_REQUIRE_SANDBOX();
  th::remove_path("/sys/class/gpio");
  const std::vector<Case> without_files = {
      {"gpio init -1, no sysfs", [](Natives &n) { return n.I(n.nativeGpioInit, -1); }, 0},
      {"gpio init INT_MIN, no sysfs", [](Natives &n) { return n.I(n.nativeGpioInit, INT_MIN); }, 0},
      {"gpio init INT_MAX twice, no sysfs",
       [](Natives &n) { return n.I(n.nativeGpioInit, INT_MAX) + n.I(n.nativeGpioInit, INT_MAX); }, 0},
      {"gpio deinit INT_MIN, no sysfs", [](Natives &n) { return n.V(n.nativeGpioDeInit, INT_MIN); }, 0},
      {"gpio mode -1 on line -1", [](Natives &n) { return n.V(n.nativeGpioSetMode, -1, -1); }, 0},
      {"gpio mode INT_MIN on line INT_MAX", [](Natives &n) { return n.V(n.nativeGpioSetMode, INT_MAX, INT_MIN); }, 0},
      {"gpio set INT_MIN on line INT_MIN", [](Natives &n) { return n.V(n.nativeGpioSetValue, INT_MIN, INT_MIN); }, 0},
      {"gpio get line -1", [](Natives &n) { return n.I(n.nativeGpioGetValue, -1); }, 0},
      {"gpio get line INT_MAX", [](Natives &n) { return n.I(n.nativeGpioGetValue, INT_MAX); }, 0},
      {"adc -1", [](Natives &n) { return n.I(n.nativeAdcGetValue, -1); }, 0},
      {"adc INT_MIN", [](Natives &n) { return n.I(n.nativeAdcGetValue, INT_MIN); }, 0},
      {"adc INT_MAX", [](Natives &n) { return n.I(n.nativeAdcGetValue, INT_MAX); }, 0},
  };
  run_cases(*this, without_files);

  // Ordinary empty files take the place of the kernel's nodes. Unlike those they keep their
  // content between rows, so some rows of the second table depend on what an earlier row has
  // written. The line gpio-5 exists to show that a negative number is put into the path as it
  // stands.
  th::place_file("/sys/class/gpio/export", "");
  th::place_file("/sys/class/gpio/unexport", "");
  th::mkdirs("/sys/class/gpio/gpio-5");
  th::place_file("/sys/class/gpio/gpio-5/value", "");
  th::place_file("/sys/class/gpio/gpio-5/direction", "");
  th::mkdirs("/sys/class/gpio/gpio7/value");  // a directory where the value file should be
  th::place_file("/sys/class/gpio/gpio8/value", "zzz");
  th::mkdirs("/dev/adc3");  // opens, but cannot be read
  th::place_file("/dev/adc4", "99999999");
  // The full path would be 18 characters long; 15 are kept, the 8 of "/dev/adc" and the first 7
  // digits. The row with INT_MAX therefore reads this file and gives -7.
  th::place_file("/dev/adc2147483", "-7\n");  // what "/dev/adc2147483647" is cut to
  const std::vector<Case> with_files = {
      {"gpio init INT_MIN writes 5 of its 11 characters", [](Natives &n) {
         // INT_MIN is "-2147483648" in text. The first 5 of these characters reach the file, and
         // the native returns how many it wrote, hence the expected 5.
         const jint r = n.I(n.nativeGpioInit, INT_MIN);
         return th::read_file("/sys/class/gpio/export") == "-2147" ? r : jint(-98);
       }, 5},
      {"gpio init -5 twice", [](Natives &n) {
         // Each call writes the two characters "-5" and returns 2, so 2 * 10 + 2 gives 22. The row
         // before left "-2147" in the same file; comparing just the first two characters keeps
         // this row independent of what stands behind them.
         const jint r = n.I(n.nativeGpioInit, -5) * 10 + n.I(n.nativeGpioInit, -5);
         return th::read_file("/sys/class/gpio/export").substr(0, 2) == "-5" ? r : jint(-98);
       }, 22},
      {"gpio deinit INT_MAX", [](Natives &n) {
         // The same cut as for the export file: "2147483647" is 10 characters long and its first 5
         // arrive. The native returns nothing, so the row turns the comparison of the file into
         // its result.
         n.V(n.nativeGpioDeInit, INT_MAX);
         return jint(th::read_file("/sys/class/gpio/unexport") == "21474");
       }, 1},
      {"gpio mode INT_MIN writes out", [](Natives &n) {
         n.V(n.nativeGpioSetMode, -5, INT_MIN);
         return jint(th::read_file("/sys/class/gpio/gpio-5/direction") == "out");
       }, 1},
      {"gpio set INT_MIN writes 3 characters", [](Natives &n) {
         // Here 3 characters are written, so INT_MIN leaves "-21" in the value file. The next row
         // reads that very file through the library and expects -21, so the two rows must stay in
         // this order.
         n.V(n.nativeGpioSetValue, -5, INT_MIN);
         return jint(th::read_file("/sys/class/gpio/gpio-5/value") == "-21");
       }, 1},
      {"gpio get reads back -21", [](Natives &n) { return n.I(n.nativeGpioGetValue, -5); }, -21},
      {"gpio get on a directory", [](Natives &n) { return n.I(n.nativeGpioGetValue, 7); }, 0},
      {"gpio get of text that is no number", [](Natives &n) { return n.I(n.nativeGpioGetValue, 8); }, 0},
      {"gpio mode on a missing line", [](Natives &n) { return n.V(n.nativeGpioSetMode, 9, 1); }, 0},
      {"adc on a directory", [](Natives &n) { return n.I(n.nativeAdcGetValue, 3); }, 0},
      {"adc of 8 digits reads 5", [](Natives &n) { return n.I(n.nativeAdcGetValue, 4); }, 99999},
      {"adc INT_MAX: the path is cut to its buffer", [](Natives &n) { return n.I(n.nativeAdcGetValue, INT_MAX); }, -7},
  };
  run_cases(*this, with_files);
  th::remove_path("/dev/adc3");
  th::remove_path("/dev/adc4");
  th::remove_path("/dev/adc2147483");
  // The overload that takes an error code reports a failure through it instead of throwing, so
  // that a leftover which cannot be removed does not end the test with an exception.
  std::error_code ec;
  std::filesystem::remove_all("/sys/class/gpio", ec);
}

// ---- bitmaps --------------------------------------------------------------

constexpr int kRgba = 1;

// Builds a bitmap through a constructor taking width, height, stride and format. Without a stride
// the rows are packed: 9 pixels make 36 bytes. The row with width 0 passes 16 instead, because 4 *
// 0 would leave no memory to watch; with 16 bytes in each of 9 rows there are 144 bytes that must
// stay as they are.
jobject bitmap(Natives &n, int w, int h, int format = kRgba, int stride = -1) {
  jclass c = n.env->FindClass("android/graphics/Bitmap");
  jmethodID ctor = n.env->GetMethodID(c, "<init>", "(IIII)V");
  jobject b = n.env->NewObject(c, ctor, w, h, stride < 0 ? 4 * w : stride, format);
  n.env->DeleteLocalRef(c);
  return b;
}

// Reads one of the bitmap's int fields by name, such as lockCount or stride. The field must exist,
// as its id is used without a check. The class reference is deleted because the pixel checks come
// through here many times in one row.
int int_field(Natives &n, jobject b, const char *name) {
  jclass c = n.env->GetObjectClass(b);
  const int v = n.env->GetIntField(b, n.env->GetFieldID(c, name, "I"));
  n.env->DeleteLocalRef(c);
  return v;
}

// Lets a row decide what the bitmap will report to the library: infoResult and lockResult make the
// respective call fail with the given code, and width can claim more than the pixel memory holds.
void set_int_field(Natives &n, jobject b, const char *name, int v) {
  jclass c = n.env->GetObjectClass(b);
  n.env->SetIntField(b, n.env->GetFieldID(c, name, "I"), v);
  n.env->DeleteLocalRef(c);
}

// Gives the address of the bitmap's own direct buffer, not of a copy, so what a native writes is
// visible at once. The pointer is good for as long as the bitmap keeps that buffer; to compare
// before and after, take a snapshot.
uint8_t *pixels(Natives &n, jobject b) {
  jclass c = n.env->GetObjectClass(b);
  jobject buf = n.env->GetObjectField(b, n.env->GetFieldID(c, "pixels", "Ljava/nio/ByteBuffer;"));
  n.env->DeleteLocalRef(c);
  return static_cast<uint8_t *>(n.env->GetDirectBufferAddress(buf));
}

// Computed from stride and height, not from width, so that it stays right when a row changes the
// reported width. The widening before the multiplication makes the product a size_t: 24 x 20
// pixels give 96 * 20 = 1,920 bytes.
size_t pixel_bytes(Natives &n, jobject b) {
  return static_cast<size_t>(int_field(n, b, "stride")) * int_field(n, b, "height");
}

// Gives each byte a value that follows from its position; the first pixel becomes 11, 48, 85, 122.
// The fourth byte of a pixel stands at an odd index, where i * 37 + 11 is even, so it is not 255
// to begin with. A pixel found opaque afterwards was therefore written by the library.
void fill_gray(Natives &n, jobject b) {
  uint8_t *p = pixels(n, b);
  const size_t size = pixel_bytes(n, b);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 37 + 11);
}

// After a call that must change nothing: 1 when every byte is as before and
// the bitmap is not left locked; the number of unlocks is checked apart.
jint unchanged(Natives &n, jobject b, const Bytes &before, int unlocks) {
  // The lock is judged before the pixels, so a bitmap left locked is reported as -2 even when its
  // bytes are right, and a wrong number of unlocks as -3. That number counts from the making of
  // the bitmap: after six calls on one bitmap it is 6, not 1.
  const uint8_t *p = pixels(n, b);
  const Bytes now(p, p + pixel_bytes(n, b));
  if (int_field(n, b, "lockCount") != 0) return -2;
  if (int_field(n, b, "unlockCount") != unlocks) return -3;
  return now == before ? 1 : 0;
}

// Copies the bytes, since the pointer from pixels shows the live memory and would compare equal to
// itself whatever the native did.
Bytes snapshot(Natives &n, jobject b) {
  const uint8_t *p = pixels(n, b);
  return Bytes(p, p + pixel_bytes(n, b));
}

// The last argument tells how far the native is expected to get. It is 0 when it must give up
// before locking, as for a wrong format, and 1 when it locks the pixels, finds nothing to do and
// unlocks them again, as for the thresholds 0, 255 and beyond.
jint bw_untouched(Natives &n, jobject b, jint threshold, int unlocks) {
  fill_gray(n, b);
  const Bytes before = snapshot(n, b);
  n.V(n.nativeBitmapToBlackWhite, b, threshold, jboolean(JNI_FALSE));
  return unchanged(n, b, before, unlocks);
}

// The counterpart for dithering, with the kernel type as a further argument. The bitmap is filled
// anew on every call, so a result does not depend on what an earlier call left in the pixels,
// while the number of unlocks does go on counting when the bitmap is used again.
jint dither_untouched(Natives &n, jobject b, jint threshold, jint type, int unlocks) {
  fill_gray(n, b);
  const Bytes before = snapshot(n, b);
  n.V(n.nativeBitmapToGrayDithering, b, threshold, jboolean(JNI_TRUE), type);
  return unchanged(n, b, before, unlocks);
}

// Floyd-Steinberg with an extreme threshold: every visited pixel (columns 1
// to W-2, rows 0 to H-2) becomes the colour g, the border keeps its bytes.
jint dither_extreme(Natives &n, jint threshold, uint8_t g) {
  // With 24 x 20 pixels, columns 1 to 22 and rows 0 to 18 are visited, 22 * 19 = 418 pixels; the
  // other 62 form the border. A visited pixel of another colour or not opaque gives -10, a changed
  // border pixel gives -11.
  const int w = 24, h = 20;
  jobject b = bitmap(n, w, h);
  fill_gray(n, b);
  const Bytes before = snapshot(n, b);
  n.V(n.nativeBitmapToGrayDithering, b, threshold, jboolean(JNI_FALSE), 2);
  const uint8_t *p = pixels(n, b);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint8_t *px = p + y * 4 * w + 4 * x;
      const bool visited = x >= 1 && x <= w - 2 && y <= h - 2;
      if (visited && !(px[0] == g && px[1] == g && px[2] == g && px[3] == 255)) return -10;
      // The distance from the start of the live pixels is also the position in the snapshot, so
      // the same four bytes are compared without computing the offset again.
      if (!visited && memcmp(px, before.data() + (px - p), 4) != 0) return -11;
    }
  }
  return int_field(n, b, "lockCount") == 0 ? 1 : -2;
}

TEST_F(Hostile, Bitmaps) {
  // These rows need no sandbox, because bitmaps are objects of the JVM and no path is touched.
  // Most of them turn a check of the pixels into 1 for success, so an expected 1 here is the
  // test's verdict and not a value from the library, whose bitmap natives return nothing.
  const std::vector<Case> cases = {
      {"threshold: null bitmap", [](Natives &n) {
         return n.V(n.nativeBitmapToBlackWhite, nullptr, 128, jboolean(JNI_FALSE));
       }, 0, nullptr, kNoFile},
      {"dithering: null bitmap", [](Natives &n) {
         return n.V(n.nativeBitmapToGrayDithering, nullptr, 128, jboolean(JNI_FALSE), 2);
       }, 0, nullptr, kNoFile},
      {"dithering: null bitmap twice, INT_MIN type", [](Natives &n) {
         n.V(n.nativeBitmapToGrayDithering, nullptr, INT_MIN, jboolean(JNI_TRUE), INT_MIN);
         return n.V(n.nativeBitmapToGrayDithering, nullptr, INT_MAX, jboolean(JNI_TRUE), INT_MAX);
       }, 0, nullptr, kNoFile},
      {"threshold: information fails with INT_MIN", [](Natives &n) {
         jobject b = bitmap(n, 4, 4);
         set_int_field(n, b, "infoResult", INT_MIN);
         return bw_untouched(n, b, 128, 0);
       }, 1, nullptr, "AndroidBitmap_getInfo() failed ! error=-2147483648"},
      {"dithering: lock fails", [](Natives &n) {
         // A failed lock must not be followed by an unlock, so the row expects 0 unlocks as well
         // as untouched pixels. The same 0 in the row above shows that a failed information call
         // ends the native before it locks.
         jobject b = bitmap(n, 8, 8);
         set_int_field(n, b, "lockResult", -9);
         return dither_untouched(n, b, 128, 0, 0);
       }, 1, nullptr, "AndroidBitmap_lockPixels() failed ! error=-9"},
      {"threshold: format 0", [](Natives &n) { return bw_untouched(n, bitmap(n, 4, 4, 0), 100, 0); },
       1, nullptr, kNotRgba},
      {"threshold: format -1", [](Natives &n) { return bw_untouched(n, bitmap(n, 4, 4, -1), 100, 0); },
       1, nullptr, kNotRgba},
      {"dithering: format INT_MAX", [](Natives &n) {
         return dither_untouched(n, bitmap(n, 8, 8, INT_MAX), 100, 2, 0);
       }, 1, nullptr, kNotRgba},
      {"dithering: RGBA_4444", [](Natives &n) { return dither_untouched(n, bitmap(n, 8, 8, 7), 100, 0, 0); },
       1, nullptr, kNotRgba},
      {"threshold 0", [](Natives &n) { return bw_untouched(n, bitmap(n, 9, 7), 0, 1); }, 1},
      {"threshold 255", [](Natives &n) { return bw_untouched(n, bitmap(n, 9, 7), 255, 1); }, 1},
      {"threshold -1", [](Natives &n) { return bw_untouched(n, bitmap(n, 9, 7), -1, 1); }, 1},
      {"threshold INT_MIN", [](Natives &n) { return bw_untouched(n, bitmap(n, 9, 7), INT_MIN, 1); }, 1},
      {"threshold INT_MAX", [](Natives &n) { return bw_untouched(n, bitmap(n, 9, 7), INT_MAX, 1); }, 1},
      {"threshold: width 0", [](Natives &n) { return bw_untouched(n, bitmap(n, 0, 9, kRgba, 16), 100, 1); }, 1},
      {"threshold: height 0", [](Natives &n) { return bw_untouched(n, bitmap(n, 9, 0), 100, 1); }, 1},
      {"dithering: type -1", [](Natives &n) { return dither_untouched(n, bitmap(n, 9, 7), 100, -1, 1); }, 1},
      {"dithering: type 6", [](Natives &n) { return dither_untouched(n, bitmap(n, 9, 7), 100, 6, 1); }, 1},
      {"dithering: type INT_MIN", [](Natives &n) { return dither_untouched(n, bitmap(n, 9, 7), 100, INT_MIN, 1); }, 1},
      {"dithering: type INT_MAX", [](Natives &n) { return dither_untouched(n, bitmap(n, 9, 7), 100, INT_MAX, 1); }, 1},
      {"dithering: 0 x 0, every type", [](Natives &n) {
         // Each of the six types, 0 to 5, adds 1 when the bitmap is unchanged, so 6 is reached
         // only if all are right: a failure adds 0, -2 or -3.
         jint r = 0;
         for (int t = 0; t < 6; ++t) r += dither_untouched(n, bitmap(n, 0, 0), 100, t, 1);
         return r;
       }, 6},
      {"dithering: 1 x 1, every type", [](Natives &n) {
         jint r = 0;
         for (int t = 0; t < 6; ++t) r += dither_untouched(n, bitmap(n, 1, 1), 100, t, 1);
         return r;
       }, 6},
      {"dithering: 4 x 2 is too small for Stucki, twice", [](Natives &n) {
         jobject b = bitmap(n, 4, 2);
         return dither_untouched(n, b, 100, 5, 1) + dither_untouched(n, b, 100, 5, 2);
       }, 2},
      {"dithering: threshold INT_MAX turns every visited pixel black",
       [](Natives &n) { return dither_extreme(n, INT_MAX, 0); }, 1},
      {"dithering: threshold INT_MIN turns every visited pixel white",
       [](Natives &n) { return dither_extreme(n, INT_MIN, 255); }, 1},
      {"dithering: a receipt 8 wide and 100,000 high, every kernel", [](Natives &n) {
         // Six kernels run one after the other on the same pixels, without a new fill. Rows are 8
         // * 4 = 32 bytes long, so the pixel looked at lies 50000 * 32 + 8 = 1,600,008 bytes into
         // a buffer of 3,200,000. Six unlocks and a lock count of 0 show that each run released
         // the pixels.
         jobject b = bitmap(n, 8, 100000);
         fill_gray(n, b);
         for (int t = 0; t < 6; ++t) n.V(n.nativeBitmapToGrayDithering, b, 128, jboolean(JNI_FALSE), t);
         const uint8_t *p = pixels(n, b);
         // (2, 50000) is visited by every kernel: black or white, opaque
         const uint8_t *px = p + 50000 * 32 + 4 * 2;
         const bool bw = (px[0] == 0 || px[0] == 255) && px[0] == px[1] && px[1] == px[2];
         return jint(bw && px[3] == 255 && int_field(n, b, "lockCount") == 0 &&
                     int_field(n, b, "unlockCount") == 6);
       }, 1},
      {"dithering: a line 1,048,576 wide, Floyd-Steinberg", [](Natives &n) {
         // Of two rows just the upper one is visited, and in it all columns but the first and the
         // last: 1,048,576 - 2 = 1,048,574 pixels. The loop counts those that are black or white
         // and opaque, and one pixel missed anywhere makes the count differ.
         jobject b = bitmap(n, 1 << 20, 2);
         fill_gray(n, b);
         n.V(n.nativeBitmapToGrayDithering, b, 128, jboolean(JNI_FALSE), 2);
         const uint8_t *p = pixels(n, b);
         int bw = 0;
         for (int x = 1; x < (1 << 20) - 1; ++x) {
           const uint8_t *px = p + 4 * x;
           bw += (px[0] == 0 || px[0] == 255) && px[0] == px[1] && px[1] == px[2] && px[3] == 255;
         }
         return jint(bw == (1 << 20) - 2 && int_field(n, b, "lockCount") == 0);
       }, 1},
      {"dithering: a reported width of INT_MAX on one row visits nothing", [](Natives &n) {
         // The memory behind this bitmap is a single row of 16 bytes, while the library is told a
         // width of INT_MAX. The last row of a bitmap is not visited, so with a height of 1 there
         // is nothing to walk through; a walk along that row would run far past the buffer.
         jobject b = bitmap(n, 4, 1);
         fill_gray(n, b);
         const Bytes before = snapshot(n, b);
         set_int_field(n, b, "width", INT_MAX);
         jint r = 0;
         for (int t = 0; t < 6; ++t) n.V(n.nativeBitmapToGrayDithering, b, 128, jboolean(JNI_FALSE), t);
         set_int_field(n, b, "width", 4);
         r = unchanged(n, b, before, 6);
         return r;
       }, 1},
      {"threshold: 3 x 3 twice in a row", [](Natives &n) {
         // After the first call the picture already has its final colours, so a second call with
         // the same threshold must reproduce it byte for byte. The two unlocks show that the
         // second call did go through the pixels again and was not skipped.
         jobject b = bitmap(n, 3, 3);
         fill_gray(n, b);
         n.V(n.nativeBitmapToBlackWhite, b, 100, jboolean(JNI_FALSE));
         const Bytes once = snapshot(n, b);
         n.V(n.nativeBitmapToBlackWhite, b, 100, jboolean(JNI_FALSE));
         return jint(snapshot(n, b) == once && int_field(n, b, "unlockCount") == 2);
       }, 1},
  };
  run_cases(*this, cases);
}

// ---- printer --------------------------------------------------------------

std::string g_assets;

// Both nodes are removed first, so nothing left by an earlier test can answer. The natives report
// failure differently: the probe and the update with -1, the model query with 0. Two failed probes
// therefore add up to -2, while two failed model queries stay at 0.
TEST_F(Hostile, PrinterWithoutDevice) {
  TH_REQUIRE_SANDBOX();
  th::remove_path("/dev/printer");
  th::remove_path("/dev/ttySAC0");
  const std::vector<Case> cases = {
      {"probe", [](Natives &n) { return n.I(n.nativePrinterProbe); }, -1},
      {"probe twice", [](Natives &n) { return n.I(n.nativePrinterProbe) + n.I(n.nativePrinterProbe); }, -2},
      {"model", [](Natives &n) { return n.I(n.nativePrinterGetModel); }, 0},
      {"model twice", [](Natives &n) { return n.I(n.nativePrinterGetModel) + n.I(n.nativePrinterGetModel); }, 0},
      {"update: null manager, null name",
       [](Natives &n) { return n.I(n.nativePrinterFwUpdate, nullptr, nullptr); }, -1},
      {"update: null name", [](Natives &n) {
         return n.I(n.nativePrinterFwUpdate, n.asset_manager("/nonexistent"), nullptr);
       }, -1},
      {"update: null manager", [](Natives &n) {
         return n.I(n.nativePrinterFwUpdate, nullptr, n.str("fw.bin"));
       }, -1},
      {"update: empty name", [](Natives &n) {
         return n.I(n.nativePrinterFwUpdate, n.asset_manager("/nonexistent"), n.str(""));
       }, -1},
  };
  run_cases(*this, cases);
}

// Points to the printer that lives in the body of PrinterWithDevice and does not own it; it is
// good only while that test runs. It is here because the rows capture nothing. The sweep below has
// a variable of the same name in its own namespace, which is another object.
printer_sim::Printer *g_printer;

// An update that must fail with no begin-update frame ever reaching the printer.
jint refused(Natives &n, jobject manager, jstring name) {
  // Looks through the frames the printer reports as received, not just the last one, for one
  // starting 03 FF 2F. Handshake frames have another third byte and are allowed. Since a real
  // update does send such a frame, the rows that call this stand before the row that updates.
  const jint r = n.I(n.nativePrinterFwUpdate, manager, name);
  for (const auto &f : g_printer->received())
    if (f.bytes.size() >= 3 && f.bytes[0] == 0x03 && f.bytes[1] == 0xFF && f.bytes[2] == 0x2F)
      return -98;
  return r;
}

TEST_F(Hostile, PrinterWithDevice) {
  TH_REQUIRE_SANDBOX();
  // mkdtemp writes the name it has chosen over the six X, so the template has to be an array that
  // can be written to, not a pointer to a literal.
  char tmpl[] = "/tmp/quality_assets.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  g_assets = tmpl;
  // An image of 300 bytes makes one full block of 256 and a partial one of 44, so the update that
  // succeeds at the end of the table covers both kinds.
  th::place_file(g_assets + "/fw.bin", std::string(300, 'f'));
  th::place_file(g_assets + "/empty.bin", "");
  th::mkdirs(g_assets + "/dir.bin");
  printer_sim::Printer printer;
  g_printer = &printer;
  printer.start(printer_sim::Config{"/dev/printer"});
  const std::vector<Case> cases = {
      {"update: null manager, after the handshake",
       [](Natives &n) { return refused(n, nullptr, n.str("fw.bin")); }, -1},
      {"update: missing root", [](Natives &n) {
         return refused(n, n.asset_manager("/nonexistent/root"), n.str("fw.bin"));
       }, -1},
      {"update: asset not there", [](Natives &n) {
         return refused(n, n.asset_manager(g_assets), n.str("none.bin"));
       }, -1},
      {"update: name climbing out of the assets", [](Natives &n) {
         return refused(n, n.asset_manager(g_assets), n.str("../etc/passwd"));
       }, -1},
      {"update: absolute name", [](Natives &n) {
         return refused(n, n.asset_manager(g_assets), n.str("/etc/passwd"));
       }, -1},
      {"update: a directory", [](Natives &n) {
         return refused(n, n.asset_manager(g_assets), n.str("dir.bin"));
       }, -1},
      {"update: empty asset", [](Natives &n) {
         return refused(n, n.asset_manager(g_assets), n.str("empty.bin"));
       }, -1},
      {"update: name of 10,000 characters", [](Natives &n) {
         return refused(n, n.asset_manager(g_assets), n.str(std::string(10000, 'n')));
       }, -1},
      {"update: length reported 100 too long", [](Natives &n) {
         // The second argument is added to the length the asset reports, while the file keeps its
         // 300 bytes. +100 claims 400, -300 claims 0, INT_MIN makes the length negative, and
         // INT_MAX gives 2,147,483,947, which no longer fits a jint. In each case the update must
         // stop before it begins, as the printer would otherwise be left waiting for blocks.
         return refused(n, n.asset_manager(g_assets, 100), n.str("fw.bin"));
       }, -1},
      {"update: length reported as 0", [](Natives &n) {
         return refused(n, n.asset_manager(g_assets, -300), n.str("fw.bin"));
       }, -1},
      {"update: length reported negative", [](Natives &n) {
         return refused(n, n.asset_manager(g_assets, INT_MIN), n.str("fw.bin"));
       }, -1},
      {"update: length beyond 32 bits", [](Natives &n) {
         return refused(n, n.asset_manager(g_assets, INT_MAX), n.str("fw.bin"));
       }, -1},
      {"probe still finds the printer", [](Natives &n) { return n.I(n.nativePrinterProbe); }, 0},
      {"model twice in a row", [](Natives &n) {
         return n.I(n.nativePrinterGetModel) + n.I(n.nativePrinterGetModel);
       }, 2},
      {"update twice in a row", [](Natives &n) {
         // The printer's record of the update is reset before each run, so the second starts from
         // the same state as the first. With results of 0 or -1 the sum a * 10 + b is 0 only when
         // both updates succeeded.
         g_printer->reset_update();
         const jint a = n.I(n.nativePrinterFwUpdate, n.asset_manager(g_assets), n.str("fw.bin"));
         g_printer->reset_update();
         const jint b = n.I(n.nativePrinterFwUpdate, n.asset_manager(g_assets), n.str("fw.bin"));
         return a * 10 + b;
       }, 0},
  };
  run_cases(*this, cases);
  printer.stop();
  th::remove_path("/dev/printer");
  // rmdir removes only an empty directory, so whatever is added to the assets above has to be
  // named in this list as well, or the temporary directory stays behind.
  for (const char *f : {"/fw.bin", "/empty.bin", "/dir.bin"}) th::remove_path(g_assets + f);
  rmdir(g_assets.c_str());
}

// ---- contact card reader ---------------------------------------------------

TEST_F(Hostile, CardReaderWithoutReader) {
  TH_REQUIRE_SANDBOX();
  if (!registered(nativeSamCardDetect, 0)) TH_CANNOT_RUN() << "contact card reader not in this build";
  // The library keeps its reader between calls, and an earlier test in the same process may have
  // left it set up. Ending it here makes the rows named "before init" true; the ports ttyS0 to
  // ttyS9 are then removed so that an init finds no reader.
  V(nativeSamDeinit);
  for (int u = 0; u < 10; ++u) th::remove_path("/dev/ttyS" + std::to_string(u));
  const std::vector<Case> cases = {
      {"deinit before init, twice", [](Natives &n) { return n.V(n.nativeSamDeinit) + n.V(n.nativeSamDeinit); }, 0},
      {"open before init", [](Natives &n) { return n.I(n.nativeSamCardOpen, 1, 0, n.bytes(64)); }, -1002},
      {"open before init, bad slot and null array", [](Natives &n) {
         // Every argument is wrong here and the answer is still -1002. Whether the reader is set
         // up is judged before the slot; once it is set up, a wrong slot gives -1003 instead.
         return n.I(n.nativeSamCardOpen, INT_MIN, INT_MIN, nullptr);
       }, -1002},
      {"close before init", [](Natives &n) { return n.V(n.nativeSamCardClose, 1); }, 0},
      {"detect before init", [](Natives &n) { return n.I(n.nativeSamCardDetect, 1); }, -1002},
      {"detect before init, slot INT_MAX", [](Natives &n) { return n.I(n.nativeSamCardDetect, INT_MAX); }, -1002},
      {"exchange before init, everything null", [](Natives &n) {
         return n.I(n.nativeSamCardExchange, 0, nullptr, -1, nullptr, -1, -1);
       }, -1002},
      {"init with no port", [](Natives &n) { return n.I(n.nativeSamInit); }, -1000, nullptr, "reader no found"},
      {"init twice with no port", [](Natives &n) {
         return n.I(n.nativeSamInit) + n.I(n.nativeSamInit);
       }, -2000, nullptr, "reader no found"},
      {"detect after a failed init", [](Natives &n) { return n.I(n.nativeSamCardDetect, 1); }, -1002},
      {"trace on", [](Natives &n) { return n.V(n.nativeSamDebubOn, jboolean(JNI_TRUE)); }, 0, nullptr, "debug:on"},
      {"trace on twice", [](Natives &n) {
         return n.V(n.nativeSamDebubOn, jboolean(JNI_TRUE)) + n.V(n.nativeSamDebubOn, jboolean(JNI_TRUE));
       }, 0, nullptr, "debug:on"},
      {"trace off", [](Natives &n) { return n.V(n.nativeSamDebubOn, jboolean(JNI_FALSE)); }, 0, nullptr, "debug:off"},
  };
  run_cases(*this, cases);
}

// Result of a call that must send nothing to the reader: the call's result,
// or -98 when a frame went out (-99: the reader never settled).
template <class F>
jint silent(F f) {
  // The number of frames is taken before the call and compared only after the lines have settled.
  // Without that wait a frame still on its way would not be counted yet, and a call that did send
  // something would pass as silent.
  const size_t before = sam_ports.received().size();
  const jint r = f();
  if (!th::lines_settle()) return jint(-99);  // anything sent has been taken in
  return sam_ports.received().size() == before ? r : jint(-98);
}

TEST_F(Hostile, CardReaderSetUp) {
  TH_REQUIRE_SANDBOX();
  if (!registered(nativeSamCardDetect, 0)) TH_CANNOT_RUN() << "contact card reader not in this build";
  // One port with a reader on it and a card in Java slot 1. The card is in place before init, and
  // the rows need both kinds of slot: slot 1 answers, while slot 2 stays empty and yields the
  // reader's error results.
  sam_sim::PortSetup reader;
  reader.kind = sam_sim::Kind::kReader;
  sam_ports.start(sam_sim::Config{{reader}});
  sam_sim::Card card;
  card.present = true;
  card.atr = {0x3B, 0x80, 0x01};
  sam_ports.set_card(1, card);  // Java slot 1; Java slot 2 (reader slot 0) is empty
  ASSERT_EQ(I(nativeSamInit), 0);

  const std::vector<Case> cases = {
      {"open slot 0", [](Natives &n) { return silent([&] { return n.I(n.nativeSamCardOpen, 0, 0, n.bytes(64)); }); }, -1003},
      {"open slot 3", [](Natives &n) { return silent([&] { return n.I(n.nativeSamCardOpen, 3, 0, n.bytes(64)); }); }, -1003},
      {"open slot -1", [](Natives &n) { return silent([&] { return n.I(n.nativeSamCardOpen, -1, 0, nullptr); }); }, -1003},
      {"open slot INT_MIN", [](Natives &n) { return silent([&] { return n.I(n.nativeSamCardOpen, INT_MIN, 0, nullptr); }); }, -1003},
      {"open slot INT_MAX", [](Natives &n) { return silent([&] { return n.I(n.nativeSamCardOpen, INT_MAX, 0, nullptr); }); }, -1003},
      {"open: null ATR array", [](Natives &n) { return n.I(n.nativeSamCardOpen, 1, 0, nullptr); }, 1},
      {"open: parameter INT_MIN passes through", [](Natives &n) {
         // INT_MIN is 0x80000000, and the frame must carry it as the four bytes 80 00 00 00,
         // highest first. The last frame the reader received is compared whole, so a parameter
         // that was cut, clamped or refused would show as -98.
         const jint r = n.I(n.nativeSamCardOpen, 1, INT_MIN, nullptr);
         const auto got = sam_ports.received();
         const Bytes want = sam_sim::frame(sam_sim::kCmdOpen, 1, {0x80, 0x00, 0x00, 0x00});
         return !got.empty() && got.back().frame == want ? r : jint(-98);
       }, 1},
      {"open: ATR array shorter than the ATR", [](Natives &n) {
         return n.I(n.nativeSamCardOpen, 1, 0, n.bytes(2));
       }, 0, "java.lang.ArrayIndexOutOfBoundsException"},
      {"open: empty ATR array", [](Natives &n) { return n.I(n.nativeSamCardOpen, 1, 0, n.bytes(0)); },
       0, "java.lang.ArrayIndexOutOfBoundsException"},
      {"open: ATR array of exactly length bytes + ATR", [](Natives &n) {
         // The native stores the ATR's length in two bytes, highest first, and the ATR behind
         // them: 2 + 3 = 5, so this array is filled to its last byte. With 2 elements, as two rows
         // above, the copy does not fit and the JVM raises the exception.
         jbyteArray a = n.bytes(5);
         const jint r = n.I(n.nativeSamCardOpen, 1, -1, a);
         return n.read_bytes(a) == Bytes{0x00, 0x03, 0x3B, 0x80, 0x01} ? r : jint(-98);
       }, 1},
      {"open twice in a row", [](Natives &n) {
         return n.I(n.nativeSamCardOpen, 1, 0, nullptr) + n.I(n.nativeSamCardOpen, 1, 0, nullptr);
       }, 2},
      {"open: empty slot answers a low-level status", [](Natives &n) {
         // The array keeps its 0x55 because an open that fails must not write a length or part of
         // an ATR into it.
         jbyteArray a = n.bytes(4, 0x55);
         const jint r = n.I(n.nativeSamCardOpen, 2, 0, a);
         return n.read_bytes(a) == Bytes(4, 0x55) ? r : jint(-98);
       }, -1011},
      {"close slot 0", [](Natives &n) { return silent([&] { return n.V(n.nativeSamCardClose, 0); }); }, 0},
      {"close slot INT_MIN", [](Natives &n) { return silent([&] { return n.V(n.nativeSamCardClose, INT_MIN); }); }, 0},
      {"close twice", [](Natives &n) { return n.V(n.nativeSamCardClose, 1) + n.V(n.nativeSamCardClose, 1); }, 0},
      {"detect slot 0", [](Natives &n) { return silent([&] { return n.I(n.nativeSamCardDetect, 0); }); }, -1003},
      {"detect slot 3", [](Natives &n) { return silent([&] { return n.I(n.nativeSamCardDetect, 3); }); }, -1003},
      {"detect slot INT_MIN", [](Natives &n) { return silent([&] { return n.I(n.nativeSamCardDetect, INT_MIN); }); }, -1003},
      {"detect: card there", [](Natives &n) { return n.I(n.nativeSamCardDetect, 1); }, 1},
      {"detect: empty slot", [](Natives &n) { return n.I(n.nativeSamCardDetect, 2); }, -1010},
      {"exchange: slot 0", [](Natives &n) {
         return silent([&] { return n.I(n.nativeSamCardExchange, 0, n.bytes(4), 4, n.bytes(8), 8, 0); });
       }, -1003},
      {"exchange: slot INT_MAX with everything null", [](Natives &n) {
         // With everything else null or zero the slot still decides the result, so it is judged
         // before the APDU. The caller gets -1003 and not the -1001 that a null APDU gives on a
         // proper slot.
         return silent([&] { return n.I(n.nativeSamCardExchange, INT_MAX, nullptr, 0, nullptr, 0, 0); });
       }, -1003},
      {"exchange: time-out -1", [](Natives &n) {
         return silent([&] { return n.I(n.nativeSamCardExchange, 1, n.bytes(4), 4, n.bytes(8), 8, -1); });
       }, -1001},
      {"exchange: time-out INT_MIN, null APDU", [](Natives &n) {
         return silent([&] { return n.I(n.nativeSamCardExchange, 1, nullptr, 4, n.bytes(8), 8, INT_MIN); });
       }, -1001},
      {"exchange: null APDU", [](Natives &n) {
         return silent([&] { return n.I(n.nativeSamCardExchange, 1, nullptr, 4, n.bytes(8), 8, 0); });
       }, -1001, nullptr, "apdu is NULL"},
      {"exchange: APDU length 3", [](Natives &n) {
         // The rows from here on fix the limits of an APDU: 3 bytes are too short and 8,209 too
         // long, while 4 and 8,208 are sent in later rows. A length outside the limits is refused
         // before the array is looked at, which is why INT_MAX with an array of 4 brings the
         // message and no exception.
         return silent([&] { return n.I(n.nativeSamCardExchange, 1, n.bytes(4), 3, n.bytes(8), 8, 0); });
       }, -1001, nullptr, "apdu too short"},
      {"exchange: APDU length 0", [](Natives &n) {
         return silent([&] { return n.I(n.nativeSamCardExchange, 1, n.bytes(4), 0, n.bytes(8), 8, 0); });
       }, -1001, nullptr, "apdu too short"},
      {"exchange: APDU length -1", [](Natives &n) {
         return silent([&] { return n.I(n.nativeSamCardExchange, 1, n.bytes(4), -1, n.bytes(8), 8, 0); });
       }, -1001, nullptr, "apdu too short"},
      {"exchange: APDU length INT_MIN", [](Natives &n) {
         return silent([&] { return n.I(n.nativeSamCardExchange, 1, n.bytes(4), INT_MIN, n.bytes(8), 8, 0); });
       }, -1001, nullptr, "apdu too short"},
      {"exchange: APDU length 8,209", [](Natives &n) {
         return silent([&] { return n.I(n.nativeSamCardExchange, 1, n.bytes(8209), 8209, n.bytes(8), 8, 0); });
       }, -1001, nullptr, "apdu too long"},
      {"exchange: APDU length INT_MAX", [](Natives &n) {
         return silent([&] { return n.I(n.nativeSamCardExchange, 1, n.bytes(4), INT_MAX, n.bytes(8), 8, 0); });
       }, -1001, nullptr, "apdu too long"},
      {"exchange: APDU array shorter than its length", [](Natives &n) {
         // A length of 4 is within the limits, so the native goes on to copy the APDU and the
         // array of 2 is too short for that. The copy comes before the sending: the exception is
         // raised and no frame goes out.
         return silent([&] { return n.I(n.nativeSamCardExchange, 1, n.bytes(2), 4, n.bytes(8), 8, 0); });
       }, 0, "java.lang.ArrayIndexOutOfBoundsException"},
      {"exchange: null response array", [](Natives &n) {
         return n.I(n.nativeSamCardExchange, 1, n.bytes(4), 4, nullptr, 0, 0);
       }, 2},
      {"exchange: response size 1", [](Natives &n) {
         // The size given decides, not the array, which has room for 8. The response has 2 bytes,
         // so a size of 1 means that nothing at all is copied, not even the part that would fit.
         // The result is still the full length of 2, from which a caller learns how much space is
         // needed.
         jbyteArray r = n.bytes(8, 0x33);
         const jint got = n.I(n.nativeSamCardExchange, 1, n.bytes(4), 4, r, 1, 0);
         return n.read_bytes(r) == Bytes(8, 0x33) ? got : jint(-98);
       }, 2, nullptr, "resp buffer size 1 < card response size 2"},
      {"exchange: response size 0", [](Natives &n) {
         return n.I(n.nativeSamCardExchange, 1, n.bytes(4), 4, n.bytes(8), 0, 0);
       }, 2, nullptr, "resp buffer size 0 < card response size 2"},
      {"exchange: response size -1 (as unsigned: huge) with an empty array", [](Natives &n) {
         // Taken as unsigned, -1 is 4,294,967,295 and passes the comparison with the response's 2
         // bytes. The copy is then attempted, and it is the empty array that makes the JVM raise
         // the exception.
         return n.I(n.nativeSamCardExchange, 1, n.bytes(4), 4, n.bytes(0), -1, 0);
       }, 0, "java.lang.ArrayIndexOutOfBoundsException"},
      {"exchange: response size INT_MAX, array of 1", [](Natives &n) {
         return n.I(n.nativeSamCardExchange, 1, n.bytes(4), 4, n.bytes(1), INT_MAX, 0);
       }, 0, "java.lang.ArrayIndexOutOfBoundsException"},
      {"exchange: largest APDU, time-out INT_MAX", [](Natives &n) {
         // The upper limit on both sides: the longest APDU that is accepted, a response array with
         // exactly the 2 bytes needed, and the longest time-out. The card answers at once, so the
         // time-out bounds the wait and does not add to it.
         jbyteArray r = n.bytes(2);
         const jint got = n.I(n.nativeSamCardExchange, 1, n.bytes(8208, 0xA5), 8208, r, 2, INT_MAX);
         return n.read_bytes(r) == Bytes{0x90, 0x00} ? got : jint(-98);
       }, 2},
      {"exchange: empty slot", [](Natives &n) {
         return n.I(n.nativeSamCardExchange, 2, n.bytes(4), 4, n.bytes(8), 8, 0);
       }, -1012, nullptr, "lowlevel code:E1"},
      {"exchange twice in a row", [](Natives &n) {
         jbyteArray a = n.bytes(4);
         return n.I(n.nativeSamCardExchange, 1, a, 4, nullptr, 0, 100) +
                n.I(n.nativeSamCardExchange, 1, a, 4, nullptr, 0, 100);
       }, 4},
      {"init again while set up keeps one port open", [](Natives &n) { return n.I(n.nativeSamInit); }, 0},
      // the port and the eventfd through which a deinit ends the waits in progress
      {"deinit", [](Natives &n) { return n.V(n.nativeSamDeinit); }, 0, nullptr, nullptr, -2},
      {"open after deinit", [](Natives &n) { return n.I(n.nativeSamCardOpen, 1, 0, n.bytes(64)); }, -1002},
      {"detect after deinit", [](Natives &n) { return n.I(n.nativeSamCardDetect, 2); }, -1002},
      {"close after deinit", [](Natives &n) { return silent([&] { return n.V(n.nativeSamCardClose, 1); }); }, 0},
      {"exchange after deinit", [](Natives &n) {
         return n.I(n.nativeSamCardExchange, 1, n.bytes(4), 4, n.bytes(8), 8, 0);
       }, -1002},
      {"deinit twice after deinit", [](Natives &n) { return n.V(n.nativeSamDeinit) + n.V(n.nativeSamDeinit); }, 0},
      {"init after deinit", [](Natives &n) {
         // The deinit belongs to the row: an init that stays set up would hold descriptors open,
         // and the row would fail its check on them.
         const jint r = n.I(n.nativeSamInit);
         n.V(n.nativeSamDeinit);
         return r;
       }, 0},
  };
  run_cases(*this, cases);
  // The table already ends with a deinit, but it may have stopped being true if a row failed.
  // Another one does no harm, as the rows above show, and it lets the library release the port
  // before the simulated reader stops.
  V(nativeSamDeinit);
  sam_ports.stop();
}

// ---- magnetic card reader --------------------------------------------------

// A serial reader at /dev/ttyMCR0 that answers the setup frames; the swipe
// it sends once the test asks carries three tracks without data.
// 13 bytes, sixth 1: the library decodes the raw tracks
const peer_sim::Bytes kModeReply = mcr_sim::mode_reply_13(1);
const peer_sim::Bytes kNoDataSwipe = {0x02, 0x03, 0x25, 0x00, 0x15, 0x3F, 0x00,
                                   0x15, 0x5E, 0x01, 0x30, 0x07, 0x03, 0x00};
// Swipes the reader still has to send. A test sets it while the reader's function runs beside it
// and counts it down, hence the atomic.
std::atomic<int> g_mcr_swipes{0};

// Plays the reader for as long as the peer runs. A swipe is sent only when no byte has come for a
// while, so it does not land in the middle of a setup exchange. Bytes that do not start a frame
// are skipped, and commands other than the two answered below are read and ignored.
void mcr_reader(peer_sim::Line &l) {
  while (!l.stopping()) {
    const peer_sim::Bytes got = l.take(1, 50);
    if (got.empty()) {
      if (g_mcr_swipes > 0) {
        --g_mcr_swipes;
        l.send(kNoDataSwipe);
      }
      continue;
    }
    if (got[0] != mcr_sim::kStx) continue;
    const peer_sim::Bytes head = l.take(3, 500);
    if (head.size() < 3) continue;
    // The third byte after the start byte gives the length of the data, and two more bytes end the
    // frame. With a length of 1 that makes 1 + 3 + 1 + 2 = 7 bytes in all. The rest has to be
    // taken in full, or the loop would search the remainder for the start of the next frame.
    const peer_sim::Bytes rest = l.take(static_cast<size_t>(head[2]) + 2, 500);
    if (head[0] == mcr_sim::kCmdSetup) l.send(mcr_sim::kSetupReply);
    if (head[0] == mcr_sim::kCmdMode) l.send(kModeReply);
  }
}

TEST_F(Hostile, MagneticCardReader) {
  TH_REQUIRE_SANDBOX();
  if (!registered(nativeMcrGetType)) TH_CANNOT_RUN() << "magnetic card reader not in this build";
  // Ends whatever an earlier test left set up, so that the first table really runs before an init.
  // Its results differ by kind: a track from 1 to 3 has length 0 without a swipe, a track outside
  // that range gives -1, and so does a deinit with nothing to end.
  I(nativeMcrDeInit);
  for (const char *p : {"/dev/ttyMCR0", "/dev/ttyMCR1", "/dev/ttyMCR6", "/dev/ttyMCR7", "/dev/mcr"})
    th::remove_path(p);
  const std::vector<Case> before = {
      {"type before init", [](Natives &n) { return n.I(n.nativeMcrGetType); }, 0},
      {"query before init", [](Natives &n) { return n.I(n.nativeMcrQuery); }, -1},
      {"track 1 before init", [](Natives &n) { return n.I(n.nativeMcrGetTrack, 1, n.bytes(128)); }, 0},
      {"track 1 before init, null array", [](Natives &n) { return n.I(n.nativeMcrGetTrack, 1, nullptr); }, 0},
      {"track 0", [](Natives &n) { return n.I(n.nativeMcrGetTrack, 0, n.bytes(128)); }, -1},
      {"track 4", [](Natives &n) { return n.I(n.nativeMcrGetTrack, 4, n.bytes(128)); }, -1},
      {"track -1, null array", [](Natives &n) { return n.I(n.nativeMcrGetTrack, -1, nullptr); }, -1},
      {"track INT_MIN", [](Natives &n) { return n.I(n.nativeMcrGetTrack, INT_MIN, n.bytes(0)); }, -1},
      {"track INT_MAX", [](Natives &n) { return n.I(n.nativeMcrGetTrack, INT_MAX, n.bytes(128)); }, -1},
      {"deinit before init, twice", [](Natives &n) { return n.I(n.nativeMcrDeInit) + n.I(n.nativeMcrDeInit); }, -2},
      {"init with no reader", [](Natives &n) { return n.I(n.nativeMcrInit); }, -1},
      {"init twice with no reader", [](Natives &n) { return n.I(n.nativeMcrInit) + n.I(n.nativeMcrInit); }, -2},
      {"query after a failed init", [](Natives &n) { return n.I(n.nativeMcrQuery); }, -1},
  };
  run_cases(*this, before);

  // Started after the first table, whose rows need an init that finds no reader. From here on, the
  // order matters: init first, then one swipe, then the query that takes it in. Asked for earlier,
  // the swipe could arrive during the setup exchange. The rows of the second table read the tracks
  // that this query keeps.
  peer_sim::Peer reader({"/dev/ttyMCR0"}, mcr_reader);
  ASSERT_EQ(I(nativeMcrInit), 13);
  g_mcr_swipes = 1;
  ASSERT_EQ(I(nativeMcrQuery), 0);
  const std::vector<Case> after = {
      {"track 1: null array", [](Natives &n) { return n.I(n.nativeMcrGetTrack, 1, nullptr); }, 1},
      {"track 1: empty array", [](Natives &n) { return n.I(n.nativeMcrGetTrack, 1, n.bytes(0)); },
       0, "java.lang.ArrayIndexOutOfBoundsException"},
      {"track 3: the reader's status passes through", [](Natives &n) {
         // The track has one byte, so the first element is replaced and the other three keep their
         // 0xEE: the native copies the track's length and not the length of the array.
         jbyteArray a = n.bytes(4, 0xEE);
         const jint r = n.I(n.nativeMcrGetTrack, 3, a);
         return n.read_bytes(a) == Bytes{0x30, 0xEE, 0xEE, 0xEE} ? r : jint(-98);
       }, 1},
      {"track 2 twice in a row", [](Natives &n) {
         jbyteArray a = n.bytes(1);
         const jint r = n.I(n.nativeMcrGetTrack, 2, a) + n.I(n.nativeMcrGetTrack, 2, a);
         return n.read_bytes(a) == Bytes{85} ? r : jint(-98);
       }, 2},
      {"track 0 after a swipe", [](Natives &n) { return n.I(n.nativeMcrGetTrack, 0, n.bytes(128)); }, -1},
      {"track INT_MIN after a swipe", [](Natives &n) { return n.I(n.nativeMcrGetTrack, INT_MIN, nullptr); }, -1},
      {"query with no card keeps the swipe", [](Natives &n) {
         // No swipe has been asked for, so the query ends with -1. Track 3 is then asked for its
         // length alone, by passing no array; the answer 1 shows that a query without a card
         // leaves the earlier swipe in place.
         const jint r = n.I(n.nativeMcrQuery);
         return n.I(n.nativeMcrGetTrack, 3, nullptr) == 1 ? r : jint(-98);
       }, -1},
      {"type of a serial reader", [](Natives &n) { return n.I(n.nativeMcrGetType); }, 0},
      {"init again closes the earlier line", [](Natives &n) { return n.I(n.nativeMcrInit); }, 13},
      {"query twice in a row", [](Natives &n) {
         // One swipe for two queries: the first gives 0 and the second finds none, so 0 * 10 - 1 =
         // -1. Had the first one failed, the result would be -10 or -11.
         g_mcr_swipes = 1;
         const jint a = n.I(n.nativeMcrQuery);
         return a * 10 + n.I(n.nativeMcrQuery);
       }, -1},
      // the line and the eventfd through which a deinit ends a query's wait
      {"deinit", [](Natives &n) { return n.I(n.nativeMcrDeInit); }, 0, nullptr, nullptr, -2},
      {"deinit again", [](Natives &n) { return n.I(n.nativeMcrDeInit); }, -1},
      {"track 1 after deinit", [](Natives &n) { return n.I(n.nativeMcrGetTrack, 1, n.bytes(128)); }, 0},
      {"track 1 after deinit, empty array", [](Natives &n) { return n.I(n.nativeMcrGetTrack, 1, n.bytes(0)); }, 0},
      {"query after deinit", [](Natives &n) { return n.I(n.nativeMcrQuery); }, -1},
  };
  run_cases(*this, after);
  EXPECT_EQ(reader.stop(), std::vector<std::string>{});
}

// ---- fingerprint sensor ----------------------------------------------------

constexpr int kBmp1 = 1078 + 192 * 192;
std::string g_props;

// Null and an empty string are different cases. Null leaves the file empty, so the property does
// not exist, whereas "" writes the property with no value behind it.
void fp_property(const char *value) {
  th::place_file(g_props, value ? std::string("ro.fp.type=") + value + "\n" : "");
}

TEST_F(Hostile, FingerprintSensor) {
  TH_REQUIRE_SANDBOX();
  if (!registered(nativeFingerPrintGetImageWidth)) TH_CANNOT_RUN() << "fingerprint sensor not in this build";
  g_props = "/dev/quality_fp.props";
  const char *old = getenv("TESSARON_SYSTEM_PROPERTIES");
  // The value is copied, because the setenv that follows may invalidate the memory getenv pointed
  // to. After that the old pointer serves only to tell whether the variable existed, so that the
  // end of the test either restores it or removes it.
  const std::string saved = old ? old : "";
  setenv("TESSARON_SYSTEM_PROPERTIES", g_props.c_str(), 1);
  fp_property(nullptr);
  I(nativeFingerPrintDeinit);
  th::remove_path("/dev/fingerprint");

  const std::vector<Case> cases = {
      {"deinit before init, twice", [](Natives &n) { return n.I(n.nativeFingerPrintDeinit) + n.I(n.nativeFingerPrintDeinit); }, -2},
      {"image before init, null array", [](Natives &n) { return n.I(n.nativeFingerPrintGetImage, nullptr); }, -1},
      {"image before init", [](Natives &n) { return n.I(n.nativeFingerPrintGetImage, n.bytes(kBmp1)); }, -1},
      {"width and height, no property", [](Natives &n) {
         // Packs both sizes into one number, 152 * 1000 + 200 = 152200. The rows change the
         // property file between calls, so the library has to read it anew each time. The value is
         // compared with regard to case: "FPC1020" gives the same sizes as no property, while a
         // long value that starts with "fpc1020" gives 192 x 192.
         return n.I(n.nativeFingerPrintGetImageWidth) * 1000 + n.I(n.nativeFingerPrintGetImageHeight);
       }, 152200},
      {"width and height, capitals", [](Natives &n) {
         fp_property("FPC1020");
         return n.I(n.nativeFingerPrintGetImageWidth) * 1000 + n.I(n.nativeFingerPrintGetImageHeight);
       }, 152200},
      {"width and height, a long value", [](Natives &n) {
         fp_property(("fpc1020" + std::string(200, 'z')).c_str());
         return n.I(n.nativeFingerPrintGetImageWidth) * 1000 + n.I(n.nativeFingerPrintGetImageHeight);
       }, 192192},
      {"init with no node", [](Natives &n) { return n.I(n.nativeFingerPrintInit) + n.I(n.nativeFingerPrintInit); }, -2},
      {"init of model 0 on a node that is no sensor", [](Natives &n) {
         // The node exists but is an ordinary empty file. With the property empty the init does
         // not accept it, whereas the row for model 1 below opens the same file successfully.
         fp_property("");
         th::place_file("/dev/fingerprint", "");
         return n.I(n.nativeFingerPrintInit);
       }, -1},
      {"deinit after a failed init", [](Natives &n) { return n.I(n.nativeFingerPrintDeinit); }, -1},
      {"init of model 1 on an empty node", [](Natives &n) {
         // The 1 at the end of the row is the descriptor this init is meant to leave open. The
         // deinit row further down expects -1 in return, and the init between them expects no
         // change, because it closes the earlier descriptor when it opens the new one.
         fp_property("fpc1020");
         return n.I(n.nativeFingerPrintInit);
       }, 0, nullptr, nullptr, 1},
      {"image: null array", [](Natives &n) { return n.I(n.nativeFingerPrintGetImage, nullptr); }, -1},
      {"image: empty array", [](Natives &n) { return n.I(n.nativeFingerPrintGetImage, n.bytes(0)); }, -1},
      {"image: one byte short of the BMP", [](Natives &n) {
         jbyteArray a = n.bytes(kBmp1 - 1, 0x44);
         const jint r = n.I(n.nativeFingerPrintGetImage, a);
         return n.read_bytes(a) == Bytes(kBmp1 - 1, 0x44) ? r : jint(-98);
       }, -1},
      {"image: no pixels come, array untouched", [](Natives &n) {
         // The array is long enough, but the node is an empty file and yields no pixels. The row
         // expects 9 and an array without a single changed byte, so nothing of the image file is
         // handed out before the pixels are there.
         jbyteArray a = n.bytes(kBmp1 + 10, 0x44);
         const jint r = n.I(n.nativeFingerPrintGetImage, a);
         return n.read_bytes(a) == Bytes(kBmp1 + 10, 0x44) ? r : jint(-98);
       }, 9},
      {"init again while open closes the earlier descriptor", [](Natives &n) { return n.I(n.nativeFingerPrintInit); }, 0},
      {"deinit", [](Natives &n) { return n.I(n.nativeFingerPrintDeinit); }, 0, nullptr, nullptr, -1},
      {"deinit again", [](Natives &n) { return n.I(n.nativeFingerPrintDeinit); }, -1},
      {"image after deinit", [](Natives &n) { return n.I(n.nativeFingerPrintGetImage, n.bytes(kBmp1)); }, -1},
      {"width after deinit", [](Natives &n) { return n.I(n.nativeFingerPrintGetImageWidth); }, 192},
  };
  run_cases(*this, cases);
  I(nativeFingerPrintDeinit);
  th::remove_path("/dev/fingerprint");
  th::remove_path(g_props);
  if (old) setenv("TESSARON_SYSTEM_PROPERTIES", saved.c_str(), 1);
  else unsetenv("TESSARON_SYSTEM_PROPERTIES");
}

}  // namespace

// ---- every native, from its signature -------------------------------------
// The rows above state each native's documented results. These sweeps need
// no row: they take every native of the table of natives (a new one
// included), build its arguments from its JNI signature and call it with
// each hostile value of each parameter in turn, the others plain: once with
// no device at any path (the whole table twice, so each native also runs
// after every deinit), and once per subsystem with its healthy device set up.
// Each call must return within its bound, leave the descriptors as they
// were, and raise nothing, unless an array shorter than a length used is
// passed (one of 0 or 1 elements, where the plain one has 64, or one shorter
// than a number beside it): then only ArrayIndexOutOfBoundsException may come.

namespace sweep {

// One argument of a swept call, with what is needed to judge the outcome. The text goes into the
// trace of a failure. The length and the number decide whether an exception is allowed; their
// defaults make an argument that is neither array nor number count as neither. A reference in v is
// good only inside the local frame in which it was made.
struct Arg {
  jvalue v{};
  std::string what;
  jsize array_length = -1;  // of an array argument, -1 for anything else
  jlong number = 0;         // of a numeric argument
};

using Native = tessaron::NativeRow;

// The JNI type descriptors of a method's parameters, and its return type.
std::vector<std::string> parameters(const std::string &sig, std::string *result) {
  // Walks through the text between the brackets. For "([BI)I" it starts behind the opening
  // bracket, steps over "[" to "B" and stores "[B", then stores "I", stops at the closing bracket
  // and returns what follows, "I", through result. A class name runs up to and including its
  // semicolon. The signature has to be well formed, since no step checks for a missing end.
  std::vector<std::string> out;
  size_t i = 1;
  while (i < sig.size() && sig[i] != ')') {
    size_t j = i;
    while (sig[j] == '[') ++j;
    if (sig[j] == 'L') j = sig.find(';', j);
    out.push_back(sig.substr(i, j + 1 - i));
    i = j + 1;
  }
  *result = sig.substr(i + 1);
  return out;
}

// A jvalue is a union, so exactly the member that belongs to the type is set, and the value is
// narrowed to it. The number itself is kept in full width for the comparison with array lengths.
Arg number(jlong n, char type) {
  Arg a;
  a.number = n;
  a.what = std::to_string(n);
  switch (type) {
    case 'Z': a.v.z = n != 0 ? JNI_TRUE : JNI_FALSE; break;
    case 'B': a.v.b = static_cast<jbyte>(n); break;
    case 'C': a.v.c = static_cast<jchar>(n); break;
    case 'S': a.v.s = static_cast<jshort>(n); break;
    case 'I': a.v.i = static_cast<jint>(n); break;
    case 'J': a.v.j = n; break;
    case 'F': a.v.f = static_cast<jfloat>(n); break;
    default: a.v.d = static_cast<jdouble>(n); break;
  }
  return a;
}

// The length stays at -1 unless it is given. A null in place of an array is therefore not counted
// as a short array, and a native that gets it must come back without any exception.
Arg object(jobject o, std::string what, jsize array_length = -1) {
  Arg a;
  a.v.l = o;
  a.what = std::move(what);
  a.array_length = array_length;
  return a;
}

// The letter is the element type from the signature. Arrays of objects and nested arrays have
// longer descriptors and are not asked for here; for them the sweep tries null alone.
jarray new_array(JNIEnv *env, char element, jsize n) {
  switch (element) {
    case 'Z': return env->NewBooleanArray(n);
    case 'B': return env->NewByteArray(n);
    case 'C': return env->NewCharArray(n);
    case 'S': return env->NewShortArray(n);
    case 'I': return env->NewIntArray(n);
    case 'J': return env->NewLongArray(n);
    case 'F': return env->NewFloatArray(n);
    case 'D': return env->NewDoubleArray(n);
    default: return nullptr;
  }
}

// The length of a plain array: enough for what any native copies into it here.
constexpr jsize kPlainArray = 64;

// Calls natives with arguments made from their signatures and checks each call by itself; the
// counts and the longest time are kept until report. One sweeper serves one set-up, as the time
// bound, the open port and the totals belong to it.
class Sweeper {
 public:
  // The members are initialised before the body runs, so mkdtemp already finds its template in
  // dir_ and replaces the X in place. The directory stays empty and serves as the root of the
  // asset manager. Copying is ruled out because the first of two copies to end would remove the
  // directory under the other.
  Sweeper(Natives &n, double bound_ms) : n_(n), bound_ms_(bound_ms) { EXPECT_NE(mkdtemp(dir_), nullptr); }
  ~Sweeper() { rmdir(dir_); }
  Sweeper(const Sweeper &) = delete;
  Sweeper &operator=(const Sweeper &) = delete;

  // The plain java.io.FileDescriptor: an open port, or (null) a closed number.
  jobject port = nullptr;

  // Every call of one native.
  void sweep(const Native &nat) {
    std::string result;
    const std::vector<std::string> params = parameters(nat.signature, &result);
    const jmethodID m = n_.env->GetStaticMethodID(n_.cls, nat.name, nat.signature);
    ASSERT_NE(m, nullptr) << nat.name;
    // An index one past the last parameter matches none of them, so this first call gets plain
    // values throughout. Value 0 is the plain one, so the loop below starts at 1 to avoid
    // repeating it. A native with an int and a byte array is called 1 + 6 + 3 = 10 times.
    call(nat, m, params, result, params.size(), 0);
    for (size_t i = 0; i < params.size(); ++i) {
      // The values are made here just to count them, and the frame around it releases them at
      // once. Each call makes its own, because references do not outlive the frame of the call.
      n_.env->PushLocalFrame(64);
      const size_t count = values(params[i]).size();
      n_.env->PopLocalFrame(nullptr);
      for (size_t k = 1; k < count; ++k) call(nat, m, params, result, i, k);
    }
  }

  // The calls made, and the longest.
  void report(const char *what) const {
    printf("[quality] signature sweep, %s: %d calls, longest %.0f ms (%s)\n", what, calls_, longest_ms_,
           longest_.c_str());
    // Without this, a sweep that matched no native would end as a success.
    EXPECT_GT(calls_, 0);
    EXPECT_LE(longest_ms_, bound_ms_) << longest_;
    quality::hostile_calls() += calls_;
  }

 private:
  // The values one parameter takes, the plain one first. Made in the
  // caller's local frame, so they are made again for every call.
  std::vector<Arg> values(const std::string &type) {
    // The first element is the contract with call, which takes it for all parameters but the one
    // under test. It must be a value with which the native returns quickly and leaves no
    // descriptor open.
    JNIEnv *env = n_.env;
    if (type.size() == 1) {
      if (type == "Z") return {number(0, 'Z'), number(1, 'Z')};
      if (type == "C") return {number('N', 'C'), number(0, 'C'), number(0xFFFF, 'C')};
      const char t = type[0];
      const jlong lo = t == 'J' ? LLONG_MIN : t == 'B' ? -128 : t == 'S' ? SHRT_MIN : INT_MIN;
      const jlong hi = t == 'J' ? LLONG_MAX : t == 'B' ? 127 : t == 'S' ? SHRT_MAX : INT_MAX;
      return {number(1, t), number(0, t), number(-1, t), number(2, t), number(65536, t),
              number(lo, t), number(hi, t)};
    }
    std::vector<Arg> out;
    if (type.size() == 2 && type[0] == '[') {
      for (const jsize len : {kPlainArray, 0, 1})
        out.push_back(object(new_array(env, type[1], len), "array of " + std::to_string(len), len));
    } else if (type == "Ljava/lang/String;") {
      // None of these strings names a terminal, so a native that opens a port has to refuse them
      // all; one that did hand back a port would be reported by call.
      out.push_back(object(n_.str(""), "\"\""));
      out.push_back(object(n_.str("/dev/nonexistent"), "a missing path"));
      out.push_back(object(n_.str("/dev/null"), "/dev/null"));
      out.push_back(object(n_.str(std::string(8000, 'x')), "8,000 characters"));
    } else if (type == "Ljava/io/FileDescriptor;") {
      // An open port, when there is one, goes first and so becomes the plain value; the natives
      // then really read and write while their other arguments vary. Without it the closed number
      // moves up to that place. The search for a closed number is repeated each time, as the open
      // descriptors may have changed.
      if (port != nullptr) out.push_back(object(port, "the open port"));
      int closed = 4000;
      while (fcntl(closed, F_GETFD) != -1) ++closed;
      out.push_back(object(n_.file_descriptor(closed), "a closed descriptor"));
      out.push_back(object(n_.file_descriptor(-1), "descriptor -1"));
    } else if (type == "Landroid/content/res/AssetManager;") {
      out.push_back(object(n_.asset_manager(dir_), "an empty asset manager"));
    } else if (type == "Landroid/graphics/Bitmap;") {
      out.push_back(object(bitmap(n_, 4, 4), "a 4 x 4 bitmap"));
      out.push_back(object(bitmap(n_, 0, 0), "a 0 x 0 bitmap"));
      out.push_back(object(bitmap(n_, 4, 4, 0), "a bitmap of format 0"));
    }
    // Any reference, of a class this sweep knows or not, may be null.
    out.push_back(object(nullptr, "null"));
    return out;
  }

  // One call: parameter `hostile` takes its value `k`, the others their plain one.
  void call(const Native &nat, jmethodID m, const std::vector<std::string> &params,
            const std::string &result, size_t hostile, size_t k) {
    // Everything made for the call, chosen or not, is released with this frame. New objects for
    // each call also mean that an array a native has written to is not passed on to the next one.
    n_.env->PushLocalFrame(64);
    std::vector<Arg> chosen;
    std::vector<jvalue> args;
    std::string what = std::string(nat.name) + "(";
    for (size_t i = 0; i < params.size(); ++i) {
      chosen.push_back(values(params[i])[i == hostile ? k : 0]);
      args.push_back(chosen.back().v);
      what += (i ? ", " : "") + chosen.back().what;
    }
    what += ")";
    bool short_array = false;
    for (const auto &a : chosen) {
      // An array is short in two ways: it has fewer elements than the plain 64, or some number in
      // the same call is larger than its length. The plain array together with 65536 falls under
      // the second, since 65536 is more than 64; together with 1 it falls under neither, and then
      // an exception is a failure.
      short_array = short_array || (a.array_length >= 0 && a.array_length < kPlainArray);
      for (const auto &b : chosen)
        short_array = short_array || (a.array_length >= 0 && b.array_length < 0 && b.number > a.array_length);
    }
    SCOPED_TRACE(what);
    // The record of exceptions is cleared and the descriptors are counted right before the call,
    // after the arguments have been made, so that both checks concern the native alone.
    n_.raised.clear();
    const int fds = th::count_open_fds();
    const double start = th::now_ms();
    jobject r = nullptr;
    {
      // A call that has not returned long after its bound would hold the
      // program until ctest ends it: the harness's watchdog names it, with
      // the arguments as this sweep chose them, and ends the program.
      const th::CallWatch watch("signature sweep: " + what, 4 * bound_ms_ + 10000);
      r = n_.A(m, result[0], args.data());
    }
    const double took = th::now_ms() - start;
    ++calls_;
    if (took > longest_ms_) longest_ms_ = took, longest_ = what;
    // No value in the sweep should open a port, so this is a failure in itself. The port is closed
    // all the same; otherwise the descriptor check below would fail too, and so might later calls.
    if (r != nullptr && result == "Ljava/io/FileDescriptor;") {
      ADD_FAILURE() << "a port was opened";
      n_.V(n_.nativeSerialPortClose, r);
    }
    if (short_array)
      EXPECT_TRUE(n_.raised.empty() || n_.raised == "java.lang.ArrayIndexOutOfBoundsException") << n_.raised;
    else
      EXPECT_EQ(n_.raised, "");
    EXPECT_EQ(th::count_open_fds(), fds) << "descriptors left open";
    n_.env->PopLocalFrame(nullptr);
  }

  Natives &n_;
  const double bound_ms_;
  char dir_[32] = "/tmp/hostile_sweep.XXXXXX";
  int calls_ = 0;
  double longest_ms_ = 0;
  std::string longest_;
};

// Device nodes the library opens by fixed path, which must be absent with no device.
constexpr const char *kNoDevice[] = {"/dev/printer", "/dev/ttyMCR0", "/dev/fingerprint",
                                     "/dev/ttyS1", "/sys/class/gpio/export", "/dev/adc0"};

// Each subsystem's healthy device and the natives that set it up or end it
// (not swept: the sweep runs between them). A subsystem with no device has
// no row; one that is not in this table fails the device sweep.
struct Device {
  // A subsystem as the text it has in the table of natives, with the functions that bring its
  // device up and down. A row without natives to leave out holds null pointers in their place. The
  // test calls stop even after a start that failed, so stop has to cope with a device that is only
  // partly set up.
  const char *subsystem;
  const char *set_up_natives[2];
  bool (*start)(Natives &n, Sweeper &s);
  void (*stop)(Natives &n, Sweeper &s);
  double bound_ms;  // the longest one call may take with this device
};

constexpr char kSweepProps[] = "/dev/sweep.properties";
constexpr char kSweepLine[] = "/dev/ttySWEEP0";
// The start and stop functions capture nothing, so a device that must live from one to the other
// is kept here. Resetting the pointer ends it.
std::unique_ptr<printer_sim::Printer> g_printer;
std::unique_ptr<mcr_sim::SerialReader> g_reader;
th::Pty g_sweep_line;

const Device kDevices[] = {
    {"printer", {},
     [](Natives &, Sweeper &) {
       g_printer = std::make_unique<printer_sim::Printer>();
       return g_printer->start(printer_sim::Config{"/dev/printer"});
     },
     [](Natives &, Sweeper &) { g_printer.reset(); }, 2000},
    {"fingerprint", {"nativeFingerPrintInit", "nativeFingerPrintDeinit"},
     [](Natives &n, Sweeper &) {
       // model 1, read whole from its node: an endless source of all-zero images
       th::place_file(kSweepProps, "ro.fp.type=fpc1020\n");
       setenv("TESSARON_SYSTEM_PROPERTIES", kSweepProps, 1);
       // The link is placed, and the property written, before the init, which depends on both. On
       // the way back the order is reversed: the library lets go of the node before the link is
       // removed.
       th::place_symlink("/dev/fingerprint", "/dev/zero");
       return n.I(n.nativeFingerPrintInit) == 0;
     },
     [](Natives &n, Sweeper &) {
       n.I(n.nativeFingerPrintDeinit);
       th::remove_path("/dev/fingerprint");
       th::remove_path(kSweepProps);
       unsetenv("TESSARON_SYSTEM_PROPERTIES");
     }, 2000},
    {"mcr", {"nativeMcrInit", "nativeMcrDeInit"},
     [](Natives &n, Sweeper &) {
       g_reader = std::make_unique<mcr_sim::SerialReader>(mcr_sim::Config{"/dev/ttyMCR0"});
       // Success is not 0 here but a number that is not negative, 13 for the reader of the test
       // above. The query that follows must give 0, as without a held swipe the natives that copy
       // tracks would have nothing to copy.
       if (n.I(n.nativeMcrInit) < 0) return false;
       // a card's tracks held for the calls that copy them out
       g_reader->swipe(mcr_sim::text_swipe(mcr_sim::kCardTrack1, mcr_sim::kCardTrack2, mcr_sim::kCardTrack3));
       return n.I(n.nativeMcrQuery) == 0;
     },
     [](Natives &n, Sweeper &) {
       n.I(n.nativeMcrDeInit);
       g_reader.reset();
     }, 3000},
    {"sam", {"nativeSamInit", "nativeSamDeinit"},
     [](Natives &n, Sweeper &) {
       th::start_card_reader();
       return n.I(n.nativeSamInit) == 0;
     },
     [](Natives &n, Sweeper &) {
       // Tracing is switched off because the sweep leaves it on: a boolean is tried as false first
       // and as true last, so the final call of that native turns the trace on.
       n.V(n.nativeSamDeinit);
       n.V(n.nativeSamDebubOn, jboolean(JNI_FALSE));
       sam_ports.stop();
     }, 4000},
    {"serial", {"nativeSerialPortOpen", "nativeSerialPortClose"},
     [](Natives &n, Sweeper &s) {
       g_sweep_line = th::place_pty(kSweepLine);
       jstring p = n.str(kSweepLine);
       // Kept in the sweeper, where it becomes the plain descriptor for the natives that take one.
       // It stays null when the open fails, which both the result of start and the check in stop
       // rely on.
       s.port = n.O(n.nativeSerialPortOpen, p, 115200, 8, 1, jchar('N'), jchar('N'));
       return s.port != nullptr;
     },
     [](Natives &n, Sweeper &s) {
       if (s.port != nullptr) n.V(n.nativeSerialPortClose, s.port);
       th::close_pty(&g_sweep_line);
       th::remove_path(kSweepLine);
     }, 2000},
    {"gpio", {},
     [](Natives &, Sweeper &) {
       th::place_file("/sys/class/gpio/export", "");
       th::place_file("/sys/class/gpio/unexport", "");
       th::mkdirs("/sys/class/gpio/gpio1");
       th::place_file("/sys/class/gpio/gpio1/direction", "in");
       th::place_file("/sys/class/gpio/gpio1/value", "1");
       th::place_file("/dev/adc1", "512");
       return true;
     },
     [](Natives &, Sweeper &) {
       std::error_code ec;
       std::filesystem::remove_all("/sys/class/gpio", ec);
       th::remove_path("/dev/adc1");
     }, 2000},
};

// Subsystems that have no device to set up.
constexpr const char *kNoDeviceSubsystems[] = {"bitmap"};

}  // namespace sweep

TEST_F(Hostile, EveryNativeFromItsSignatureWithNoDevice) {
  TH_REQUIRE_SANDBOX();
  // An earlier test may have left the simulated card reader running, and its port would be a
  // device. The check that follows stops the test if any of the listed paths exists, because the
  // short bound holds only when there is nothing to wait for.
  sam_ports.stop();
  for (const char *p : sweep::kNoDevice) ASSERT_NE(access(p, F_OK), 0) << p << " is left over";
  // With no device there is nothing to wait for: 1 s is a loaded machine's slack.
  sweep::Sweeper s(*this, 1000);
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    for (const sweep::Native &nat : tessaron::kNatives) s.sweep(nat);
  }
  s.report("no device");
}

TEST_F(Hostile, EveryNativeFromItsSignatureWithItsDevice) {
  TH_REQUIRE_SANDBOX();
  // Collects each subsystem once, in the order of the table of natives, so that its device is
  // started a single time even if its natives do not stand next to each other there.
  std::vector<std::string> subsystems;
  for (const sweep::Native &nat : tessaron::kNatives)
    if (std::find(subsystems.begin(), subsystems.end(), nat.subsystem) == subsystems.end())
      subsystems.push_back(nat.subsystem);
  for (const std::string &sub : subsystems) {
    SCOPED_TRACE(sub);
    const sweep::Device *d = nullptr;
    for (const auto &dev : sweep::kDevices) d = sub == dev.subsystem ? &dev : d;
    if (d == nullptr) {
      // A subsystem without a device row passes only if it is listed as having no device, as
      // "bitmap" is; its natives are covered by the sweep without devices. A new subsystem missing
      // from both lists fails here, so it cannot go unswept by oversight.
      bool none = false;
      for (const char *s : sweep::kNoDeviceSubsystems) none = none || sub == s;
      EXPECT_TRUE(none) << "no healthy device for the subsystem " << sub;
      continue;
    }
    sweep::Sweeper s(*this, d->bound_ms);
    new_log();
    if (!d->start(*this, s)) {
      ADD_FAILURE() << "the healthy device could not be set up";
    } else {
      for (const sweep::Native &nat : tessaron::kNatives) {
        if (sub != nat.subsystem) continue;
        bool set_up = false;
        // The natives that open or end the device are left out, because a sweep of them would take
        // the device away from the calls that follow. The test for null is needed because the
        // unused places of a row are null and strcmp must not be given one.
        for (const char *n : d->set_up_natives) set_up = set_up || (n != nullptr && strcmp(n, nat.name) == 0);
        if (!set_up) s.sweep(nat);
      }
      s.report(sub.c_str());
    }
    // Runs whether or not the start succeeded, so that the next subsystem begins without
    // leftovers. It comes while the sweeper still exists, because the serial row finds the port it
    // has to close in there.
    d->stop(*this, s);
  }
}
