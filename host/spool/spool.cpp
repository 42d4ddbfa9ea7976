#include "host/spool/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace pbxhost {
namespace {

constexpr char kMagic[] = "PBXSPOOL1";

std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        *out += '\\';
        break;
      case 't':
        *out += '\t';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

// FNV-1a: enough to tell a torn or damaged entry from a whole one.
std::string Checksum(const std::string& text) {
  std::uint32_t h = 2166136261u;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", h);
  return hex;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = text.find('\t', start);
    fields.push_back(text.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool ToNumber(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 19) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  *out = std::stoll(text);
  return true;
}

}  // namespace

std::string EncodeSpoolEntry(const RecordLine* line, const CallRecord* call) {
  std::string body = std::string(line != nullptr ? "L" : "") + (call != nullptr ? "C" : "");
  const auto add = [&body](const std::string& field) { body += '\t' + Escape(field); };
  if (line != nullptr) {
    add(line->key);
    add(line->exchange);
    add(line->received_at);
    add(line->text);
    add(LineFateName(line->fate));
  }
  if (call != nullptr) {
    add(call->key);
    add(call->exchange);
    add(call->start_date);
    add(call->start_time);
    add(std::to_string(call->duration_seconds));
    add(call->extension);
    add(call->dialled_number);
    add(std::to_string(call->pulses));
    add(call->received_at);
    add(call->line_key);
    add(call->suspect ? "1" : "0");
  }
  return std::string(kMagic) + '\t' + body + '\t' + Checksum(body);
}

bool DecodeSpoolEntry(const std::string& text, RecordLine* line, bool* has_line,
                      CallRecord* call, bool* has_call) {
  const std::string magic = std::string(kMagic) + '\t';
  if (text.rfind(magic, 0) != 0) return false;
  const size_t last_tab = text.rfind('\t');
  if (last_tab < magic.size()) return false;
  const std::string body = text.substr(magic.size(), last_tab - magic.size());
  if (Checksum(body) != text.substr(last_tab + 1)) return false;
  const std::vector<std::string> raw = Split(body);
  *has_line = raw[0] == "L" || raw[0] == "LC";
  *has_call = raw[0] == "C" || raw[0] == "LC";
  const size_t want = 1 + (*has_line ? 5 : 0) + (*has_call ? 11 : 0);
  if ((!*has_line && !*has_call) || raw.size() != want) return false;
  std::vector<std::string> f(raw.size());
  for (size_t i = 1; i < raw.size(); ++i) {
    if (!Unescape(raw[i], &f[i])) return false;
  }
  size_t i = 1;
  if (*has_line) {
    line->key = f[i++];
    line->exchange = f[i++];
    line->received_at = f[i++];
    line->text = f[i++];
    const auto fate = ParseLineFate(f[i++]);
    if (!fate) return false;
    line->fate = *fate;
  }
  if (*has_call) {
    long long duration = 0, pulses = 0;
    call->key = f[i++];
    call->exchange = f[i++];
    call->start_date = f[i++];
    call->start_time = f[i++];
    if (!ToNumber(f[i++], &duration)) return false;
    call->duration_seconds = duration;
    call->extension = f[i++];
    call->dialled_number = f[i++];
    if (!ToNumber(f[i++], &pulses)) return false;
    call->pulses = static_cast<int>(pulses);
    call->received_at = f[i++];
    call->line_key = f[i++];
    call->suspect = f[i++] == "1";
  }
  return true;
}

Spool::Spool(std::string path, BillingWriter& store, Note note)
    : path_(std::move(path)), store_(store), note_(std::move(note)) {
  const bool existed = access(path_.c_str(), F_OK) == 0;
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ >= 0 && !existed) {
    // The new name itself must survive a crash, not only what is written
    // into the file later.
    const size_t slash = path_.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
  }
  if (fd_ < 0) {
    throw StoreError("cannot open the spool file " + path_ + ": " + std::strerror(errno));
  }
  try {
    Load();
  } catch (...) {
    close(fd_);
    throw;
  }
  Reserve();
}

Spool::~Spool() {
  if (fd_ >= 0) close(fd_);
}

void Spool::Load() {
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw StoreError("the spool file " + path_ + " is not a regular file");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = pread(fd_, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n <= 0) {
      throw StoreError("cannot read the spool file " + path_ + ": " +
                       (n < 0 ? std::strerror(errno) : "it shrank"));
    }
    got += static_cast<size_t>(n);
  }
  long long damaged = 0;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // An entry cut off by a kill in the middle of its write: its call
      // had not been reported kept. Ended, so the next entry starts clean.
      ++damaged;
      if (write(fd_, "\n", 1) != 1) {
        throw StoreError("cannot write the spool file " + path_ + ": " + std::strerror(errno));
      }
      break;
    }
    Entry e;
    if (DecodeSpoolEntry(text.substr(start, end - start), &e.line, &e.has_line, &e.call,
                         &e.has_call)) {
      held_calls_ += e.has_call ? 1 : 0;
      held_.push_back(std::move(e));
    } else if (end > start) {
      ++damaged;
    }
    start = end + 1;
  }
  if (damaged > 0) {
    note_("spool file " + path_ + ": " + std::to_string(damaged) +
          " damaged or unfinished entr" + (damaged == 1 ? "y" : "ies") + " skipped");
  }
  if (!held_.empty()) {
    failing_ = true;
    note_("spool file " + path_ + " holds " + std::to_string(held_calls_) +
          " call(s) from an earlier run; storing them");
  }
}

void Spool::Reserve() {
  struct stat st {};
  const off_t end = fstat(fd_, &st) == 0 ? st.st_size : 0;
  reserved_to_ = end + kReserveBytes;
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, end, kReserveBytes) == 0) {
    warned_reserve_ = false;
    return;
  }
  if (!warned_reserve_) {
    note_("cannot reserve space for the spool file " + path_ + " (" + std::strerror(errno) +
          "); on a full disk it may fail too");
    warned_reserve_ = true;
  }
}

std::string Spool::DefaultPath(const std::string& database, const std::string& exchange) {
  if (database.find("://") == std::string::npos) return database + ".spool";
  return "pbxhost-" + exchange + ".spool";
}

long long Spool::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<long long>(held_.size());
}

long long Spool::held_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_calls_;
}

WriteResult Spool::Write(const Entry& e) {
  if (e.has_line && e.has_call) return store_.AddLineAndCall(e.line, e.call);
  if (e.has_call) return store_.AddCall(e.call);
  return store_.AddLine(e.line);
}

bool Spool::Append(const Entry& e, std::string* why) {
  const std::string text =
      EncodeSpoolEntry(e.has_line ? &e.line : nullptr, e.has_call ? &e.call : nullptr) + '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = std::strerror(errno);
      // A part of the entry may be in the file: end it, so that it reads
      // as one damaged entry and the next one starts clean.
      if (done > 0) EndDamagedEntry();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fdatasync(fd_) != 0) {
    *why = std::string("fdatasync: ") + std::strerror(errno);
    return false;
  }
  // A long fault: the reserve moves on ahead of the end while the disk
  // still has room.
  struct stat st {};
  if (fstat(fd_, &st) == 0 && st.st_size > reserved_to_ - kReserveBytes / 2) Reserve();
  return true;
}

void Spool::EndDamagedEntry() {
  // Best effort: the disk that failed the entry may fail this too, and
  // then the next start finds the entry unfinished and skips it all the same.
  const ssize_t ended = write(fd_, "\n", 1);
  static_cast<void>(ended);
}

bool Spool::Keep(const RecordLine* line, const CallRecord* call) {
  Entry e;
  if (line != nullptr) {
    e.has_line = true;
    e.line = *line;
  }
  if (call != nullptr) {
    e.has_call = true;
    e.call = *call;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.empty()) {
    const WriteResult r = Write(e);
    if (r.ok()) return true;
    if (!failing_) {
      note_("billing store failed (" + r.error + "); calls are held in the spool file " + path_ +
            " until it works again");
      failing_ = true;
    }
  }
  std::string why;
  if (!Append(e, &why)) {
    note_("the spool file " + path_ + " cannot be written either (" + why + ")");
    return false;
  }
  held_calls_ += e.has_call ? 1 : 0;
  held_.push_back(std::move(e));
  return true;
}

bool Spool::Drain() {
  // One drain at a time; Keep goes on meanwhile, appending behind the held
  // entries, since the one being written is still at their front.
  std::lock_guard<std::mutex> draining(drain_mutex_);
  for (;;) {
    Entry front;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_.empty()) {
        failing_ = false;
        return true;
      }
      front = held_.front();
    }
    if (!Write(front).ok()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    held_.pop_front();
    held_calls_ -= front.has_call ? 1 : 0;
    moved_calls_ += front.has_call ? 1 : 0;
    if (!held_.empty()) continue;
    // All in the store: the file starts again, with its reserve.
    if (ftruncate(fd_, 0) != 0) {
      note_("cannot empty the spool file " + path_ + ": " + std::strerror(errno));
    }
    Reserve();
    note_("billing store works again (" + store_.Describe() + "); " + std::to_string(moved_calls_) +
          " held call(s) stored");
    moved_calls_ = 0;
    failing_ = false;
    return true;
  }
}

}  // namespace pbxhost
