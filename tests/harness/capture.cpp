/*
 * Collects what the process writes to stdout and stderr in an in-memory file, at descriptor level,
 * and picks log lines and JNI complaints out of it. The text exists only once stop() has run, so
 * log() and jni_warnings() find nothing before that.
 */
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sstream>

#include "harness.h"

namespace th {

Capture::Capture() {
  // Text still buffered from earlier would otherwise be flushed into the capture.
  fflush(stdout);
  fflush(stderr);
  file_ = memfd_create("th-capture", MFD_CLOEXEC);
  saved_out_ = dup(1);
  saved_err_ = dup(2);
  if (file_ < 0 || saved_out_ < 0 || saved_err_ < 0) return;
  // Both descriptors share one file offset, so the two streams append in write order instead of
  // overwriting each other.
  dup2(file_, 1);
  dup2(file_, 2);
  active_ = true;
}

Capture::~Capture() {
  stop();
  if (file_ >= 0) close(file_);
  if (saved_out_ >= 0) close(saved_out_);
  if (saved_err_ >= 0) close(saved_err_);
}

const std::string &Capture::stop() {
  if (!active_) return text_;
  // Must precede the dup2 calls, or buffered text would miss the capture.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out_, 1);
  dup2(saved_err_, 2);
  active_ = false;
  text_.clear();
  char buf[8192];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
    text_.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text_;
}

std::vector<LogLine> parse_log(const std::string &text, const char *tag) {
  // liblog on the host: "TAG P MM-DD HH:MM:SS PID TID TEXT"
  std::vector<LogLine> out;
  std::istringstream in(text);
  std::string line;
  const size_t tag_len = strlen(tag);
  while (std::getline(in, line)) {
    // The space check rejects longer tags that merely begin with this one.
    if (line.compare(0, tag_len, tag) != 0 || line.size() < tag_len + 3 || line[tag_len] != ' ')
      continue;
    LogLine l;
    l.tag = tag;
    l.priority = line[tag_len + 1];
    size_t pos = tag_len + 2;
    // date, time, pid, tid: four space-separated fields (padded with spaces)
    for (int field = 0; field < 4 && pos < line.size(); ++field) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      while (pos < line.size() && line[pos] != ' ') ++pos;
    }
    // Skips one separator only, so the message keeps its own indentation.
    if (pos < line.size()) ++pos;
    l.text = line.substr(pos);
    out.push_back(l);
  }
  return out;
}

std::vector<LogLine> Capture::log() const { return parse_log(text_); }

std::vector<std::string> Capture::jni_warnings() const {
  std::vector<std::string> out;
  std::istringstream in(text_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("WARNING in native method") != std::string::npos ||
        line.find("JNI local refs") != std::string::npos ||
        line.find("FATAL ERROR in native method") != std::string::npos)
      out.push_back(line);
  }
  return out;
}

}  // namespace th
