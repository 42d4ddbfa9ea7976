// The alerts room: delivering the store's alert outbox (AlertOutbox,
// host/store/store.h) by e-mail and by webhook.
//
// - The outbox is the truth. An alert is sent on a channel until that
//   channel took it (the mail server's 250 after the message, a 2xx from
//   the webhook), and then never again on it; a failed attempt is kept
//   with its error and tried again after a back-off (30 s, doubling, at
//   most 1 h). A host killed after a channel took an alert but before the
//   outbox heard of it sends that alert once more on that channel, with
//   the same Message-ID (at least once, never lost).
// - E-mail: SMTP through libcurl to [alerts] smtpUrl (smtps:// is TLS from
//   the start; smtp:// with startTls requires STARTTLS), from `from` to
//   every address of `to`, logged in with the user name and password of
//   credentialsFile when it is set. The message is MIME: Date, Message-ID,
//   From, To, Subject (RFC 2047 encoded when not ASCII), a UTF-8 body in
//   quoted-printable.
// - Webhook: an HTTP POST of the alert as JSON to [alerts] webhookUrl with
//   the header "X-Pbxhost-Signature: sha256=HEX", HEX the HMAC-SHA256 of
//   the body keyed with the content of webhookSecretFile (OpenSSL's
//   libcrypto).
// - Secret files are read as the sign-on file is (ReadSecretFile: this
//   user's, no access for group or others). No secret is ever logged, nor
//   kept in an alert's error.
//
// It stands on store, settings and system; hosting (the collection host's
// thread), cli (`pbxhost alerts`) and web (the console's page) use it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/settings/settings.h"
#include "host/store/store.h"
#include "host/system/system.h"

namespace pbxhost::alerts {

// Where the loop says what it did: one line each, no secret in them.
using AlertLog = std::function<void(const std::string& line)>;

// ---- The message formats ----

// `text` as the value of a header: as it is when it is printable ASCII,
// else RFC 2047 encoded words ("=?UTF-8?B?...?="), each at most 75
// characters and never splitting a UTF-8 sequence, folded onto lines of
// their own.
std::string EncodeHeaderText(const std::string& text);
// Quoted-printable (RFC 2045) of UTF-8 text: lines end in CRLF, none
// longer than 76 characters.
std::string QuotedPrintable(const std::string& text);
// RFC 5322's date of a local time: "Fri, 25 Dec 2026 11:23:32 +0100", the
// zone's offset at that time.
std::string MailDate(const LocalTime& when);
// The alert's Message-ID, the same at every attempt:
// "<pbxhost-alert-ID-HASH@DOMAIN>", DOMAIN the sender's.
std::string MessageId(const Alert& alert, const std::string& from);
// The whole message, headers and body, lines ending in CRLF.
std::string MailMessage(const Alert& alert, const std::string& from,
                        const std::vector<std::string>& to, const LocalTime& now);

// A file sent with a mail.
struct Attachment {
  std::string file_name;     // e.g. "sales-2026-03.pdf" (ASCII)
  std::string content_type;  // e.g. "application/pdf"
  std::string bytes;
};
// A mail of its own (a statement): multipart/mixed, the UTF-8 text in
// quoted-printable, then the file in base64 (lines of 76 characters) as
// an attachment; `message_id` as given ("<...@...>"), the same at every
// attempt.
std::string MailWithAttachment(const std::string& from, const std::vector<std::string>& to,
                               const std::string& subject, const std::string& text,
                               const std::string& message_id, const Attachment& file,
                               const LocalTime& now);

// The webhook's body: {"id", "key", "exchange", "kind", "subject", "body",
// "created_at"} of the alert.
std::string WebhookBody(const Alert& alert);
// Lower-case hex of HMAC-SHA256(key, data).
std::string HmacSha256Hex(const std::string& key, const std::string& data);

// ---- Sending ----

struct SendResult {
  bool ok = false;
  std::string error;  // why not, for the outbox and the log; never a secret
};

// One channel: sends one alert, and says whether the channel took it.
class AlertSender {
 public:
  virtual ~AlertSender() = default;
  virtual AlertChannel channel() const = 0;
  virtual SendResult Send(const Alert& alert, const LocalTime& now) = 0;
};

// SMTP through libcurl with [alerts]'s server, sender, TLS and
// credentials: the alerts' e-mail, and any other mail of the host.
class Mailer {
 public:
  // Reads the credentials file (ReadSecretFile); throws SettingsError when
  // it is refused or holds no user name.
  explicit Mailer(const AlertSettings& settings);
  ~Mailer();
  Mailer(const Mailer&) = delete;
  Mailer& operator=(const Mailer&) = delete;

  // `message` (headers and body, CRLF) from `from` to each of `to`; ok
  // once the server took it.
  SendResult Send(const std::vector<std::string>& to, const std::string& message);

 private:
  std::string Scrubbed(std::string text) const;

  const AlertSettings settings_;
  std::string user_;
  std::string password_;
};

// The senders [alerts] configures: e-mail when smtpUrl is set, the
// webhook when webhookUrl is. Reads their secret files (ReadSecretFile);
// throws SettingsError when one is refused or empty.
std::vector<std::unique_ptr<AlertSender>> MakeSenders(const AlertSettings& settings);

// How long after the failed attempt that made `attempts` failures (1 the
// first) the next one waits: 30 s, doubling, at most 3600 s.
long long RetryAfterSeconds(int attempts);

// ---- Delivering ----

struct PassResult {
  int sent = 0;    // deliveries a channel took
  int failed = 0;  // alerts with a failed attempt, now waiting their back-off
};

// One pass over the outbox: every due alert (oldest first, a batch at a
// time) sent on each channel of `senders` that has not taken it, each
// delivery and each failed attempt recorded. Throws StoreError when the
// outbox cannot be read or written.
PassResult DeliverDue(AlertOutbox& outbox, const std::vector<AlertSender*>& senders,
                      Clock& clock, const AlertLog& log);

// Passes every `interval` until `stop` is raised. A store that fails is
// logged and tried again at the next pass: the outbox keeps what is owed.
void RunDeliveryLoop(AlertOutbox& outbox, const std::vector<AlertSender*>& senders, Clock& clock,
                     const StopFlag& stop, const AlertLog& log,
                     std::chrono::milliseconds interval = std::chrono::seconds(5));

// The collection host's delivery thread: its own store connection to
// settings.database (opened again while it cannot be), the senders of
// settings.alerts, and RunDeliveryLoop until it is destroyed.
class DeliveryThread {
 public:
  // Throws SettingsError when a secret file is refused (MakeSenders).
  DeliveryThread(const Settings& settings, AlertLog log, Clock& clock);
  ~DeliveryThread();
  DeliveryThread(const DeliveryThread&) = delete;
  DeliveryThread& operator=(const DeliveryThread&) = delete;

 private:
  void Run();

  const std::string database_;
  const std::string exchange_;
  std::vector<std::unique_ptr<AlertSender>> senders_;
  AlertLog log_;
  Clock& clock_;
  StopFlag stop_;
  std::thread thread_;
};

}  // namespace pbxhost::alerts
