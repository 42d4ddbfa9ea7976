// The channels through libcurl: SMTP and an HTTP POST.
#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <string>

#include "host/alerts/alerts.h"
#include "common/text.h"

namespace pbxhost::alerts {
namespace {

// How long a connection and a whole transfer may take: an unreachable
// server fails the attempt, and the loop goes on to the next one.
constexpr long kConnectTimeoutSeconds = 10;
// Includes the time spent connecting, so it bounds the attempt as a whole.
constexpr long kTransferTimeoutSeconds = 60;

// Each Send calls this before it creates an Easy, whose constructor already uses libcurl. Threads
// that arrive together wait until the one initialisation is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A secret's bytes wiped before they go.
void Wipe(std::string* secret) {
  // Volatile keeps the compiler from dropping writes to memory that is not read again. The string
  // is cleared last because its size bounds the loop.
  volatile char* p = secret->data();
  for (size_t i = 0; i < secret->size(); ++i) p[i] = 0;
  secret->clear();
}

// Owns one libcurl handle and the string list given to it, and frees both on every way out of a
// Send. It cannot be copied: two owners would free the same handle, and libcurl holds the address
// of the error buffer. The handle may be null after construction, so callers check it before
// Common().
struct Easy {
  Easy() : handle(curl_easy_init()) { error[0] = '\0'; }
  ~Easy() {
    if (list != nullptr) curl_slist_free_all(list);
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  CURL* handle;
  // Header lines for the webhook, recipients for mail. libcurl does not copy the list, so it must
  // last until the transfer ends.
  curl_slist* list = nullptr;
  char error[CURL_ERROR_SIZE];

  // What went wrong, in one line: curl's words, then its detail.
  std::string Why(CURLcode code) const {
    std::string why = curl_easy_strerror(code);
    // The buffer starts out empty, so text in it means that libcurl added a detail.
    if (error[0] != '\0') why += std::string(": ") + error;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return pbxcommon::Shown(why);
  }

  void Common() {
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    // Timeouts must not rely on signals, which would disturb a program with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTransferTimeoutSeconds);
  }
};

// The message, handed to libcurl as it asks for it.
struct Upload {
  // A reference, so the message must outlive the transfer.
  const std::string& text;
  size_t at = 0;
};

// libcurl calls this until it returns 0, which marks the end of the message. With 20 bytes of text
// and a 16-byte buffer the calls return 16, 4 and 0.
size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, upload->text.size() - upload->at);
  std::memcpy(buffer, upload->text.data() + upload->at, n);
  upload->at += n;
  return n;
}

// Claims every byte as taken; a smaller count would make libcurl abort the transfer. Without a
// callback the answer would go to standard output.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

class MailSender final : public AlertSender {
 public:
  explicit MailSender(const AlertSettings& settings) : settings_(settings), mailer_(settings) {}

  AlertChannel channel() const override { return AlertChannel::kEmail; }

  SendResult Send(const Alert& alert, const LocalTime& now) override {
    // The same list fills the To header and, through the Mailer, the envelope that decides who
    // receives the mail.
    return mailer_.Send(settings_.to, MailMessage(alert, settings_.from, settings_.to, now));
  }

 private:
  const AlertSettings settings_;
  Mailer mailer_;
};

class WebhookSender final : public AlertSender {
 public:
  explicit WebhookSender(const AlertSettings& settings) : url_(settings.webhook_url) {
    secret_ = ReadSecretFile(settings.webhook_secret_file, "alerts webhook secret file", 4096);
    // Line ends left by an editor are not part of the key: "key\n" would give a different HMAC
    // from "key".
    while (!secret_.empty() && (secret_.back() == '\n' || secret_.back() == '\r')) {
      secret_.pop_back();
    }
    if (secret_.empty()) {
      throw SettingsError("alerts webhook secret file " +
                          pbxcommon::Shown(settings.webhook_secret_file) + " is empty");
    }
  }
  ~WebhookSender() override { Wipe(&secret_); }

  AlertChannel channel() const override { return AlertChannel::kWebhook; }

  // The time goes unused, since the body carries the alert's own created_at.
  SendResult Send(const Alert& alert, const LocalTime&) override {
    GlobalInit();
    Easy easy;
    if (easy.handle == nullptr) return {false, "webhook: libcurl could not start"};
    easy.Common();
    const std::string body = WebhookBody(alert);
    // Signs the very string that is posted below. The receiver computes its HMAC over the bytes it
    // gets, so the body must not change after this.
    const std::string signature = "X-Pbxhost-Signature: sha256=" + HmacSha256Hex(secret_, body);
    easy.list = curl_slist_append(easy.list, "Content-Type: application/json; charset=utf-8");
    easy.list = curl_slist_append(easy.list, signature.c_str());
    // A name without a value removes the header. libcurl may otherwise send "Expect: 100-continue"
    // with larger bodies and wait for the receiver's consent.
    easy.list = curl_slist_append(easy.list, "Expect:");
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    // A URL with any other scheme fails the transfer.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "pbxhost");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, easy.list);
    // Makes the request a POST. libcurl keeps only the pointer, so body must live until the
    // transfer is over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) return {false, "webhook: " + easy.Why(code)};
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // libcurl reports success for any complete HTTP answer, so the status decides: 204 counts as
    // delivered, 500 does not. Redirects are not followed, so a 302 fails as well.
    if (status < 200 || status > 299) {
      return {false, "webhook: the receiver answered HTTP " + std::to_string(status)};
    }
    return {true, ""};
  }

 private:
  const std::string url_;
  std::string secret_;
};

}  // namespace

// Takes the user name from the file's first line and the password from its second, and ignores
// later lines. With no file configured both stay empty, and Send does not log in.
Mailer::Mailer(const AlertSettings& settings) : settings_(settings) {
  if (!settings.credentials_file.empty()) {
    std::string content =
        ReadSecretFile(settings.credentials_file, "alerts credentials file", 4096);
    const size_t end = content.find('\n');
    user_ = content.substr(0, end);
    if (end != std::string::npos) {
      const size_t second = content.find('\n', end + 1);
      // For "alerts\npw\n" end is 6 and second is 9, so 9 - 6 - 1 = 2 characters are taken.
      // Without a second line end the password runs to the end of the file.
      password_ = content.substr(end + 1, second == std::string::npos ? std::string::npos
                                                                        : second - end - 1);
    }
    // The buffer still holds both values, and a string's destructor frees memory without clearing
    // it.
    Wipe(&content);
    for (std::string* text : {&user_, &password_}) {
      // A file with CRLF line ends leaves a CR on each value, which would make the login fail.
      if (!text->empty() && text->back() == '\r') text->pop_back();
    }
    if (user_.empty()) {
      throw SettingsError("alerts credentials file " + pbxcommon::Shown(settings.credentials_file) +
                          " must hold the user name on its first line and the password on "
                          "its second");
    }
  }
}

Mailer::~Mailer() {
  Wipe(&user_);
  Wipe(&password_);
}

// Delivers to the addresses in `to`; the headers inside the message do not affect the envelope.
// Blocks until the transfer succeeds, fails or times out.
SendResult Mailer::Send(const std::vector<std::string>& to, const std::string& message) {
  GlobalInit();
  Easy easy;
  if (easy.handle == nullptr) return {false, "e-mail: libcurl could not start"};
  easy.Common();
  Upload upload{message};
  const std::string from = "<" + settings_.from + ">";
  for (const std::string& address : to) {
    // curl_slist_append copies the string, so the temporary may go at once.
    easy.list = curl_slist_append(easy.list, ("<" + address + ">").c_str());
  }
  CURL* h = easy.handle;
  curl_easy_setopt(h, CURLOPT_URL, settings_.smtp_url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, easy.list);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadUpload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  // Makes libcurl send a mail, with ReadUpload supplying its text.
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  // Demands TLS: if the server does not offer it the transfer fails, and neither login nor message
  // goes out unencrypted.
  if (settings_.start_tls) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!user_.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password_.c_str());
  }
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) return {false, "e-mail: " + Scrubbed(easy.Why(code))};
  return {true, ""};
}

// A server's words never carry the password back, but a message must
// not, whatever a server says.
std::string Mailer::Scrubbed(std::string text) const {
  // An empty password would be found at position 0 again and again, and the loop would never end.
  if (!password_.empty()) {
    for (size_t at = text.find(password_); at != std::string::npos; at = text.find(password_)) {
      text.replace(at, password_.size(), "***");
    }
  }
  return text;
}

// Builds a sender for each channel that has a URL, mail first; with neither URL the list is empty.
// The constructors read the secret files, so a bad one throws SettingsError here, before any alert
// is sent.
std::vector<std::unique_ptr<AlertSender>> MakeSenders(const AlertSettings& settings) {
  std::vector<std::unique_ptr<AlertSender>> senders;
  if (!settings.smtp_url.empty()) senders.push_back(std::make_unique<MailSender>(settings));
  if (!settings.webhook_url.empty()) senders.push_back(std::make_unique<WebhookSender>(settings));
  return senders;
}

}  // namespace pbxhost::alerts
