/*
 * Moves a month's calls and record lines from the billing store into two zstd-compressed CSV
 * files, and puts them back. An archive run writes both files under temporary names, reads them
 * back, renames them into place, records the month as being deleted, and then removes the rows by
 * the keys in the files, so a stopped run can go on from that record. A restore reads both files
 * whole before it changes the store, adds lines before calls, and drops the record last. Writing
 * goes through ArchiveFiles, which the options can replace; checking, removal and restore share
 * one streaming reader.
 */
#include "host/billing/archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/text.h"
#include "host/billing/output.h"

namespace pbxhost {
namespace {

// The header of the calls' file and the order of its cells. CallCells writes by this order and
// ParseCall reads by index, so the three change together; a file whose header differs is refused,
// files written before a change included.
const std::vector<std::string> kCallColumns = {
    "start_date", "start_time", "duration_seconds", "extension", "dialled_number", "pulses",
    "exchange",   "cost",       "currency",         "name",      "department",     "cost_centre",
    "destination", "call_key",  "line_key",         "received_at", "suspect",      "rate",
    "tariff",     "rated_at"};
const std::vector<std::string> kLineColumns = {"line_key", "exchange", "received_at",
                                               "fate",     "call_key", "text"};

// A text as the archive writes it: guarded against formulas as the calls'
// CSV is, and one apostrophe more before a text that starts with one, so
// that Unguarded gives back exactly the text.
std::string Guarded(const std::string& text) {
  // The text '12 is written as ''12 and read back as '12. Without the second apostrophe Unguarded
  // would take away the text's own.
  if (!text.empty() && text[0] == '\'') return "'" + text;
  return SpreadsheetSafe(text);
}
std::string Unguarded(const std::string& text) {
  // Takes off one apostrophe at most, the one Guarded may have added.
  return !text.empty() && text[0] == '\'' ? text.substr(1) : text;
}

std::string CsvRow(const std::vector<std::string>& cells) {
  std::string out;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    out += CsvField(cells[i]);
  }
  // The last row gets its line end too; CsvStream::Complete counts a file without it as cut off.
  return out + "\r\n";
}

std::vector<std::string> CallCells(const CallRecord& c, const std::string& currency) {
  // In the order of kCallColumns. Duration, pulses, cost and the suspect mark go without Guarded,
  // as ParseCall reads them without Unguarded. An empty cost means that the call has none, which
  // is not the same as 0.00.
  return {c.start_date,
          c.start_time,
          std::to_string(c.duration_seconds),
          Guarded(c.extension),
          Guarded(c.dialled_number),
          std::to_string(c.pulses),
          Guarded(c.exchange),
          c.price.cost_cents ? FormatCents(*c.price.cost_cents) : "",
          Guarded(currency),
          Guarded(CallPerson(c)),
          Guarded(c.department),
          Guarded(c.cost_centre),
          Guarded(c.price.destination),
          Guarded(c.key),
          Guarded(c.line_key),
          Guarded(c.received_at),
          c.suspect ? "true" : "false",
          Guarded(c.price.rate),
          Guarded(c.price.tariff),
          Guarded(c.price.rated_at)};
}

std::vector<std::string> LineCells(const RecordLine& l) {
  // In the order of kLineColumns; the fate is written by name and read back by ParseLineFate.
  return {Guarded(l.key),      Guarded(l.exchange),   Guarded(l.received_at),
          LineFateName(l.fate), Guarded(l.call_key),   Guarded(l.text)};
}

bool ParseInteger(const std::string& text, long long* value) {
  // Eighteen characters are at most 18 digits, below the limit of long long, so the sum below
  // cannot overflow.
  if (text.empty() || text.size() > 18) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  // A lone minus sign is not a number. On each refusal `*value` keeps what it had.
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = text[0] == '-' ? -v : v;
  return true;
}

// "12.34", "-0.05" (as FormatCents writes them) into cents.
bool ParseCents(const std::string& text, long long* cents) {
  const size_t dot = text.find('.');
  // Exactly two digits' room after the point: "12.34" has its point at 2 and a size of 5.
  if (dot == std::string::npos || dot + 3 != text.size()) return false;
  long long whole = 0, hundredths = 0;
  const std::string integral = text.substr(0, dot);
  // The sign comes from the text, since "-0" parses to 0 and loses it. For "-0.05" the whole is 0
  // and the hundredths 5, so the result is 0 - 5 = -5 cents.
  const bool negative = !integral.empty() && integral[0] == '-';
  // ParseInteger takes a minus sign, so "1.-5" would get through without the check for negative
  // hundredths.
  if (!ParseInteger(integral, &whole) || !ParseInteger(text.substr(dot + 1), &hundredths) ||
      hundredths < 0) {
    return false;
  }
  *cents = negative ? whole * 100 - hundredths : whole * 100 + hundredths;
  return true;
}

// A row of the calls' file as a call; false when it is not one.
bool ParseCall(const std::vector<std::string>& cells, CallRecord* c) {
  if (cells.size() != kCallColumns.size()) return false;
  // The record is reset before it is filled, because ReadCalls uses one record for all rows and a
  // cost left from the row before must not stay. After a false the record may be half filled.
  long long pulses = 0;
  *c = CallRecord{};
  c->start_date = cells[0];
  c->start_time = cells[1];
  if (!ParseInteger(cells[2], &c->duration_seconds) || !ParseInteger(cells[5], &pulses)) {
    return false;
  }
  c->extension = Unguarded(cells[3]);
  c->dialled_number = Unguarded(cells[4]);
  c->pulses = static_cast<int>(pulses);
  c->exchange = Unguarded(cells[6]);
  // An empty cell leaves the cost unset rather than zero.
  if (!cells[7].empty()) {
    long long cents = 0;
    if (!ParseCents(cells[7], &cents)) return false;
    c->price.cost_cents = cents;
  }
  // Cells 8 to 11 (currency, name, department, cost centre) are passed over: they are in the file
  // for its readers and do not come back into the record.
  c->price.destination = Unguarded(cells[12]);
  c->key = Unguarded(cells[13]);
  c->line_key = Unguarded(cells[14]);
  c->received_at = Unguarded(cells[15]);
  if (cells[16] != "true" && cells[16] != "false") return false;
  c->suspect = cells[16] == "true";
  c->price.rate = Unguarded(cells[17]);
  c->price.tariff = Unguarded(cells[18]);
  c->price.rated_at = Unguarded(cells[19]);
  // Removal and restore work by key, so a row without one is no call.
  return !c->key.empty();
}

bool ParseLine(const std::vector<std::string>& cells, RecordLine* l) {
  if (cells.size() != kLineColumns.size()) return false;
  // An unknown fate refuses the row, and with it the file.
  const std::optional<LineFate> fate = ParseLineFate(cells[3]);
  if (!fate) return false;
  *l = RecordLine{};
  l->key = Unguarded(cells[0]);
  l->exchange = Unguarded(cells[1]);
  l->received_at = Unguarded(cells[2]);
  l->fate = *fate;
  l->call_key = Unguarded(cells[4]);
  l->text = Unguarded(cells[5]);
  return !l->key.empty();
}

// Reads errno at the moment of the call, so it has to come before anything else that may change
// errno; where there is clean-up to do, the callers keep its text first.
std::string Errno() { return std::strerror(errno); }

// A file written through zstd's streaming compression.
class ZstdWriter {
 public:
  // The descriptor stays the caller's: the writer neither closes nor syncs it.
  ZstdWriter(ArchiveFiles& files, int fd, std::string path)
      : files_(files), fd_(fd), path_(std::move(path)), cctx_(ZSTD_createCCtx()),
        out_(ZSTD_CStreamOutSize()) {
    if (cctx_ == nullptr) throw ArchiveError("cannot compress " + path_ + ": out of memory");
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 3);
    // Puts a checksum of the content into the frame, by which the decompression in ReadRecords
    // notices damaged data.
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
  }
  ~ZstdWriter() { ZSTD_freeCCtx(cctx_); }
  ZstdWriter(const ZstdWriter&) = delete;
  ZstdWriter& operator=(const ZstdWriter&) = delete;

  void Add(const std::string& text) {
    // Rows are gathered up to 1 MiB (1 << 20 bytes) before they are compressed, so that zstd is
    // not called for each row.
    pending_ += text;
    if (pending_.size() >= (1u << 20)) Push(ZSTD_e_continue);
  }
  // Has to follow the last Add: it compresses what is still pending and ends the frame. The
  // destructor does neither, and a file without it reads as cut off.
  void Finish() { Push(ZSTD_e_end); }

 private:
  void Push(ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{pending_.data(), pending_.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(left)) {
        throw ArchiveError("cannot compress " + path_ + ": " + ZSTD_getErrorName(left));
      }
      // zstd may take input and give nothing out yet, so an empty output is no error.
      if (out.pos > 0 && !files_.Write(fd_, out_.data(), out.pos)) {
        throw ArchiveError("cannot write " + path_ + ": " + Errno());
      }
      // While rows still come, it is enough that zstd took all the input. At the end its own
      // buffers must be empty as well, which it reports by returning 0.
      const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) break;
    }
    // Cleared after the loop, as `in` points into this text until then.
    pending_.clear();
  }

  ArchiveFiles& files_;
  int fd_;
  std::string path_;
  ZSTD_CCtx* cctx_;
  std::vector<char> out_;
  std::string pending_;
};

// RFC 4180 records from text that comes in pieces.
class CsvStream {
 public:
  // A piece may end anywhere, even between two quotes, so the whole state lives in the members and
  // the next call goes on from it. `each` gets the record for the length of the call; it is
  // cleared afterwards.
  void Feed(std::string_view data, const std::function<void(std::vector<std::string>&)>& each) {
    for (const char ch : data) {
      if (quoted_) {
        // A quote inside a quoted field is either the first of a doubled one or the closing one,
        // and the next character decides. In "a""b", the second quote after the a adds one quote,
        // and the comma after the last one closes the field, giving a"b.
        if (after_quote_) {
          after_quote_ = false;
          if (ch == '"') {
            field_ += '"';
            continue;
          }
          quoted_ = false;  // the closing quote: `ch` is read as outside
        } else {
          if (ch == '"') {
            after_quote_ = true;
          } else {
            field_ += ch;
          }
          continue;
        }
      }
      if (ch == ',') {
        record_.push_back(std::move(field_));
        field_.clear();
        // After a comma another field must follow, so a text that ends here is not complete even
        // though the field is empty.
        started_ = true;
      } else if (ch == '\n') {
        record_.push_back(std::move(field_));
        field_.clear();
        each(record_);
        record_.clear();
        started_ = false;
      } else if (ch == '\r') {
        // the CR of a CRLF (a CR inside a field is always quoted)
      } else if (ch == '"' && field_.empty()) {
        quoted_ = true;
        started_ = true;
      } else {
        field_ += ch;
        started_ = true;
      }
    }
  }
  // Whether the text ended at the end of a record.
  bool Complete() const { return !started_ && field_.empty() && !quoted_; }

 private:
  std::vector<std::string> record_;
  std::string field_;
  bool quoted_ = false;
  bool after_quote_ = false;
  bool started_ = false;
};

// Every record of a compressed CSV file after its header, which must be
// `header`; throws ArchiveError for a file that cannot be read whole.
long long ReadRecords(const std::string& path, const std::vector<std::string>& header,
                      const std::function<void(std::vector<std::string>&)>& each) {
  // Rows are handed over while the file is still being read, before it is known to be whole. A
  // caller that changes the store by them needs a full pass first, as ArchiveMonth and
  // RestoreArchive make.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ArchiveError("cannot open " + path + ": " + Errno());
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  std::vector<char> in(ZSTD_DStreamInSize());
  std::vector<char> out(ZSTD_DStreamOutSize());
  CsvStream csv;
  long long rows = 0;
  bool seen_header = false;
  std::string bad;
  const auto record = [&](std::vector<std::string>& cells) {
    // Once the header has proved wrong, the rest of the decompressed piece is passed over; the
    // error is thrown after the descriptor is closed.
    if (!bad.empty()) return;
    if (!seen_header) {
      seen_header = true;
      if (cells != header) bad = "its header is not an archive's";
      return;
    }
    ++rows;
    each(cells);
  };
  // Starts as not 0, so that an empty file, for which zstd is never called, is refused below.
  size_t last = 1;  // not a whole frame yet
  try {
    for (;;) {
      const ssize_t n = read(fd, in.data(), in.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw ArchiveError("cannot read " + path + ": " + Errno());
      if (n == 0) break;
      ZSTD_inBuffer input{in.data(), static_cast<size_t>(n), 0};
      // A small input can decompress into many output buffers, so zstd is called until it has
      // taken the whole input.
      while (input.pos < input.size) {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        last = ZSTD_decompressStream(dctx.get(), &output, &input);
        if (ZSTD_isError(last)) {
          throw ArchiveError("cannot read " + path + ": " + ZSTD_getErrorName(last));
        }
        csv.Feed({out.data(), output.pos}, record);
      }
      if (!bad.empty()) break;
    }
    // What is left in zstd's own buffers, while the frame is not over
    // (0: it ended and everything is out).
    while (last != 0 && bad.empty()) {
      ZSTD_inBuffer input{nullptr, 0, 0};
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      last = ZSTD_decompressStream(dctx.get(), &output, &input);
      if (ZSTD_isError(last)) {
        throw ArchiveError("cannot read " + path + ": " + ZSTD_getErrorName(last));
      }
      csv.Feed({out.data(), output.pos}, record);
      // No output and no input left: the frame needs bytes that the file does not have. `last`
      // stays above 0, and the check below refuses the file.
      if (output.pos == 0) break;
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  if (!bad.empty()) throw ArchiveError("cannot read " + path + ": " + bad);
  // Three signs of a cut: no header at all, a frame not ended, or a last record without its line
  // end.
  if (!seen_header || last != 0 || !csv.Complete()) {
    throw ArchiveError("cannot read " + path + ": it ends before its last row (cut off?)");
  }
  return rows;
}

long long ReadCalls(const std::string& path, const std::function<void(const CallRecord&)>& each) {
  // One record is used for all rows, so `each` has to copy what it wants to keep. Rows are
  // numbered from 1, the header not counted.
  CallRecord c;
  long long row = 0;
  return ReadRecords(path, kCallColumns, [&](std::vector<std::string>& cells) {
    ++row;
    if (!ParseCall(cells, &c)) {
      throw ArchiveError("cannot read " + path + ": row " + std::to_string(row) +
                         " is not a call");
    }
    each(c);
  });
}

long long ReadLines(const std::string& path, const std::function<void(const RecordLine&)>& each) {
  // Works as ReadCalls does, with one record for all rows.
  RecordLine l;
  long long row = 0;
  return ReadRecords(path, kLineColumns, [&](std::vector<std::string>& cells) {
    ++row;
    if (!ParseLine(cells, &l)) {
      throw ArchiveError("cannot read " + path + ": row " + std::to_string(row) +
                         " is not a record line");
    }
    each(l);
  });
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string FolderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// A temporary file of the archive, removed unless kept.
struct Temporary {
  // Whoever closes the file sets `fd` to -1, and whoever renames it clears `path`; the destructor
  // deals with what is left, so a throw at any step leaves no temporary file open or behind.
  ArchiveFiles& files;
  std::string path;
  int fd = -1;
  bool keep = false;
  ~Temporary() {
    if (fd >= 0) files.Close(fd);
    if (!keep && !path.empty()) unlink(path.c_str());
  }
};

// Writes the rows that `read` hands over into `tmp`, synced and closed;
// how many.
long long WriteFile(Temporary& tmp, const std::string& final_path,
                    const std::vector<std::string>& header,
                    const std::function<long long(ZstdWriter&)>& rows) {
  // In the final file's own folder, so that the later rename stays within one file system.
  tmp.path = final_path + ".tmp-XXXXXX";
  tmp.fd = tmp.files.CreateTemporary(&tmp.path);
  if (tmp.fd < 0) {
    // The path is still the bare pattern here; clearing it keeps the destructor from unlinking a
    // name that was never created.
    const std::string why = Errno();
    tmp.path.clear();
    throw ArchiveError("cannot create a file in " + FolderOf(final_path) + ": " + why);
  }
  ZstdWriter out(tmp.files, tmp.fd, tmp.path);
  out.Add(CsvRow(header));
  const long long n = rows(out);
  out.Finish();
  // Synced before the rename, so that the final name does not come to stand for content that is
  // not on the disk yet.
  if (!tmp.files.Sync(tmp.fd)) throw ArchiveError("cannot sync " + tmp.path + ": " + Errno());
  const int fd = tmp.fd;
  // Given up before the close: a failed close must not be followed by a second one in the
  // destructor, when the number may belong to another file.
  tmp.fd = -1;
  if (!tmp.files.Close(fd)) throw ArchiveError("cannot close " + tmp.path + ": " + Errno());
  return n;
}

// The keys of a file's rows in batches, each handed to `remove`, with the
// pause after each.
template <typename Reader, typename Wanted>
long long RemoveInBatches(const std::string& path, Reader read_file, Wanted wanted,
                          const std::function<long long(const std::vector<std::string>&)>& remove,
                          Clock& clock, const ArchiveOptions& options) {
  // The keys come from the file and not from a query by month, so a row that reached the store
  // after the file was written stays there.
  std::vector<std::string> keys;
  long long removed = 0;
  // Starts at a fifth of the limit and adapts. With a limit of 5000 and quick removals the batches
  // are 1000, 2000, 4000, then 5000; with a limit of 4 the division gives 0, which is raised to 1.
  size_t batch = std::max<size_t>(1, options.batch_rows / 5);
  const auto flush = [&] {
    if (keys.empty()) return;
    const Clock::SteadyTime start = clock.Steady();
    removed += remove(keys);
    // Taken before the pause, so that the pause does not count as time of the store.
    const auto took = clock.Steady() - start;
    keys.clear();
    // A batch over the time limit halves the next one and one under half the limit doubles it;
    // between the two the size stays, which keeps it from swinging.
    if (took > options.batch_time) {
      batch = std::max<size_t>(1, batch / 2);
    } else if (took < options.batch_time / 2) {
      batch = std::min(options.batch_rows, batch * 2);
    }
    clock.Sleep(options.pause);
  };
  read_file(path, [&](const auto& row) {
    if (!wanted(row)) return;
    keys.push_back(row.key);
    if (keys.size() >= batch) flush();
  });
  // The last keys, fewer than a batch; with none left, neither a call nor a pause follows.
  flush();
  return removed;
}

ArchiveFiles& FilesOf(const ArchiveOptions& options) {
  // One object for the whole process, used where the options name no other.
  static ArchiveFiles system_files;
  return options.files != nullptr ? *options.files : system_files;
}

}  // namespace

int ArchiveFiles::CreateTemporary(std::string* path_template) {
  // mkostemp writes the chosen name over the X's in the caller's string.
  const int fd = mkostemp(path_template->data(), O_CLOEXEC);
  // mkostemp creates the file for its owner alone; this lets the group read it too.
  if (fd >= 0) fchmod(fd, 0640);
  return fd;
}

// Goes on after a partial write and after an interrupting signal, so true means that all of `size`
// was written.
bool ArchiveFiles::Write(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // write sets no errno when it returns 0, and the caller builds its message from errno.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ArchiveFiles::Sync(int fd) { return fsync(fd) == 0; }

bool ArchiveFiles::Close(int fd) { return close(fd) == 0; }

bool ArchiveFiles::RenameNew(const std::string& from, const std::string& to) {
  // An existing target makes this fail with EEXIST instead of being replaced; ArchiveMonth relies
  // on that where its earlier look at the folder could be out of date.
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// A rename is an entry in the folder, and it is the folder's own fsync that brings it to the disk.
bool ArchiveFiles::SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  // close may change errno, and the caller reports the reason of the fsync.
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

std::string ArchiveCallsFile(const std::string& folder, const std::string& month) {
  // ArchiveMonthOf takes this name apart again, so the two change together.
  return (std::filesystem::path(folder) / ("calls-" + month + ".csv.zst")).string();
}

std::string ArchiveLinesFile(const std::string& folder, const std::string& month) {
  return (std::filesystem::path(folder) / ("lines-" + month + ".csv.zst")).string();
}

bool IsMonth(const std::string& month) {
  // Seven characters with the dash in the middle; "2026-13" passes the digits and fails on the
  // range. ArchiveMonth checks this before the month becomes part of a file name.
  if (month.size() != 7 || month[4] != '-') return false;
  for (const size_t i : {0, 1, 2, 3, 5, 6}) {
    if (month[i] < '0' || month[i] > '9') return false;
  }
  const int m = (month[5] - '0') * 10 + (month[6] - '0');
  return m >= 1 && m <= 12;
}

std::optional<std::string> ArchiveMonthOf(const std::string& calls_file) {
  const std::string name = std::filesystem::path(calls_file).filename().string();
  const std::string prefix = "calls-", suffix = ".csv.zst";
  // The length is checked first, so that the month is exactly the 7 characters between prefix and
  // suffix.
  if (name.size() != prefix.size() + 7 + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(prefix.size() + 7, suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string month = name.substr(prefix.size(), 7);
  if (!IsMonth(month)) return std::nullopt;
  return month;
}

std::string RetentionStart(const LocalTime& now, int retention_months) {
  if (retention_months <= 0) return "";
  // Counted in months since year 0, so no borrowing is needed across a year. February 2026 less 3
  // is 24312 + 1 - 3 = 24310, which is year 2025 with 10 left over, so "2025-11". With 0 or fewer
  // months there is no start.
  const int index = now.year * 12 + (now.month - 1) - retention_months;
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d", index / 12, index % 12 + 1);
  return text;
}

MonthArchive ArchiveMonth(BillingArchive& store, const std::string& month,
                          const std::string& folder, Clock& clock,
                          const ArchiveOptions& options) {
  if (!IsMonth(month)) {
    throw ArchiveError("cannot archive " + pbxcommon::Shown(month) + ": not a month YYYY-MM");
  }
  ArchiveFiles& files = FilesOf(options);
  MonthArchive result;
  result.month = month;
  std::optional<ArchivedMonth> recorded = store.FindArchivedMonth(month);
  // A month has three states: no record, so it is archived afresh; a record still deleting, so the
  // run goes on; a finished record, so it is refused.
  if (recorded && !recorded->deleting) {
    throw ArchiveError(month + " was archived already, to " + recorded->file +
                       ": restore it first (pbxhost archive restore FILE) to archive it again; "
                       "its calls since stay in the store");
  }
  std::string calls_path, lines_path;
  if (recorded) {
    // An earlier run put the files in place and was stopped while it
    // removed the rows: its files are checked and it goes on.
    calls_path = recorded->file;
    // The folder is that of the recorded file; the `folder` given to this run is not used when it
    // goes on.
    lines_path = ArchiveLinesFile(FolderOf(calls_path), month);
    result.calls = ReadCalls(calls_path, [](const CallRecord&) {});
    result.lines = ReadLines(lines_path, [](const RecordLine&) {});
    // The rows already removed exist in these files and nowhere else, so a count that differs
    // stops the run before more are removed.
    if (result.calls != recorded->calls || result.lines != recorded->lines) {
      throw ArchiveError("the archive of " + month + " in " + calls_path + " holds " +
                         std::to_string(result.calls) + " calls and " +
                         std::to_string(result.lines) + " lines, not the " +
                         std::to_string(recorded->calls) + " and " +
                         std::to_string(recorded->lines) +
                         " it was written with: nothing more was removed from the store");
    }
    result.resumed = true;
  } else {
    std::error_code error;
    // Its error is not looked at here: a folder that is missing after this shows when the
    // temporary file cannot be created.
    std::filesystem::create_directories(folder, error);
    // The path is recorded in the store, and a later run may start from another working directory.
    const std::string absolute = std::filesystem::absolute(folder, error).lexically_normal().string();
    calls_path = ArchiveCallsFile(absolute, month);
    lines_path = ArchiveLinesFile(absolute, month);
    const std::string nothing = "; nothing of " + month + " was removed from the store";
    // Without a record in the store, a calls' file under this name is not known to hold these
    // rows. A lone lines' file is dealt with at its rename.
    if (Exists(calls_path)) {
      throw ArchiveError(calls_path + " exists already: it is not overwritten" + nothing);
    }
    try {
      Temporary calls_tmp{files, ""}, lines_tmp{files, ""};
      result.calls = WriteFile(calls_tmp, calls_path, kCallColumns, [&](ZstdWriter& out) {
        long long n = 0;
        store.ReadMonthCalls(month, [&](const CallRecord& c) {
          out.Add(CsvRow(CallCells(c, options.currency)));
          ++n;
        });
        return n;
      });
      result.lines = WriteFile(lines_tmp, lines_path, kLineColumns, [&](ZstdWriter& out) {
        long long n = 0;
        store.ReadMonthLines(month, [&](const RecordLine& l) {
          out.Add(CsvRow(LineCells(l)));
          ++n;
        });
        return n;
      });
      // Reads the files as a restore would, through decompression, checksum and parsing, while all
      // the rows are still in the store.
      const long long calls_back = ReadCalls(calls_tmp.path, [](const CallRecord&) {});
      const long long lines_back = ReadLines(lines_tmp.path, [](const RecordLine&) {});
      if (calls_back != result.calls || lines_back != result.lines) {
        throw ArchiveError("the files read back hold " + std::to_string(calls_back) +
                           " calls and " + std::to_string(lines_back) + " lines, not the " +
                           std::to_string(result.calls) + " and " + std::to_string(result.lines) +
                           " written");
      }
      // A lines' file without its calls' file is what a run stopped
      // between the two renames left: its rows are all still in the store.
      if (!files.RenameNew(lines_tmp.path, lines_path)) {
        // Removes the leftover and tries once more; a reason other than EEXIST goes straight to
        // the error.
        if (errno != EEXIST || unlink(lines_path.c_str()) != 0 ||
            !files.RenameNew(lines_tmp.path, lines_path)) {
          throw ArchiveError("cannot put " + lines_path + " in place: " + Errno());
        }
      }
      lines_tmp.path.clear();
      // The calls' file comes second, so where it stands, its lines' file was put in place before
      // it.
      if (!files.RenameNew(calls_tmp.path, calls_path)) {
        const std::string why = Errno();
        // The lines' file alone is no archive, so it goes as well.
        unlink(lines_path.c_str());
        throw ArchiveError("cannot put " + calls_path + " in place: " + why);
      }
      calls_tmp.path.clear();
      // Both names must be on the disk before the record below lets rows be removed.
      if (!files.SyncFolder(absolute)) {
        const std::string why = Errno();
        unlink(calls_path.c_str());
        unlink(lines_path.c_str());
        throw ArchiveError("cannot sync the folder " + absolute + ": " + why);
      }
    } catch (const StoreError& e) {
      throw ArchiveError("cannot archive " + month + ": " + e.what() + nothing);
    } catch (const ArchiveError& e) {
      throw ArchiveError("cannot archive " + month + ": " + e.what() + nothing);
    }
    try {
      // Recorded as deleting before the first row goes. A run stopped from here on is found by
      // this record and taken up again.
      store.SetArchivedMonth(
          {month, calls_path, result.calls, result.lines, true, DateTimeText(clock.Now())});
    } catch (const StoreError& e) {
      // Left in place without a record, the calls' file would have the next run refused as
      // existing already.
      unlink(calls_path.c_str());
      unlink(lines_path.c_str());
      throw ArchiveError("cannot archive " + month + ": " + e.what() + nothing);
    }
  }
  result.calls_file = calls_path;
  // The files are in place and the month recorded: the rows go, by the
  // keys the files hold; then, where the store keeps the month in
  // partitions of its own, the emptied partitions.
  try {
    // A run that goes on starts again from the file's first key, so it also hands over keys whose
    // rows went in the earlier run.
    result.calls_removed = RemoveInBatches(
        calls_path, ReadCalls, [](const CallRecord&) { return true; },
        [&](const std::vector<std::string>& keys) { return store.DeleteCalls(keys); }, clock,
        options);
    result.lines_removed = RemoveInBatches(
        lines_path, ReadLines, [](const RecordLine&) { return true; },
        [&](const std::vector<std::string>& keys) { return store.DeleteLines(keys); }, clock,
        options);
    // Comes after both removals, when the file's rows are out of the partitions.
    result.partitions_dropped = store.DropMonth(month);
    // Last of all: with deleting false the month counts as done, and another run is refused.
    store.SetArchivedMonth(
        {month, calls_path, result.calls, result.lines, false, DateTimeText(clock.Now())});
  } catch (const std::exception& e) {
    throw ArchiveError("the archive of " + month + " is in " + calls_path +
                       ", but removing its rows from the store stopped: " + e.what() +
                       "; the next `pbxhost archive` of the month goes on");
  }
  return result;
}

MonthRestore RestoreArchive(BillingArchive& store, const std::string& calls_file, Clock& clock,
                            const ArchiveOptions& options) {
  const std::optional<std::string> month = ArchiveMonthOf(calls_file);
  if (!month) {
    throw ArchiveError(pbxcommon::Shown(calls_file) +
                       " is not an archive's calls file (calls-YYYY-MM.csv.zst)");
  }
  const std::string lines_file = ArchiveLinesFile(FolderOf(calls_file), *month);
  MonthRestore result;
  result.month = *month;
  // Both files read whole first: a file that is not whole puts nothing back.
  const std::string first = *month + "-00", last = *month + "-99";
  result.calls = ReadCalls(calls_file, [&](const CallRecord& c) {
    if (c.start_date < first || c.start_date > last) {
      throw ArchiveError(calls_file + " holds a call of " + pbxcommon::Shown(c.start_date) +
                         ", not of " + *month);
    }
  });
  result.lines = ReadLines(lines_file, [](const RecordLine&) {});
  const std::optional<ArchivedMonth> recorded = store.FindArchivedMonth(*month);
  result.was_archived = recorded.has_value();
  // The month's partitions again, where the store keeps them (its archive
  // dropped them).
  store.PrepareMonths(*month, 0);
  // Lines first, so that each call finds its line.
  std::vector<RecordLine> lines;
  // Adds what has gathered and pauses, so the file is never held in memory whole; an empty batch
  // does nothing.
  const auto put_lines = [&] {
    if (lines.empty()) return;
    result.lines_added += store.RestoreLines(lines);
    lines.clear();
    clock.Sleep(options.pause);
  };
  ReadLines(lines_file, [&](const RecordLine& l) {
    lines.push_back(l);
    if (lines.size() >= options.batch_rows) put_lines();
  });
  put_lines();
  std::vector<CallRecord> calls;
  const auto put_calls = [&] {
    if (calls.empty()) return;
    // The flag is true when the store has no archive record of this month.
    result.calls_added += store.RestoreCalls(calls, !result.was_archived);
    calls.clear();
    clock.Sleep(options.pause);
  };
  ReadCalls(calls_file, [&](const CallRecord& c) {
    calls.push_back(c);
    if (calls.size() >= options.batch_rows) put_calls();
  });
  put_calls();
  // Comes after all rows are back: a restore stopped earlier leaves the record, and the next try
  // still sees the month as archived.
  if (recorded) store.ForgetArchivedMonth(*month);
  return result;
}

std::vector<ArchivedMonth> ArchivedInPeriod(const std::vector<ArchivedMonth>& months,
                                            const std::string& from, const std::string& to) {
  std::vector<ArchivedMonth> out;
  for (const ArchivedMonth& m : months) {
    // Months are compared as text, which for YYYY-MM is their order in time. From "2026-03-15" the
    // whole of 2026-03 counts, as the day is cut off; an empty bound is open.
    if ((from.empty() || m.month >= from.substr(0, 7)) &&
        (to.empty() || m.month <= to.substr(0, 7))) {
      out.push_back(m);
    }
  }
  return out;
}

bool ReportCountsArchivedCalls(const ReportQuery& q) {
  // Any one of the three, rows asked for, a number prefix or a least duration, makes this false
  // even where the grouping fits.
  return !q.from_rows && q.filter.number_prefix.empty() && q.filter.min_duration == 0 &&
         (q.group == ReportGroup::kExtension || q.group == ReportGroup::kDay ||
          q.group == ReportGroup::kMonth || q.group == ReportGroup::kDestination);
}

std::string ArchivedNote(const std::vector<ArchivedMonth>& archived, bool counted) {
  // No archived month, no note, so the caller can add the result without asking.
  if (archived.empty()) return "";
  std::string months, files;
  for (const ArchivedMonth& m : archived) {
    // The months stand in one list with commas, and each file on a line of its own at the end,
    // ready for the restore command.
    months += (months.empty() ? "" : ", ") + m.month;
    files += "\n  " + m.file;
  }
  return "note: the calls of " + months + " are archived" +
         (counted ? " (the totals kept in the store count them in this report)"
                  : " and not in the store: they are not in what is shown") +
         "; `pbxhost archive restore FILE` puts a month back:" + files + "\n";
}

}  // namespace pbxhost
