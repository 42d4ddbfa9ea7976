// The alert as a mail message and as a webhook's body.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

#include "host/alerts/alerts.h"

namespace pbxhost::alerts {
namespace {

// Builds the text of outgoing alerts: complete mail messages with CRLF header lines, and a
// webhook's JSON body with the HMAC that signs it. The mail builders collect header lines first,
// then a blank line, then the encoded body; the helpers above them keep lines within mail's length
// limits and turn other than plain ASCII text into ASCII. Nothing is sent or stored here, and no
// clock is read: the time comes in as an argument, and only its UTC offset depends on the
// process's time zone.
constexpr char kHex[] = "0123456789ABCDEF";

// Writes the high half of each byte first, so 0x0A becomes "0a". Taking a pointer and a size lets
// a caller encode just the start of a digest.
std::string LowerHex(const unsigned char* bytes, size_t size) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 0x0F];
  }
  return out;
}

// Each three bytes become four characters. The result has no line breaks; a caller that needs them
// adds them.
std::string Base64(const std::string& bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One or two bytes are left over, and '=' fills the group up to four characters: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool PrintableAscii(const std::string& text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
    // 0x7E). CR and LF fail too, so text that passes cannot start a new header line.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The length of the UTF-8 sequence that starts with `lead` (1 for a byte
// that starts none, so that bad text is still cut somewhere).
size_t SequenceLength(unsigned char lead) {
  // Continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up count as 1. A lead of 0xC5 gives 2.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// One header line, folded after its encoded words.
std::string Header(const std::string& name, const std::string& value) {
  // The value goes in as it stands; any folds must already be in it, as EncodeHeaderText and
  // JoinedAddresses put them.
  return name + ": " + value + "\r\n";
}

std::string JoinedAddresses(const std::vector<std::string>& to) {
  std::string out;
  for (const std::string& address : to) {
    if (!out.empty()) out += ",\r\n ";
    // A line that starts with a space continues the header, so each address after the first gets
    // its own folded line.
    out += address;
  }
  return out;
}

}  // namespace

// Printable ASCII is returned unchanged. Other text becomes encoded words on folded lines; a
// reader drops the white space between neighbouring words, so the folds add nothing to the decoded
// text.
std::string EncodeHeaderText(const std::string& text) {
  if (PrintableAscii(text)) return text;
  // "=?UTF-8?B?" + base64 + "?=": 39 bytes make a word of 64 characters,
  // so that even the first, after "Subject: ", keeps its line within 76.
  constexpr size_t kBytesPerWord = 39;
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      const size_t n = SequenceLength(static_cast<unsigned char>(text[end]));
      // Each word must decode on its own, so a character is never split between two. With 38 bytes
      // taken and a two-byte character next, 40 exceeds 39 and the word ends at 38.
      if (end + n - i > kBytesPerWord) break;
      end += n;
    }
    if (end == i) end = i + 1;
    // A sequence cut off at the end of the text claims more bytes than remain: a lead 0xC5 as the
    // last of 5 bytes puts end at 6, and it is brought back to 5.
    if (end > text.size()) end = text.size();
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string QuotedPrintable(const std::string& text) {
  std::string out;
  size_t column = 0;
  auto put = [&](const std::string& piece) {
    // A piece is placed whole, so an escape such as "=C5" never straddles a soft break: at column
    // 74 its three characters would reach 77, so the break comes first.
    if (column + piece.size() > 75) {  // room for the soft break's '='
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The LF that follows writes the whole CRLF, so both line-end styles come out alike. A lone CR
    // is escaped as "=0D".
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n') {
      out += "\r\n";
      column = 0;
      continue;
    }
    // Mail transport may strip white space at a line's end, so it is escaped there: "a \n" becomes
    // "a=20" and a line break.
    const bool line_end = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    const bool plain =
        (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end);
    if (plain) {
      put(std::string(1, static_cast<char>(c)));
    } else {
      put(std::string{'=', kHex[c >> 4], kHex[c & 0x0F]});
    }
  }
  return out;
}

std::string MailDate(const LocalTime& when) {
  std::tm tm{};
  tm.tm_year = when.year - 1900;
  tm.tm_mon = when.month - 1;
  tm.tm_mday = when.day;
  tm.tm_hour = when.hour;
  tm.tm_min = when.minute;
  tm.tm_sec = when.second;
  // Lets mktime decide whether summer time applies at that local time.
  tm.tm_isdst = -1;
  // The zone's rules for that local time: a conversion, not a reading of
  // the clock.
  const std::time_t t = std::mktime(&tm);
  std::tm local{};
  // The way back from time_t supplies the weekday and the UTC offset, neither of which LocalTime's
  // fields set above provide.
  localtime_r(&t, &local);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long offset = local.tm_gmtoff / 60;
  // The sign is printed separately, so the division must work on a positive number: -12600 seconds
  // are -210 minutes, printed as "-0330".
  const long magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[local.tm_wday], local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900,
                local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                magnitude / 60, magnitude % 60);
  return text;
}

// Depends only on the alert's id and key and the sender's domain, so a repeated attempt carries
// the same Message-ID. Hashing keeps the key's own characters out of the header; 8 digest bytes
// give 16 hex digits.
std::string MessageId(const Alert& alert, const std::string& from) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(alert.key.data()), alert.key.size(), digest);
  const size_t at = from.rfind('@');
  const std::string domain = at == std::string::npos ? "localhost" : from.substr(at + 1);
  return "<pbxhost-alert-" + std::to_string(alert.id) + "-" + LowerHex(digest, 8) + "@" + domain +
         ">";
}

std::string MailMessage(const Alert& alert, const std::string& from,
                        const std::vector<std::string>& to, const LocalTime& now) {
  std::string body = alert.body;
  if (!body.empty() && body.back() != '\n') body += '\n';
  // "-- " alone on a line is the usual mark of a signature. Its trailing space survives because
  // QuotedPrintable escapes it.
  body += "\n-- \npbxhost, exchange " + alert.exchange + ": alert #" + std::to_string(alert.id) +
          " (" + alert.kind + "), raised " + alert.created_at + "\n";
  std::string m;
  m += Header("Date", MailDate(now));
  m += Header("Message-ID", MessageId(alert, from));
  m += Header("From", from);
  m += Header("To", JoinedAddresses(to));
  m += Header("Subject", EncodeHeaderText(alert.subject));
  m += Header("MIME-Version", "1.0");
  m += Header("Content-Type", "text/plain; charset=UTF-8");
  m += Header("Content-Transfer-Encoding", "quoted-printable");
  // This value is written without encoding, so a kind with line breaks or non-ASCII characters is
  // left out.
  if (PrintableAscii(alert.kind)) m += Header("X-Pbxhost-Alert", alert.kind);
  m += "\r\n";
  m += QuotedPrintable(body);
  return m;
}

std::string MailWithAttachment(const std::string& from, const std::vector<std::string>& to,
                               const std::string& subject, const std::string& text,
                               const std::string& message_id, const Attachment& file,
                               const LocalTime& now) {
  // A boundary no base64 or quoted-printable line can hold ('_' and '.'
  // together never appear in either).
  const std::string boundary = "=_pbxhost." + LowerHex(reinterpret_cast<const unsigned char*>(
                                                           message_id.data()),
                                                       std::min<size_t>(message_id.size(), 12));
  std::string m;
  m += Header("Date", MailDate(now));
  m += Header("Message-ID", message_id);
  m += Header("From", from);
  m += Header("To", JoinedAddresses(to));
  m += Header("Subject", EncodeHeaderText(subject));
  m += Header("MIME-Version", "1.0");
  // The boundary contains '=', which a parameter may hold only inside quotes.
  m += Header("Content-Type", "multipart/mixed; boundary=\"" + boundary + "\"");
  m += "\r\n";
  m += "--" + boundary + "\r\n";
  m += Header("Content-Type", "text/plain; charset=UTF-8");
  m += Header("Content-Transfer-Encoding", "quoted-printable");
  m += "\r\n";
  // The text must end its line, because a boundary counts only at the start of one.
  m += QuotedPrintable(text.empty() || text.back() == '\n' ? text : text + "\n");
  m += "--" + boundary + "\r\n";
  m += Header("Content-Type", file.content_type + "; name=\"" + file.file_name + "\"");
  m += Header("Content-Transfer-Encoding", "base64");
  m += Header("Content-Disposition", "attachment; filename=\"" + file.file_name + "\"");
  m += "\r\n";
  const std::string encoded = Base64(file.bytes);
  // Base64 lines in mail hold at most 76 characters: 100 are written as 76 and 24. An empty file
  // writes none.
  for (size_t at = 0; at < encoded.size(); at += 76) m += encoded.substr(at, 76) + "\r\n";
  m += "--" + boundary + "--\r\n";
  return m;
}

std::string WebhookBody(const Alert& alert) {
  const nlohmann::json j = {{"id", alert.id},           {"key", alert.key},
                            {"exchange", alert.exchange}, {"kind", alert.kind},
                            {"subject", alert.subject}, {"body", alert.body},
                            {"created_at", alert.created_at}};
  // Writes one line and leaves UTF-8 unescaped. Invalid UTF-8 is replaced by U+FFFD, where the
  // default handler would throw and the alert could not be posted.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string HmacSha256Hex(const std::string& key, const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
  // HMAC reports how much of the buffer it filled: 32 bytes for SHA-256, hence 64 hex digits.
  return LowerHex(digest, size);
}

}  // namespace pbxhost::alerts
