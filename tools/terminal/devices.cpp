// The devices of the simulated terminal, one section each: where its
// simulator sits and the control commands that steer it. Each section is a
// thin adapter over its simulator's API (sim/<device>/); timing, frames and
// answers are the simulators' own.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fingerprint_sim.h"
#include "gpio_sim.h"
#include "host.h"
#include "mcr_sim.h"
#include "printer_sim.h"
#include "sam_sim.h"
#include "serial_sim.h"
#include "sha256.h"
#include "terminal.h"

// The fingerprint sensor (one at a time: see fingerprint_sim.h).
static fingerprint_sim::Sensor sensor;

// The card reader's ports (one at a time: see sam_sim.h).
static sam_sim::Ports sam_ports;

namespace terminal_host {
namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<std::string>;
using Lines = std::vector<std::string>;

// start_devices(), stop_devices() and command() hold it for their whole run, so every command
// handler already runs under it. It is not recursive: a handler that locked it again or called
// command() would deadlock. served_lines(), sensor_node(), sysfs_write(), sensor_message() and
// sensor_read() do not take it.
std::mutex g_mu;  // one command at a time

// ---- answers and words --------------------------------------------------------
bool refuse(Lines *answer, const std::string &why) {
  // assign() drops lines gathered so far, so a refusal is one line. Returning false lets a handler
  // end with "return refuse(...)".
  answer->assign(1, "error: " + why);
  return false;
}

bool done(Lines *answer) {
  answer->assign(1, "ok");
  return true;
}

// Pairs of hex digits, either case, nothing between them.
bool parse_hex(const std::string &text, Bytes *out) {
  // Empty text is valid and gives no bytes; callers that need some check the size themselves.
  // After a failure *out may hold the pairs decoded before the bad one.
  out->clear();
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = sam_sim::hex_value(text[i]), lo = sam_sim::hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The shift binds tighter than the or: "3B" gives hi 3 and lo 11, so 3 << 4 | 11 = 59 = 0x3B.
    out->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::string hex(const Bytes &bytes) { return sam_sim::to_hex(bytes); }

// A decimal number in [low, high].
bool parse_number(const std::string &text, long low, long high, long *out) {
  // Nine digits stay below 2^31, so strtol() cannot overflow even where long has 32 bits. Leading
  // zeros count towards the nine.
  if (text.empty() || text.size() > 9) return false;
  // strtol() would take a sign or leading blanks; here "-1" and " 5" are refused.
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const long v = strtol(text.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

// ---- receipt printer: /dev/printer at 115200, model "PRN 2103" ---------------
constexpr char kPrinterPath[] = "/dev/printer";
// kAbsent takes the device path away, kSilent keeps the path but mutes the simulator, and kXoff
// mutes it and holds its output as well.
enum class PrinterState { kReady, kAbsent, kSilent, kXoff };
struct PrinterRow {
  const char *word;
  PrinterState state;
};
constexpr PrinterRow kPrinterStates[] = {{"ready", PrinterState::kReady},
                                         {"absent", PrinterState::kAbsent},
                                         {"silent", PrinterState::kSilent},
                                         {"xoff", PrinterState::kXoff}};
printer_sim::Printer g_printer;
// The state last applied; printer_set() needs it to know whether an output hold must be released
// first.
PrinterState g_printer_state = PrinterState::kReady;
// Lets printer_stop() run after a start that never happened, and makes a second stop harmless.
bool g_printer_started = false;

bool printer_start(std::string *why) {
  g_printer.start(printer_sim::Config{kPrinterPath});
  // Set before the pseudo-terminal is checked, so that printer_stop() also stops a simulator whose
  // start failed. The failure shows only as a negative master descriptor.
  g_printer_started = true;
  if (g_printer.pty().master < 0) *why = "the printer's pseudo-terminal";
  return g_printer.pty().master >= 0;
}

void printer_stop() {
  if (g_printer_started) g_printer.stop();
  g_printer_started = false;
}

// The order matters: release an old hold, change the path, set the silence, record the state, and
// only then apply a new hold.
bool printer_set(const Words &a, const std::string &, Lines *answer) {
  const PrinterRow *row = nullptr;
  for (const PrinterRow &r : kPrinterStates)
    if (a[0] == r.word) row = &r;
  if (row == nullptr) return refuse(answer, "no printer state " + a[0] + " (ready, absent, silent, xoff)");
  const PrinterState to = row->state;
  // Nothing has changed yet at this point, so a refusal leaves the printer in kXoff and the
  // command can be repeated. Going from xoff to xoff skips the release.
  if (g_printer_state == PrinterState::kXoff && to != PrinterState::kXoff &&
      !g_printer.hold_output(false))
    return refuse(answer, "the printer's XON was not taken");
  // Absent removes only the path; the simulator and its pseudo-terminal go on, and a later state
  // links the same slave again.
  if (to == PrinterState::kAbsent)
    terminal::remove_path(kPrinterPath);
  else
    terminal::place_symlink(kPrinterPath, g_printer.pty().slave_path);
  g_printer.set_silent(to == PrinterState::kSilent || to == PrinterState::kXoff);
  // Recorded before the hold is tried: if the XOFF is refused, the state is already kXoff, and the
  // next change to another state still attempts the release.
  g_printer_state = to;
  if (to == PrinterState::kXoff && !g_printer.hold_output(true))
    return refuse(answer, "the printer's XOFF was not taken");
  return done(answer);
}

bool printer_firmware(const Words &, const std::string &, Lines *answer) {
  printer_sim::Update u;
  // No update so far is a normal answer, "none", and not a refusal.
  if (!g_printer.last_update(&u)) {
    answer->assign(1, "none");
    return true;
  }
  answer->assign(1, "blocks " + std::to_string(u.blocks) + " bytes " + std::to_string(u.image.size()) +
                        " sha256 " + sha256_hex(u.image));
  return true;
}

// ---- magnetic stripe reader: serial, /dev/ttyMCR0 -----------------------------
constexpr char kMcrPath[] = "/dev/ttyMCR0";
// Null until start_devices() makes it and again after stop_devices(); mcr_swipe() uses it
// unchecked.
std::unique_ptr<mcr_sim::SerialReader> g_mcr;

bool mcr_swipe(const Words &a, const std::string &, Lines *answer) {
  std::string tracks[3];
  // All three tracks are checked before the swipe, so a fault in the third swipes nothing. "-"
  // stands for an empty track, and the check counts tracks from 1, hence t + 1.
  for (int t = 0; t < 3; ++t) {
    tracks[t] = a[static_cast<size_t>(t)] == "-" ? "" : a[static_cast<size_t>(t)];
    const std::string fault = mcr_sim::track_text_fault(t + 1, tracks[t]);
    if (!fault.empty()) return refuse(answer, fault);
  }
  g_mcr->swipe(mcr_sim::reader_swipe(tracks[0], tracks[1], tracks[2]));
  return done(answer);
}

// ---- contact card reader: /dev/ttyS1, both slots empty -------------------------
constexpr char kSamPath[] = "/dev/ttyS1";
bool g_sam_started = false;

// Java slot 1 is the reader's slot 1, Java slot 2 its slot 0.
bool reader_slot(const std::string &word, int *slot, Lines *answer) {
  // "1" gives 1 and "2" gives 0; any other word leaves *slot unset. The refusal is already in
  // *answer then, so callers just return false.
  if (word == "1" || word == "2") {
    *slot = word == "1" ? 1 : 0;
    return true;
  }
  return refuse(answer, "no slot " + word + " (slots 1 and 2)");
}

bool sam_start(std::string *) {
  // Index 1 becomes the card reader; index 0 keeps the default kind of PortSetup.
  std::vector<sam_sim::PortSetup> ports(2);
  ports[1].kind = sam_sim::Kind::kReader;
  sam_ports.start(sam_sim::Config{ports});
  g_sam_started = true;
  return true;
}

void sam_stop() {
  if (g_sam_started) sam_ports.stop();
  g_sam_started = false;
}

// With cwd "/home", "a.txt" becomes "/home/a.txt" and "/tmp/a.txt" stays. An empty path stays
// empty instead of turning into the directory itself.
std::string caller_path(const std::string &path, const std::string &cwd) {
  return path.empty() || path[0] == '/' ? path : cwd + "/" + path;
}

// sam insert SLOT ATR-HEX [--program CMD [ARG]... | --socket PATH]
bool sam_insert(const Words &a, const std::string &cwd, Lines *answer) {
  int slot;
  Bytes atr;
  if (!reader_slot(a[0], &slot, answer)) return false;
  // ISO 7816-3 bounds an ATR to the initial character and at most 32 more, hence 33.
  if (!parse_hex(a[1], &atr) || atr.size() < 2 || atr.size() > 33)
    return refuse(answer, "an ATR is 2 to 33 bytes in hex, not " + a[1]);
  // A card without a program answers with what "sam respond" queues for it.
  if (a.size() == 2) {
    sam_ports.insert_card(slot, atr);
    return done(answer);
  }
  sam_sim::CardProgram card;
  std::string why;
  // With no CMD after --program this test fails and the usage line is the answer. Everything from
  // the fourth word on belongs to CMD, even words that look like options.
  if (a[2] == "--program" && a.size() >= 4) {
    if (!sam_sim::card_program_start(Words(a.begin() + 3, a.end()), cwd, &card, &why))
      return refuse(answer, "cannot run " + why);
  } else if (a[2] == "--socket" && a.size() == 4) {
    if (!sam_sim::card_program_connect(caller_path(a[3], cwd), &card, &why)) return refuse(answer, why);
  } else {
    return refuse(answer, "usage: sam insert SLOT ATR-HEX [--program CMD [ARG]... | --socket PATH]");
  }
  // Reached only once the program runs or the socket is connected, so a failure before it leaves
  // the slot as it was.
  sam_ports.insert_program_card(slot, atr, card);
  return done(answer);
}

// sam replay FILE | off
bool sam_replay(const Words &a, const std::string &cwd, Lines *answer) {
  // The word is taken before any file name; a file called "off" can be given as "./off".
  if (a[0] == "off") {
    sam_ports.stop_replay();
    return done(answer);
  }
  const std::string path = caller_path(a[0], cwd);
  struct stat st;
  // Only a regular file passes, so a directory or a FIFO is refused before anything reads it with
  // g_mu held.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(answer, "no file " + a[0]);
  std::vector<sam_sim::Recorded> frames;
  std::string why;
  // Parsed completely before start_replay(), so a bad trace does not disturb a replay that is
  // already running.
  if (!sam_sim::parse_trace(terminal::read_file(path), &frames, &why)) return refuse(answer, a[0] + ": " + why);
  sam_ports.start_replay(sam_sim::reader_conversation(frames));
  return done(answer);
}

bool sam_replayed(const Words &, const std::string &, Lines *answer) {
  std::string report;
  if (!sam_ports.replay_report(&report)) return refuse(answer, "no replay (sam replay FILE)");
  answer->assign(1, report);
  return true;
}

bool sam_remove(const Words &a, const std::string &, Lines *answer) {
  int slot;
  if (!reader_slot(a[0], &slot, answer)) return false;
  sam_ports.remove_card(slot);
  return done(answer);
}

bool sam_respond(const Words &a, const std::string &, Lines *answer) {
  int slot;
  if (!reader_slot(a[0], &slot, answer)) return false;
  // Collected first and queued in one call: one bad word means that none of the responses is
  // queued.
  std::vector<Bytes> responses;
  for (size_t i = 1; i < a.size(); ++i) {
    Bytes r;
    // Two bytes are the least a response APDU can have, its status word: "9000" is accepted, "90"
    // is not.
    if (!parse_hex(a[i], &r) || r.size() < 2 || r.size() > 65535)
      return refuse(answer, "a response APDU is 2 or more bytes in hex, not " + a[i]);
    responses.push_back(r);
  }
  // Asked before queueing, so that a card with a program gets its own message and the refusal
  // below can speak of an empty slot.
  if (sam_ports.program_card(slot)) return refuse(answer, "the card in slot " + a[0] + " answers from its program");
  if (!sam_ports.queue_responses(slot, responses)) return refuse(answer, "no card in slot " + a[0]);
  return done(answer);
}

bool sam_apdus(const Words &a, const std::string &, Lines *answer) {
  int slot;
  if (!reader_slot(a[0], &slot, answer)) return false;
  // One line per APDU follows; with none the command still succeeds, with an answer of no lines.
  answer->clear();
  for (const Bytes &apdu : sam_ports.take_apdus(slot)) answer->push_back(hex(apdu));
  return true;
}

// ---- fingerprint sensor: /dev/fingerprint, the model of ro.fp.type --------------
constexpr char kSensorPath[] = "/dev/fingerprint";
// Indexed by model together with kModelHeight: model 0 is 152 x 200, model 1 is 192 x 192.
constexpr int kModelWidth[2] = {152, 192};
constexpr int kModelHeight[2] = {200, 192};
// Indexes the two tables above, so it must stay 0 or 1; start_devices() passes nothing else.
int g_sensor_model = 1;
bool g_sensor_started = false;

bool sensor_start(int model, std::string *why) {
  fingerprint_sim::Config c;
  c.path = kSensorPath;
  c.finger_model = model;
  g_sensor_model = model;
  g_sensor_started = sensor.start(c);
  // errno is still that of the failed start; a call put in between could overwrite it.
  if (!g_sensor_started) *why = std::string("the fingerprint node: ") + strerror(errno);
  return g_sensor_started;
}

void sensor_stop() {
  if (g_sensor_started) sensor.stop();
  g_sensor_started = false;
}

// An 8-bit binary PGM ("P5", maxval 255 or less): its size and pixels.
bool parse_pgm(const std::string &file, int *width, int *height, Bytes *pixels) {
  // Starts behind the two magic bytes, which the next line checks. A file shorter than two bytes
  // compares unequal and is refused there.
  size_t at = 2;
  if (file.compare(0, 2, "P5") != 0) return false;
  // In file order: width, height, maxval.
  long fields[3];
  for (long &field : fields) {
    // whitespace and comments before each field
    for (;;) {
      while (at < file.size() && isspace(static_cast<unsigned char>(file[at]))) ++at;
      if (at < file.size() && file[at] == '#') {
        while (at < file.size() && file[at] != '\n') ++at;
        // The newline that ends the comment is left for the whitespace loop, and further comments
        // may follow.
        continue;
      }
      break;
    }
    const size_t start = at;
    while (at < file.size() && isdigit(static_cast<unsigned char>(file[at]))) ++at;
    // No digits means a missing field. Six digits at most keep strtol() in range and the product
    // of width and height within a 64-bit size_t.
    if (at == start || at - start > 6) return false;
    field = strtol(file.c_str() + start, nullptr, 10);
  }
  // A maxval above 255 would mean two bytes per pixel.
  if (fields[2] < 1 || fields[2] > 255 || at >= file.size() ||
      !isspace(static_cast<unsigned char>(file[at])))
    return false;
  // Skipping more would eat pixels, since a pixel may have the value of a blank, such as 32 or 10.
  ++at;  // the one whitespace byte before the raster
  const size_t n = static_cast<size_t>(fields[0]) * static_cast<size_t>(fields[1]);
  // Both a short raster and trailing bytes are refused. After the header "P5\n192 192\n255\n" at
  // is 15, and 192 * 192 = 36864 pixels make a file of exactly 36879 bytes.
  if (file.size() - at != n) return false;
  *width = static_cast<int>(fields[0]);
  *height = static_cast<int>(fields[1]);
  // The outputs are written only here, after every check, so a refused file leaves the caller's
  // values alone.
  pixels->assign(file.begin() + static_cast<long>(at), file.end());
  return true;
}

bool fp_place(const Words &a, const std::string &cwd, Lines *answer) {
  const std::string path = a[0].empty() || a[0][0] == '/' ? a[0] : cwd + "/" + a[0];
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return refuse(answer, "no file " + a[0]);
  int width = 0, height = 0;
  Bytes pixels;
  if (!parse_pgm(terminal::read_file(path), &width, &height, &pixels))
    return refuse(answer, a[0] + " is not an 8-bit binary PGM (P5)");
  const int m = g_sensor_model;
  // place_finger() gets the pixels without their dimensions, so both sides are compared here: a
  // 200 x 152 image has the same 30400 pixels as a 152 x 200 one and would pass a check of the
  // count.
  if (width != kModelWidth[m] || height != kModelHeight[m])
    return refuse(answer, a[0] + " is " + std::to_string(width) + " x " + std::to_string(height) +
                              "; the model " + std::to_string(m) + " sensor takes " +
                              std::to_string(kModelWidth[m]) + " x " + std::to_string(kModelHeight[m]));
  sensor.place_finger(pixels);
  return done(answer);
}

bool fp_lift(const Words &, const std::string &, Lines *answer) {
  sensor.lift_finger();
  return done(answer);
}

// ---- GPIO sysfs and ADC channels /dev/adc0../dev/adc7 ---------------------------
constexpr int kAdcChannels = 8;
// Used by the gpio commands under g_mu, and by sysfs_write() without it.
std::unique_ptr<gpio_sim::Sysfs> g_gpio;

bool gpio_line(const std::string &word, long *n, Lines *answer) {
  // The highest line number is one below the configured count, as lines count from 0.
  if (parse_number(word, 0, g_gpio->config().lines - 1, n)) return true;
  return refuse(answer, "no gpio line " + word + " (0 to " + std::to_string(g_gpio->config().lines - 1) + ")");
}

bool gpio_set(const Words &a, const std::string &, Lines *answer) {
  long n;
  if (!gpio_line(a[0], &n, answer)) return false;
  if (a[1] != "0" && a[1] != "1") return refuse(answer, "a gpio level is 0 or 1, not " + a[1]);
  g_gpio->set_input(static_cast<int>(n), a[1] == "1" ? 1 : 0);
  return done(answer);
}

bool gpio_get(const Words &a, const std::string &, Lines *answer) {
  long n;
  gpio_sim::Line l;
  if (!gpio_line(a[0], &n, answer) || !g_gpio->line(static_cast<int>(n), &l)) return false;
  if (!l.ever_exported) return refuse(answer, "gpio line " + a[0] + " was never exported");
  // The value is the line's written field for either direction, as in "direction out value 1".
  answer->assign(1, std::string("direction ") + (l.output ? "out" : "in") + " value " +
                        std::to_string(l.written));
  return true;
}

bool adc_set(const Words &a, const std::string &, Lines *answer) {
  long n, v;
  if (!parse_number(a[0], 0, kAdcChannels - 1, &n))
    return refuse(answer, "no ADC channel " + a[0] + " (0 to " + std::to_string(kAdcChannels - 1) + ")");
  if (!parse_number(a[1], 0, 65535, &v)) return refuse(answer, "an ADC value is 0 to 65535, not " + a[1]);
  // The text is made again from the number, so "007" is stored as "7" and a newline.
  gpio_sim::set_adc(static_cast<int>(n), std::to_string(v) + "\n");
  return done(answer);
}

// ---- plain serial ports /dev/ttyS3 and /dev/ttyS4 --------------------------------
constexpr const char *kSerialPaths[] = {"/dev/ttyS3", "/dev/ttyS4"};
// Parallel to kSerialPaths: the same index is the same port.
std::unique_ptr<serial_sim::FarEnd> g_serial[2];

// The port stays owned by g_serial. On null the refusal is already in *answer, and the caller only
// returns false.
serial_sim::FarEnd *serial_port(const std::string &path, Lines *answer) {
  for (size_t i = 0; i < 2; ++i)
    if (path == kSerialPaths[i]) return g_serial[i].get();
  refuse(answer, "no serial port " + path + " (/dev/ttyS3, /dev/ttyS4)");
  return nullptr;
}

bool serial_send(const Words &a, const std::string &, Lines *answer) {
  serial_sim::FarEnd *port = serial_port(a[0], answer);
  Bytes bytes;
  if (port == nullptr) return false;
  // parse_hex() accepts empty text, so sending nothing has to be refused separately.
  if (!parse_hex(a[1], &bytes) || bytes.empty()) return refuse(answer, "not bytes in hex: " + a[1]);
  port->send(bytes);
  return done(answer);
}

bool serial_received(const Words &a, const std::string &, Lines *answer) {
  serial_sim::FarEnd *port = serial_port(a[0], answer);
  if (port == nullptr) return false;
  answer->assign(1, hex(port->received()));
  return true;
}

// ---- the commands -------------------------------------------------------------
struct Command {
  const char *device;
  const char *verb;
  int args;  // words after the verb (for serial: PATH and those after the verb); -n: n or more
  const char *usage;
  // Called only after command() has checked the word count against args, which is why handlers
  // index their words unchecked. A change of args must fit what the handler reads.
  bool (*run)(const Words &args, const std::string &cwd, Lines *answer);
};
constexpr Command kCommands[] = {
    {"mcr", "swipe", 3, "mcr swipe T1 T2 T3", mcr_swipe},
    {"sam", "insert", -2, "sam insert SLOT ATR-HEX [--program CMD [ARG]... | --socket PATH]", sam_insert},
    {"sam", "remove", 1, "sam remove SLOT", sam_remove},
    {"sam", "respond", -2, "sam respond SLOT HEX...", sam_respond},
    {"sam", "apdus", 1, "sam apdus SLOT", sam_apdus},
    {"sam", "replay", 1, "sam replay FILE|off", sam_replay},
    {"sam", "replayed", 0, "sam replayed", sam_replayed},
    {"fp", "place", 1, "fp place FILE", fp_place},
    {"fp", "lift", 0, "fp lift", fp_lift},
    {"printer", "set", 1, "printer set ready|absent|silent|xoff", printer_set},
    {"printer", "firmware", 0, "printer firmware", printer_firmware},
    {"gpio", "set", 2, "gpio set N 0|1", gpio_set},
    {"gpio", "get", 1, "gpio get N", gpio_get},
    {"adc", "set", 2, "adc set N VALUE", adc_set},
    {"serial", "send", 2, "serial PATH send HEX", serial_send},
    {"serial", "received", 1, "serial PATH received", serial_received},
};

// The fd of every served line's device side, for the hold.
std::vector<ServedLine> g_served;

// Opens the device side of a line and keeps the descriptor in g_served until stop_devices().
bool serve(const char *path, std::string *why) {
  // O_NOCTTY keeps the line from becoming the controlling terminal, O_NONBLOCK keeps the open from
  // waiting for a carrier, and O_CLOEXEC keeps the descriptor out of programs that are executed.
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *why = std::string("open ") + path + ": " + strerror(errno);
    // Closed after strerror(), since close() may change errno.
    if (fd >= 0) close(fd);
    return false;
  }
  // st_rdev names the character device whatever path or link led to it; the preloaded library
  // compares it with fstat() of the program's own descriptors.
  g_served.push_back({static_cast<uint64_t>(st.st_rdev), fd});
  return true;
}

std::string property(const Options &o, const std::string &name, const std::string &otherwise) {
  std::string value = otherwise;
  for (const auto &p : o.properties)
    if (p.first == name) value = p.second;
  return value;
}

}  // namespace

// A failure does not undo what has already started. stop_devices() can clear up a partial start,
// because the started flags, null pointers and g_served tell it what there is.
bool start_devices(const Options &options, std::string *why) {
  std::lock_guard<std::mutex> lock(g_mu);
  // the sensor's model is the library's choice from the same property
  const int model = property(options, "ro.fp.type", "fpc1020").compare(0, 7, "fpc1020") == 0 ? 1 : 0;
  // Stops at the first failure, so *why is that of the device that failed.
  if (!printer_start(why) || !sam_start(why) || !sensor_start(model, why)) return false;
  g_mcr.reset(new mcr_sim::SerialReader(mcr_sim::Config{kMcrPath}));
  g_gpio.reset(new gpio_sim::Sysfs(gpio_sim::Config()));
  for (int n = 0; n < kAdcChannels; ++n) gpio_sim::set_adc(n, "0\n");
  for (size_t i = 0; i < 2; ++i) g_serial[i].reset(new serial_sim::FarEnd(serial_sim::Config{kSerialPaths[i]}));
  // Last, because the paths can be opened only once their simulators have made them.
  return serve(kPrinterPath, why) && serve(kMcrPath, why) && serve(kSamPath, why);
}

void stop_devices() {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const ServedLine &l : g_served) close(l.fd);
  g_served.clear();
  printer_stop();
  sam_stop();
  sensor_stop();
  g_mcr.reset();
  g_gpio.reset();
  // set_adc() is a free function and no object here owns the channels, so their files are removed
  // by name.
  for (int n = 0; n < kAdcChannels; ++n) terminal::remove_path("/dev/adc" + std::to_string(n));
  for (auto &port : g_serial) port.reset();
}

// Finds the row for the device and verb, checks the word count and runs the handler. Otherwise the
// refusal lists the usages of the device, or the devices when the first word names none.
bool command(const Words &words, const std::string &cwd, Lines *answer) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (words.empty()) return refuse(answer, "no command");
  // serial PATH VERB ...: the verb is the third word
  const bool serial = words[0] == "serial";
  const size_t verb_at = serial ? 2 : 1;
  std::string usages;
  for (const Command &c : kCommands) {
    if (words[0] != c.device) continue;
    // Collected while searching: "gpio" alone ends as "usage: gpio set N 0|1; gpio get N".
    usages += usages.empty() ? c.usage : std::string("; ") + c.usage;
    // The size test guards words[verb_at], and for serial it also guarantees that words[1], the
    // path, is there.
    if (words.size() <= verb_at || words[verb_at] != c.verb) continue;
    Words args(words.begin() + static_cast<long>(verb_at) + 1, words.end());
    // The path goes in front: "serial /dev/ttyS3 send 41" gives the handler "/dev/ttyS3" and "41",
    // the two words its row asks for.
    if (serial) args.insert(args.begin(), words[1]);
    const size_t n = args.size();
    // A row with -2 refuses fewer than two words and sets no upper limit; a row with 2 takes
    // exactly two.
    if (c.args >= 0 ? n != static_cast<size_t>(c.args) : n < static_cast<size_t>(-c.args))
      return refuse(answer, std::string("usage: ") + c.usage);
    return c.run(args, cwd, answer);
  }
  if (usages.empty()) {
    std::string devices;
    // Names each device once although it has several rows. The test looks for a substring, so it
    // relies on no device name being part of the list built before it.
    for (const Command &c : kCommands)
      if (devices.find(c.device) == std::string::npos) devices += devices.empty() ? c.device : std::string(", ") + c.device;
    return refuse(answer, "no device " + words[0] + " (" + devices + ")");
  }
  // The device is known, but its verb is missing or matches no row.
  return refuse(answer, "usage: " + usages);
}

// Set before the servers start and cleared after they stop: no lock.
std::vector<ServedLine> served_lines() { return g_served; }

// Device and inode number together identify the FIFO, and the preloaded library recognises the
// sensor's descriptors by them. False, with both outputs untouched, when the path is missing or is
// no FIFO.
bool sensor_node(uint64_t *device, uint64_t *inode) {
  struct stat st;
  if (stat(kSensorPath, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
  *device = st.st_dev;
  *inode = st.st_ino;
  return true;
}

// With no g_gpio it returns false and leaves *result and *error alone.
bool sysfs_write(const std::string &path, const uint8_t *data, size_t n, ssize_t *result, int *error) {
  // g_gpio is set before the servers start and reset after they stop
  return g_gpio && g_gpio->take_write(path, data, n, result, error);
}

// Rebuilds the driver's ioctl argument for the simulator. tx and rx must be buffers of this
// process.
int sensor_message(const uint8_t *tx, uint32_t len, uint16_t delay_usecs, uint8_t *rx, int *error) {
  struct spi_ioc_transfer x;
  // Fields that are not passed in, such as speed and word size, reach the simulator as 0.
  memset(&x, 0, sizeof x);
  // The struct carries pointers as 64-bit integers; going through uintptr_t widens a 32-bit
  // pointer without sign extension.
  x.tx_buf = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tx));
  x.rx_buf = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(rx));
  x.len = len;
  x.delay_usecs = delay_usecs;
  bool not_ready = false;
  // errno is taken right after the transfer, because the usleep() below may change it.
  const int r = sensor.transfer(&x, &not_ready);
  *error = r < 0 ? errno : 0;
  // The driver polls without a pause while it waits for a finger: a poll
  // answered "not ready" takes a millisecond, so that the wait does not keep
  // two cores busy. The driver has no time-out there to miss.
  if (not_ready) usleep(1000);
  return r;
}

// The preloaded read() waits for the host's reply to this before it reads the FIFO.
void sensor_read() { sensor.before_read(); }

}  // namespace terminal_host
