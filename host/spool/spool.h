// The spool: what keeps a call the store could not take. It stands in
// front of the billing writes of any store (SQLite or PostgreSQL).
//
// While the store works and nothing is held, Keep writes straight to it
// and the commit is done before Keep returns. When a write fails (locked,
// busy, read-only, disk full, file deleted, server gone), that entry and
// every later one are appended to an append-only file, each entry on one
// line with a checksum, written whole and fdatasync'd before Keep returns.
// Drain (the host calls it every second or so) moves the held entries into
// the store in the order they came, and empties the file once all are in.
// Entries carry the keys of their line and call, so an entry stored just
// before a kill and replayed at the next start is not stored twice.
//
// A disk that fills up must not take the spool with it: the file keeps
// kReserveBytes allocated beyond its end (fallocate, KEEP_SIZE), so that
// appends land in blocks it already owns; the reserve is moved on once half
// of it is used, while there is room.
//
// The file at the path must stay the one written: before each append and
// each drain the open file's identity (device, inode) is compared with the
// path's. A file removed, renamed or replaced under the host would take
// every later entry with it at a kill; instead a new file, made whole beside
// the path (every held entry, synced) and linked into place, takes over,
// with one line to the log. The entries of a file found in its place are
// kept too, after the held ones.
//
// A spool belongs to one host: the file's lock (flock) is held for as long
// as the spool is open, and a second host is refused, the holder named.
//
// A record line that became no call need not be committed before Keep
// returns: while nothing is held it waits for the next write, which takes
// it in the same transaction (the next call's, or the drain's within a
// second). Meanwhile it is in the spool's line journal (the spool file's
// path + ".lines"), written (not synced) before Keep returns, so that a
// killed host loses none: the next start stores what the journal holds.
// The journal is written again from its start once its lines are in;
// what an older round left behind it is stored at most once more, as a
// duplicate of itself. When the store fails, the waiting lines are held
// in the spool file, synced, before the entry that found it failing.
//
// One line goes to the log when the store fails and one when it works
// again, with the number of calls held; not one per call.
//
// Journal first (a collector's, WritePath::kJournalFirst): every entry,
// a call or a line that became none, is appended to the file, and Keep
// returns without waiting for the store; the file is then the truth until
// the store has the entry. A call is synced before Keep returns; a line
// that became none is written only (a kill loses none of it; the next
// call's sync, or the store's commit of it, makes it durable). A Shipper thread sends
// what the file holds in batches (Ship: up to kBatchEntries, oldest first,
// one AddBatch, so one round trip to a server), and the entries a batch
// took are dropped from the file: it is emptied once nothing is held, and
// written afresh with only the entries still held once the shipped ones
// fill kCompactBytes. An entry shipped but still in the file (a kill
// before it was dropped) is shipped again at the next start and changes
// nothing, by its keys. held() is the backlog; store_failure() is set
// only while batches fail.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/store/store.h"
#include "host/system/system.h"

namespace pbxhost {

// The spool file another host holds: its pid, host name and start.
class SpoolInUse : public StoreError {
 public:
  using StoreError::StoreError;
};

// How Keep writes: straight to the store while it works (a local store's
// commit is one fsync), or into the file first, shipped in batches.
enum class WritePath { kDirect, kJournalFirst };

class Spool {
 public:
  using Note = std::function<void(const std::string&)>;
  static constexpr long long kReserveBytes = 1 << 20;  // some 4000 calls
  static constexpr size_t kBatchEntries = 200;
  static constexpr long long kCompactBytes = 256 * 1024;

  // Opens or creates `path` (mode 0600), takes its lock for as long as the
  // spool lives, and reads what an earlier run left there. Throws
  // SpoolInUse when another host holds the lock, StoreError when the file
  // cannot be opened or read. An empty `path` is a spool without a file,
  // for a host the exchange sends no calls: Keep only writes to the store.
  Spool(std::string path, BillingWriter& store, Note note,
        WritePath write_path = WritePath::kDirect);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Into the store, or held. false only when neither the store nor the
  // file took it; the caller then logs the whole record.
  bool Keep(const RecordLine* line, const CallRecord* call);

  // Moves held entries into the store, oldest first, until one fails.
  // true when nothing is held afterwards. Journal first: the entries held
  // when it is called, in batches.
  bool Drain();
  // Journal first: one batch of the oldest held entries into the store,
  // dropped from the file once it took them. false when the store failed
  // (they stay held); true when it took them or nothing is held.
  bool Ship();
  // Journal first: becomes readable when Keep holds a new entry; Ship
  // or ClearWake makes it quiet again. -1 without a file.
  int wake_fd() const { return wake_fd_; }
  void ClearWake();
  bool journal_first() const { return write_path_ == WritePath::kJournalFirst && fd_ >= 0; }

  long long held() const;        // entries (lines and calls), not the lines waiting
  long long waiting_lines() const;  // lines in the journal, for the next write
  long long held_calls() const;  // calls among them
  // While calls wait for the store (it failed, and not everything is in
  // yet), its last error ("" when it is not known); nullopt while it works.
  std::optional<std::string> store_failure() const;
  const std::string& path() const { return path_; }

  // Where the spool of an exchange's host lives by default: beside a
  // database file (DATABASE.EXCHANGE.spool); for a server, in the working
  // folder (pbxhost-EXCHANGE.spool).
  static std::string DefaultPath(const std::string& database, const std::string& exchange);
  // The default of earlier versions beside a database file, shared by the
  // hosts of every exchange on it (DATABASE.spool); "" for a server.
  static std::string SharedDefaultPath(const std::string& database);

  // Takes in what a spool file of earlier versions at `old_path` holds:
  // each entry into the store or held here (synced), then the old file is
  // removed. A file another host holds is left to it, with a note. How many
  // entries were taken in. Throws StoreError when the file cannot be read
  // or its entries kept.
  long long TakeIn(const std::string& old_path);

 private:
  using Entry = BillingEntry;

  static std::string Encoded(const Entry& entry);
  // The entries of an open spool file, oldest first; how many were
  // damaged, and whether the last one is unfinished. Throws StoreError.
  static void ReadFrom(int fd, const std::string& path, std::deque<Entry>* into,
                       long long* damaged, bool* unfinished);
  WriteResult Write(const Entry& entry);
  bool KeepEntry(Entry entry);  // Keep, with mutex_ held
  // With mutex_ held: the line into the journal and the waiting lines;
  // false when the journal cannot take it.
  bool Journal(const RecordLine& line);
  // With mutex_ held: the waiting lines into the store in one write, or,
  // when it fails, held in the file; false when neither took them.
  bool WriteWaiting();
  // With mutex_ held: the waiting lines held in the file (the store
  // failed with `error`); false when the file did not take them.
  bool HoldWaiting(const std::string& error);
  void NoteFailure(const std::string& error);
  void OpenJournal();
  void CloseJournal();
  bool DrainHeld();
  // The entry at the file's end, synced unless `sync` is false.
  bool Append(const Entry& entry, std::string* why, bool sync = true);
  // With mutex_ held: whether the path still names the open file; if it
  // does not (the file was removed, renamed or replaced), a new file there
  // takes every held entry, synced, before anything else is written.
  void StayAtPath();
  bool Remake(std::string* why);
  // The spool's file from now on: the new descriptor `fd`, at path_,
  // synced into its folder, with its reserve.
  void Adopt(int fd);
  // The entries of `found` that add a line or a call not held already.
  std::deque<Entry> NotHeld(std::deque<Entry> found) const;
  void Reserve();
  void EndDamagedEntry();
  void Load();
  // Journal first: Keep's entry into the file; false when the file did
  // not take it.
  bool Accept(Entry entry);
  // With drain_mutex_ held: one batch; how many entries it shipped, -1
  // when the store failed.
  long long ShipBatch();
  // With mutex_ held: the file written afresh with only the held entries.
  void Compact();

  std::string path_;
  BillingWriter& store_;
  Note note_;
  int fd_ = -1;
  dev_t device_ = 0;  // the open file's identity
  ino_t inode_ = 0;
  bool remaking_ = false;  // the path lost its file and a new one could not be made yet
  mutable std::mutex mutex_;  // the held entries and the file
  std::mutex drain_mutex_;
  std::deque<Entry> held_;
  long long held_calls_ = 0;
  long long moved_calls_ = 0;  // held calls stored since the store failed
  bool failing_ = false;
  std::string last_error_;  // the store's, while failing_
  bool warned_reserve_ = false;
  long long reserved_to_ = 0;  // the file's allocation reaches this far
  long long end_ = 0;          // the file's size, as written
  std::string journal_path_;
  int journal_fd_ = -1;
  long long journal_end_ = 0;  // where the next line goes in the journal
  std::vector<RecordLine> waiting_;  // lines in the journal, not yet in the store
  const WritePath write_path_;
  int wake_fd_ = -1;              // journal first: an eventfd Keep signals
  long long shipped_bytes_ = 0;   // of entries shipped but still in the file
  bool warned_compact_ = false;
};

// Journal first: the thread that ships what the spool's file holds, a
// batch as soon as the last one is in while entries are held, or, with a
// `gather` time, a batch of what came within that time after the first
// entry (at once when a whole batch waits): a store's transaction, and a
// server's planning of the batch's statement, cost about the same for one
// entry or two hundred. After a batch
// that failed it waits kRetry. Stopped (and joined) by its destructor,
// which leaves what is held to the file.
class Shipper {
 public:
  static constexpr std::chrono::milliseconds kRetry{1000};
  // A local store's round: a call is in the store within about a second.
  static constexpr std::chrono::milliseconds kLocalGather{500};
  // A server's: a call is in it within a fifth of a second and its round
  // trip.
  static constexpr std::chrono::milliseconds kServerGather{200};
  Shipper(Spool& spool, Clock& clock,
          std::chrono::milliseconds gather = std::chrono::milliseconds{0});
  ~Shipper();
  Shipper(const Shipper&) = delete;
  Shipper& operator=(const Shipper&) = delete;

 private:
  void Loop();
  Spool& spool_;
  Clock& clock_;
  const std::chrono::milliseconds gather_;
  StopFlag stop_;
  std::thread thread_;
};

// The entry format, exposed for tests: one line without its '\n', and back.
std::string EncodeSpoolEntry(const RecordLine* line, const CallRecord* call);
bool DecodeSpoolEntry(const std::string& text, RecordLine* line, bool* has_line,
                      CallRecord* call, bool* has_call);

}  // namespace pbxhost
