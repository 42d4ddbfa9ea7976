#include "host/spool/spool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <set>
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

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A name made or changed in a folder survives a crash only once the
// folder is synced too.
void SyncFolder(const std::string& path) {
  const int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

// All of `text` at the end of the file; false with the reason.
bool WriteAll(int fd, const std::string& text, size_t* done, std::string* why) {
  *done = 0;
  while (*done < text.size()) {
    const ssize_t n = write(fd, text.data() + *done, text.size() - *done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = n < 0 ? std::strerror(errno) : "nothing written";
      return false;
    }
    *done += static_cast<size_t>(n);
  }
  return true;
}

std::string ThisHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "this machine";
  return name;
}

// When a process of this machine started, local time; "" when it cannot
// be read.
std::string ProcessStart(long long pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat_text;
  std::getline(stat_file, stat_text);
  // The fields after the command's name, which is in parentheses.
  const size_t close_paren = stat_text.rfind(')');
  if (close_paren == std::string::npos) return "";
  std::istringstream fields(stat_text.substr(close_paren + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::strtoull(field.c_str(), nullptr, 10);
  }
  std::ifstream system_stat("/proc/stat");
  std::string key;
  long long boot = 0;
  while (system_stat >> key) {
    if (key == "btime") {
      system_stat >> boot;
      break;
    }
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  if (start_ticks == 0 || boot == 0 || ticks <= 0) return "";
  const std::time_t started = static_cast<std::time_t>(boot + start_ticks / ticks);
  std::tm local {};
  if (localtime_r(&started, &local) == nullptr) return "";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Who holds the lock on the open file `fd`, as the kernel lists its
// locks: "pid N on HOST since T", or a plain phrase when the holder is not
// on this machine or cannot be seen.
std::string LockHolder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "another process";
  std::ifstream locks("/proc/locks");
  std::string text;
  long long by_inode = 0;
  int inode_matches = 0;
  while (std::getline(locks, text)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters have "->".
    std::istringstream fields(text);
    std::string number, kind, advisory, mode, pid, where;
    if (!(fields >> number >> kind) || kind != "FLOCK") continue;
    if (!(fields >> advisory >> mode >> pid >> where)) continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3 ||
        inode != st.st_ino) {
      continue;
    }
    const long long holder = std::atoll(pid.c_str());
    if (holder <= 0) continue;
    if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev)) {
      by_inode = holder;
      inode_matches = 1;
      break;
    }
    // Some file systems (overlays) show another device than stat does.
    by_inode = holder;
    ++inode_matches;
  }
  if (inode_matches != 1) return "another process (not one of this machine that can be seen)";
  const std::string since = ProcessStart(by_inode);
  return "pid " + std::to_string(by_inode) + " on " + ThisHostName() +
         (since.empty() ? "" : " since " + since);
}

// Takes the spool file's lock, held while `fd` is open: false when another
// open file (another host) holds it.
bool Lock(int fd, std::string* why) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) {
    *why = LockHolder(fd);
    return false;
  }
  // A file system without locks: the file is used all the same.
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

Spool::Spool(std::string path, BillingWriter& store, Note note, WritePath write_path)
    : path_(std::move(path)), store_(store), note_(std::move(note)), write_path_(write_path) {
  if (path_.empty()) return;  // no file: a host that is sent no calls
  const bool existed = access(path_.c_str(), F_OK) == 0;
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    throw StoreError("cannot open the spool file " + path_ + ": " + std::strerror(errno));
  }
  // The new name itself must survive a crash, not only what is written
  // into the file later.
  if (!existed) SyncFolder(path_);
  // A spool belongs to one host: another one's drain would empty the file
  // under this one's entries.
  if (std::string holder; !Lock(fd_, &holder)) {
    close(fd_);
    throw SpoolInUse("the spool file " + path_ + " is in use by another host: " + holder +
                     "; each host needs a spool file of its own (spoolFile, --spool)");
  }
  try {
    Load();
  } catch (...) {
    close(fd_);
    throw;
  }
  Reserve();
  OpenJournal();
  if (write_path_ == WritePath::kJournalFirst) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The lines an earlier run's line journal holds are shipped first,
    // from the file like every other entry.
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Entry> lines;
    for (RecordLine& line : waiting_) {
      Entry e;
      e.has_line = true;
      e.line = std::move(line);
      lines.push_back(std::move(e));
    }
    waiting_.clear();
    for (Entry& e : NotHeld(std::move(lines))) {
      std::string why;
      if (!Append(e, &why)) {
        waiting_.push_back(e.line);  // stays in the line journal
        continue;
      }
      held_.push_back(std::move(e));
    }
    if (waiting_.empty()) CloseJournal();
  }
}

Spool::~Spool() {
  if (fd_ >= 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_.empty()) WriteWaiting();
    CloseJournal();
    close(fd_);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

// The journal's room, allocated ahead so that its lines land in blocks
// it owns (a full disk then fails the store, not the journal).
constexpr long long kJournalBytes = 64 * 1024;

void Spool::OpenJournal() {
  journal_path_ = path_ + ".lines";
  journal_fd_ = open(journal_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (journal_fd_ < 0) {
    note_("cannot open the line journal " + journal_path_ + " (" + std::strerror(errno) +
          "); every record line is committed on its own");
    return;
  }
  // What a killed run's journal held waits for the next write; what an
  // earlier round left there is in the store already and goes in as
  // its own duplicate.
  std::deque<Entry> found;
  long long damaged = 0;
  bool unfinished = false;
  try {
    ReadFrom(journal_fd_, journal_path_, &found, &damaged, &unfinished);
  } catch (const StoreError&) {
    found.clear();
  }
  for (Entry& e : found) {
    if (e.has_line && !e.has_call) waiting_.push_back(std::move(e.line));
  }
  struct stat st {};
  journal_end_ = fstat(journal_fd_, &st) == 0 ? st.st_size : 0;
  if (fallocate(journal_fd_, FALLOC_FL_KEEP_SIZE, 0, kJournalBytes) != 0) {
    static_cast<void>(0);  // the lines are written all the same
  }
}

void Spool::CloseJournal() {
  if (journal_fd_ < 0) return;
  // Nothing waits: the journal's lines are all in the store or the file.
  if (waiting_.empty()) unlink(journal_path_.c_str());
  close(journal_fd_);
  journal_fd_ = -1;
}

bool Spool::Journal(const RecordLine& line) {
  if (journal_fd_ < 0) return false;
  const std::string text = EncodeSpoolEntry(&line, nullptr) + '\n';
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = pwrite(journal_fd_, text.data() + done, text.size() - done,
                             static_cast<off_t>(journal_end_ + static_cast<long long>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a part written reads as a damaged entry, skipped
    done += static_cast<size_t>(n);
  }
  journal_end_ += static_cast<long long>(text.size());
  waiting_.push_back(line);
  return true;
}

void Spool::NoteFailure(const std::string& error) {
  last_error_ = error;
  if (!failing_) {
    note_("billing store failed (" + error + "); calls are held in the spool file " + path_ +
          " until it works again");
    failing_ = true;
  }
}

bool Spool::HoldWaiting(const std::string& error) {
  NoteFailure(error);
  StayAtPath();
  for (RecordLine& line : waiting_) {
    Entry e;
    e.has_line = true;
    e.line = std::move(line);
    std::string why;
    if (!Append(e, &why)) {
      note_("the spool file " + path_ + " cannot be written either (" + why + ")");
      return false;
    }
    held_.push_back(std::move(e));
  }
  waiting_.clear();
  journal_end_ = 0;
  return true;
}

bool Spool::WriteWaiting() {
  const WriteResult r = store_.AddLines(waiting_, nullptr, nullptr);
  if (r.ok()) {
    waiting_.clear();
    journal_end_ = 0;
    return true;
  }
  return HoldWaiting(r.error);
}

long long Spool::waiting_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<long long>(waiting_.size());
}

void Spool::ReadFrom(int fd, const std::string& path, std::deque<Entry>* into, long long* damaged,
                     bool* unfinished) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw StoreError("the spool file " + path + " is not a regular file");
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n <= 0) {
      throw StoreError("cannot read the spool file " + path + ": " +
                       (n < 0 ? std::strerror(errno) : "it shrank"));
    }
    got += static_cast<size_t>(n);
  }
  *damaged = 0;
  *unfinished = false;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // An entry cut off by a kill in the middle of its write: its call
      // had not been reported kept.
      ++*damaged;
      *unfinished = true;
      break;
    }
    Entry e;
    if (DecodeSpoolEntry(text.substr(start, end - start), &e.line, &e.has_line, &e.call,
                         &e.has_call)) {
      into->push_back(std::move(e));
    } else if (end > start) {
      ++*damaged;
    }
    start = end + 1;
  }
}

void Spool::Load() {
  long long damaged = 0;
  bool unfinished = false;
  ReadFrom(fd_, path_, &held_, &damaged, &unfinished);
  for (const Entry& e : held_) held_calls_ += e.has_call ? 1 : 0;
  // An unfinished entry is ended, so that the next one starts clean.
  if (unfinished && write(fd_, "\n", 1) != 1) {
    throw StoreError("cannot write the spool file " + path_ + ": " + std::strerror(errno));
  }
  struct stat st {};
  fstat(fd_, &st);
  device_ = st.st_dev;
  inode_ = st.st_ino;
  if (damaged > 0) {
    note_("spool file " + path_ + ": " + std::to_string(damaged) +
          " damaged or unfinished entr" + (damaged == 1 ? "y" : "ies") + " skipped");
  }
  if (!held_.empty() && write_path_ == WritePath::kJournalFirst) {
    // What a journal holds at a start is its backlog, not a failure.
    note_("spool file " + path_ + " holds " + std::to_string(held_.size()) + " entr" +
          (held_.size() == 1 ? "y" : "ies") + " (" + std::to_string(held_calls_) +
          " call(s)) from an earlier run; shipping them first");
  } else if (!held_.empty()) {
    failing_ = true;
    note_("spool file " + path_ + " holds " + std::to_string(held_calls_) +
          " call(s) from an earlier run; storing them");
  }
}

void Spool::Reserve() {
  if (fd_ < 0) return;
  struct stat st {};
  const off_t end = fstat(fd_, &st) == 0 ? st.st_size : 0;
  end_ = end;
  reserved_to_ = end + kReserveBytes;
  if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, end, kReserveBytes) == 0) {
    if (warned_reserve_) note_("space is reserved again for the spool file " + path_);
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
  if (database.find("://") == std::string::npos) return database + "." + exchange + ".spool";
  return "pbxhost-" + exchange + ".spool";
}

std::string Spool::SharedDefaultPath(const std::string& database) {
  if (database.find("://") == std::string::npos) return database + ".spool";
  return "";
}

long long Spool::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<long long>(held_.size());
}

long long Spool::held_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_calls_;
}

std::optional<std::string> Spool::store_failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failing_) return std::nullopt;
  return last_error_;
}

WriteResult Spool::Write(const Entry& e) {
  if (e.has_line && e.has_call) return store_.AddLineAndCall(e.line, e.call);
  if (e.has_call) return store_.AddCall(e.call);
  return store_.AddLine(e.line);
}

std::string Spool::Encoded(const Entry& e) {
  return EncodeSpoolEntry(e.has_line ? &e.line : nullptr, e.has_call ? &e.call : nullptr) + '\n';
}

bool Spool::Append(const Entry& e, std::string* why, bool sync) {
  size_t done = 0;
  const std::string text = Encoded(e);
  if (!WriteAll(fd_, text, &done, why)) {
    // A part of the entry may be in the file: end it, so that it reads
    // as one damaged entry and the next one starts clean.
    if (done > 0) EndDamagedEntry();
    struct stat st {};
    if (fstat(fd_, &st) == 0) end_ = st.st_size;
    return false;
  }
  end_ += static_cast<long long>(text.size());
  if (sync && fdatasync(fd_) != 0) {
    *why = std::string("fdatasync: ") + std::strerror(errno);
    return false;
  }
  // A long fault: the reserve moves on ahead of the end while the disk
  // still has room.
  if (end_ > reserved_to_ - kReserveBytes / 2) Reserve();
  return true;
}

void Spool::StayAtPath() {
  if (fd_ < 0) return;
  struct stat at {};
  const bool there = stat(path_.c_str(), &at) == 0;
  if (there && at.st_dev == device_ && at.st_ino == inode_) return;
  if (!remaking_) {
    note_("spool file " + path_ + (there ? " was replaced" : " was removed") +
          " while the host held " + std::to_string(held_calls_) +
          " call(s) in it; a new file there takes every one of them");
  }
  std::string why;
  if (!Remake(&why)) {
    if (!remaking_) {
      note_("cannot make the spool file " + path_ + " afresh (" + why +
            "); trying again before the next entry");
    }
    remaking_ = true;
    return;
  }
  if (remaking_) {
    note_("spool file " + path_ + " made afresh with its " + std::to_string(held_calls_) +
          " held call(s)");
  }
  remaking_ = false;
}

bool Spool::Remake(std::string* why) {
  std::string temporary = path_ + ".new-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  const auto fail = [&](const std::string& what) {
    *why = what;
    close(fd);
    unlink(temporary.c_str());
    return false;
  };
  const auto write_synced = [&](const std::deque<Entry>& entries, std::string* failure) {
    std::string text;
    for (const Entry& e : entries) text += Encoded(e);
    size_t done = 0;
    if (!WriteAll(fd, text, &done, failure)) return false;
    if (fdatasync(fd) != 0) {
      *failure = std::string("fdatasync: ") + std::strerror(errno);
      return false;
    }
    return true;
  };
  std::string failure;
  Lock(fd, &failure);  // a name no other host knows yet
  if (!write_synced(held_, &failure)) return fail(failure);
  if (link(temporary.c_str(), path_.c_str()) == 0) {
    unlink(temporary.c_str());
  } else if (errno != EEXIST) {
    return fail(std::strerror(errno));
  } else {
    // Another file took the path: what it holds is kept too, after the
    // held entries, and the new file takes its place.
    const int other = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (other < 0) return fail(path_ + ": " + std::strerror(errno));
    if (std::string holder; !Lock(other, &holder)) {
      // Another host took the path for its spool: this one's calls stay
      // in the new file under its own name.
      close(other);
      note_("the spool file " + path_ + " is now in use by another host (" + holder +
            "); this host's " + std::to_string(held_calls_) + " held call(s) are in " +
            temporary + " instead, which a start reads only when given it as its spool file");
      path_ = temporary;
      Adopt(fd);
      return true;
    }
    std::deque<Entry> found;
    long long damaged = 0;
    bool unfinished = false;
    try {
      ReadFrom(other, path_, &found, &damaged, &unfinished);
    } catch (const StoreError& e) {
      close(other);
      return fail(e.what());
    }
    close(other);
    std::deque<Entry> added = NotHeld(std::move(found));
    if (!write_synced(added, &failure)) return fail(failure);
    if (rename(temporary.c_str(), path_.c_str()) != 0) return fail(std::strerror(errno));
    long long calls = 0;
    for (Entry& e : added) {
      calls += e.has_call ? 1 : 0;
      held_.push_back(std::move(e));
    }
    held_calls_ += calls;
    if (!added.empty()) {
      failing_ = true;
      note_("the file found at " + path_ + " held " + std::to_string(calls) +
            " other call(s); they are kept with the rest");
    }
  }
  Adopt(fd);
  return true;
}

void Spool::Adopt(int fd) {
  SyncFolder(path_);
  struct stat st {};
  fstat(fd, &st);
  close(fd_);
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  Reserve();
}

std::deque<Spool::Entry> Spool::NotHeld(std::deque<Entry> found) const {
  // An entry all of whose parts are held already adds nothing.
  std::set<std::string> lines, calls_held;
  for (const Entry& e : held_) {
    if (e.has_line) lines.insert(e.line.key);
    if (e.has_call) calls_held.insert(e.call.key);
  }
  std::deque<Entry> added;
  for (Entry& e : found) {
    const bool new_line = e.has_line && lines.insert(e.line.key).second;
    const bool new_call = e.has_call && calls_held.insert(e.call.key).second;
    if (new_line || new_call) added.push_back(std::move(e));
  }
  return added;
}

void Spool::EndDamagedEntry() {
  // Best effort: the disk that failed the entry may fail this too, and
  // then the next start finds the entry unfinished and skips it all the same.
  const ssize_t ended = write(fd_, "\n", 1);
  static_cast<void>(ended);
}

bool Spool::Keep(const RecordLine* line, const CallRecord* call) {
  if (journal_first()) {
    Entry e;
    if (line != nullptr) {
      e.has_line = true;
      e.line = *line;
    }
    if (call != nullptr) {
      e.has_call = true;
      e.call = *call;
    }
    return Accept(std::move(e));
  }
  if (line != nullptr && call == nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A line that became no call waits for the next write.
    if (held_.empty() && Journal(*line)) return true;
  }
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
  return KeepEntry(std::move(e));
}

bool Spool::KeepEntry(Entry e) {
  if (held_.empty()) {
    // The lines waiting in the journal go in with it, before it.
    const WriteResult r =
        waiting_.empty()
            ? Write(e)
            : store_.AddLines(waiting_, e.has_line ? &e.line : nullptr,
                              e.has_call ? &e.call : nullptr);
    if (r.ok()) {
      waiting_.clear();
      journal_end_ = 0;
      return true;
    }
    last_error_ = r.error;
    if (fd_ < 0) return false;
    if (!waiting_.empty() && !HoldWaiting(r.error)) return false;
    NoteFailure(r.error);
  }
  StayAtPath();
  std::string why;
  if (!Append(e, &why)) {
    note_("the spool file " + path_ + " cannot be written either (" + why + ")");
    return false;
  }
  held_calls_ += e.has_call ? 1 : 0;
  held_.push_back(std::move(e));
  return true;
}

bool Spool::Accept(Entry e) {
  std::unique_lock<std::mutex> lock(mutex_);
  StayAtPath();
  std::string why;
  // A call is synced before Keep returns; a line that became none is
  // written only: a kill loses none of it, and the next call's sync (or
  // the store, within the shipper's round) makes it durable.
  if (!Append(e, &why, e.has_call)) {
    // The file cannot take it: the store, at once, is its last chance.
    note_("the spool file " + path_ + " cannot be written (" + why +
          "); this entry goes to the store at once");
    lock.unlock();
    std::lock_guard<std::mutex> draining(drain_mutex_);
    lock.lock();
    if (!held_.empty()) return false;  // it would pass entries the file holds
    lock.unlock();
    return Write(e).ok();
  }
  held_calls_ += e.has_call ? 1 : 0;
  held_.push_back(std::move(e));
  // The shipper needs a wake only when the file had nothing for it, or
  // when a whole batch waits.
  const bool wake = held_.size() == 1 || held_.size() == kBatchEntries;
  lock.unlock();
  if (wake) {
    const std::uint64_t one = 1;
    const ssize_t n = write(wake_fd_, &one, sizeof one);
    static_cast<void>(n);  // a full counter is readable all the same
  }
  return true;
}

void Spool::ClearWake() {
  if (wake_fd_ < 0) return;
  std::uint64_t count = 0;
  const ssize_t n = read(wake_fd_, &count, sizeof count);
  static_cast<void>(n);
}

bool Spool::Ship() {
  std::lock_guard<std::mutex> draining(drain_mutex_);
  ClearWake();
  return ShipBatch() >= 0;
}

long long Spool::ShipBatch() {
  std::vector<BillingEntry> batch;
  long long bytes = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StayAtPath();
    const size_t n = std::min(held_.size(), kBatchEntries);
    batch.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (batch.empty()) return 0;
  for (const Entry& e : batch) bytes += static_cast<long long>(Encoded(e).size());
  const WriteResult r = store_.AddBatch(batch, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!r.ok()) {
    NoteFailure(r.error);
    return -1;
  }
  long long calls = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    calls += held_.front().has_call ? 1 : 0;
    held_.pop_front();
  }
  held_calls_ -= calls;
  shipped_bytes_ += bytes;
  if (failing_) {
    note_("billing store works again (" + store_.Describe() + "); shipping the " +
          std::to_string(held_calls_ + calls) + " call(s) the spool file held");
    failing_ = false;
    last_error_.clear();
  }
  if (held_.empty()) {
    // All in the store: the file starts again, with its reserve.
    if (ftruncate(fd_, 0) != 0) {
      note_("cannot empty the spool file " + path_ + ": " + std::strerror(errno));
    }
    Reserve();
    shipped_bytes_ = 0;
  } else if (shipped_bytes_ >= kCompactBytes) {
    Compact();
  }
  return static_cast<long long>(batch.size());
}

void Spool::Compact() {
  std::string temporary = path_ + ".new-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_APPEND | O_CLOEXEC);
  std::string why;
  if (fd >= 0) {
    Lock(fd, &why);  // a name no other host knows yet
    std::string text;
    for (const Entry& e : held_) text += Encoded(e);
    size_t done = 0;
    if (WriteAll(fd, text, &done, &why) && fdatasync(fd) == 0 &&
        rename(temporary.c_str(), path_.c_str()) == 0) {
      Adopt(fd);
      shipped_bytes_ = 0;
      warned_compact_ = false;
      return;
    }
    if (why.empty()) why = std::strerror(errno);
    close(fd);
    unlink(temporary.c_str());
  } else {
    why = std::strerror(errno);
  }
  // The shipped entries stay in the file for now; shipped again after a
  // kill, they change nothing.
  if (!warned_compact_) {
    note_("cannot write the spool file " + path_ + " afresh (" + why +
          "); its shipped entries stay in it until it is empty");
    warned_compact_ = true;
  }
}

Shipper::Shipper(Spool& spool, Clock& clock, std::chrono::milliseconds gather)
    : spool_(spool), clock_(clock), gather_(gather), thread_([this] { Loop(); }) {}

Shipper::~Shipper() {
  stop_.Raise();
  thread_.join();
}

void Shipper::Loop() {
  while (!stop_.raised()) {
    if (spool_.held() > 0) {
      if (gather_.count() > 0) {
        // The entries of a round go in one batch, unless a whole batch
        // waits already.
        spool_.ClearWake();
        if (spool_.held() < static_cast<long long>(Spool::kBatchEntries)) {
          pollfd fds[2] = {{stop_.wake_fd(), POLLIN, 0}, {spool_.wake_fd(), POLLIN, 0}};
          clock_.Poll(fds, 2, gather_);
          if (stop_.raised()) break;
        }
      }
      if (spool_.Ship()) continue;
      pollfd stop{stop_.wake_fd(), POLLIN, 0};
      clock_.Poll(&stop, 1, kRetry);
      continue;
    }
    pollfd fds[2] = {{stop_.wake_fd(), POLLIN, 0}, {spool_.wake_fd(), POLLIN, 0}};
    clock_.Poll(fds, spool_.wake_fd() >= 0 ? 2 : 1, kRetry);
    spool_.ClearWake();
  }
}

long long Spool::TakeIn(const std::string& old_path) {
  const int fd = open(old_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    throw StoreError("cannot open the spool file " + old_path + ": " + std::strerror(errno));
  }
  std::string holder;
  if (!Lock(fd, &holder)) {
    close(fd);
    note_("the spool file " + old_path + " is in use by another host (" + holder +
          "); its calls are left to that host");
    return 0;
  }
  std::deque<Entry> found;
  long long damaged = 0;
  bool unfinished = false;
  try {
    ReadFrom(fd, old_path, &found, &damaged, &unfinished);
  } catch (...) {
    close(fd);
    throw;
  }
  long long calls = 0;
  bool all_kept = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Entry& e : found) {
      calls += e.has_call ? 1 : 0;
      all_kept = KeepEntry(std::move(e)) && all_kept;
    }
  }
  if (!all_kept) {
    close(fd);
    throw StoreError("cannot take in the calls of the spool file " + old_path +
                     ": neither the store nor " + path_ + " takes them");
  }
  // Each is in the store or in this spool's file, synced.
  unlink(old_path.c_str());
  SyncFolder(old_path);
  close(fd);
  if (!found.empty() || damaged > 0) {
    note_("spool file " + old_path + " (the default of earlier versions, shared by every "
          "exchange on the database) held " + std::to_string(calls) +
          " call(s); taken in" + (damaged > 0 ? ", " + std::to_string(damaged) +
          " damaged or unfinished entr" + (damaged == 1 ? "y" : "ies") + " skipped" : ""));
  }
  return static_cast<long long>(found.size());
}

bool Spool::Drain() {
  // One drain at a time; Keep goes on meanwhile, appending behind the held
  // entries, since the one being written is still at their front.
  std::lock_guard<std::mutex> draining(drain_mutex_);
  if (journal_first()) {
    // The entries held now; those Keep adds meanwhile wait for the shipper.
    long long todo = held();
    while (todo > 0) {
      const long long shipped = ShipBatch();
      if (shipped <= 0) return false;
      todo -= shipped;
    }
    return held() == 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StayAtPath();
  }
  const bool drained = DrainHeld();
  std::lock_guard<std::mutex> lock(mutex_);
  // The lines that waited since the last write go in now, once the held
  // entries before them are in.
  if (drained && held_.empty() && !waiting_.empty()) WriteWaiting();
  // A reserve the disk could not give is asked for again, once the store
  // has had its go at what room there is.
  if (warned_reserve_) Reserve();
  return drained && held_.empty();
}

bool Spool::DrainHeld() {
  for (;;) {
    Entry front;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_.empty()) {
        failing_ = false;
        last_error_.clear();
        return true;
      }
      front = held_.front();
    }
    if (const WriteResult r = Write(front); !r.ok()) {
      std::lock_guard<std::mutex> lock(mutex_);
      last_error_ = r.error;
      return false;
    }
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
    last_error_.clear();
    return true;
  }
}

}  // namespace pbxhost
