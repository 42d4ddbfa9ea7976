// The alert's formats: header encoding, quoted-printable, the date, the
// message, the webhook's body and its signature; the back-off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "host/alerts/alerts.h"

namespace pbxhost::alerts {
namespace {

// Base64's decoding, for reading an encoded word back.
std::string FromBase64(const std::string& text) {
  // Each character brings 6 bits, and a byte leaves as soon as 8 are there. "QUI=" gives 16, 20
  // and 8: after two characters 1044 >> 4 is 65, 'A', and after the third 66824 >> 2 has the low
  // byte 66, 'B'; the '=' ends the loop with 2 unused bits.
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

// The text of a header value made of encoded words, decoded.
std::string DecodedWords(const std::string& value) {
  std::string out;
  size_t at = 0;
  // Whatever stands outside the words is skipped: a header's name, the line break and the blank of
  // a fold. The mark is 10 characters long, and Base64 has no '?', so the next "?=" is the word's
  // end.
  while ((at = value.find("=?UTF-8?B?", at)) != std::string::npos) {
    const size_t start = at + 10;
    const size_t end = value.find("?=", start);
    out += FromBase64(value.substr(start, end - start));
    at = end + 2;
  }
  return out;
}

// A plain ASCII text must come back unchanged; a tab is enough to have the text encoded. For an
// encoded value the whole is decoded first, then each folded line by itself.
TEST(HeaderText, AsciiStaysAndTheRestIsEncodedInWholeCharacters) {
  const struct {
    const char* text;
    bool encoded;
  } kCases[] = {
      {"Budget Sales: 80 % spent", false},
      {"Prekoračenje budžeta: Prodaja", true},
      {"tab\there", true},
      // Long enough for several words; two-byte and four-byte characters
      // that a cut every 45 bytes would split.
      {"žžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžžž a", true},
      {"x😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string value = EncodeHeaderText(c.text);
    if (!c.encoded) {
      EXPECT_EQ(value, c.text);
      continue;
    }
    EXPECT_EQ(DecodedWords(value), c.text);
    size_t line_start = 0;
    while (line_start < value.size()) {
      size_t line_end = value.find("\r\n", line_start);
      // The last line has no CRLF after it; its end is the value's size, and the step of 2 past
      // that ends the loop.
      if (line_end == std::string::npos) line_end = value.size();
      const std::string line = value.substr(line_start, line_end - line_start);
      EXPECT_LE(line.size(), 76u) << line;  // a word of at most 75, after the fold's blank
      // Every word holds whole characters: it decodes to valid UTF-8 on
      // its own.
      const std::string word = DecodedWords(line);
      EXPECT_FALSE(word.empty());
      // This is the word's last byte. ASCII or a continuation byte (10xxxxxx) may end a word, a
      // lead byte may not: ž is C5 BE, so a word cut between the two would end in C5 and fail
      // here.
      const unsigned char last_lead = static_cast<unsigned char>(word.back());
      EXPECT_TRUE(last_lead < 0x80 || (last_lead & 0xC0) == 0x80) << line;
      line_start = line_end + 2;
    }
  }
}

// The table covers the escapes, bare LF turned into CRLF, CRLF left as it is, and a blank or tab
// that must be escaped because it ends a line or the text.
TEST(QuotedPrintable, EncodesWhatMustBeAndKeepsLinesShort) {
  const struct {
    const char* text;
    const char* encoded;
  } kCases[] = {
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"čž", "=C4=8D=C5=BE"},
      {"one\ntwo", "one\r\ntwo"},
      {"trailing blank \nnext", "trailing blank=20\r\nnext"},
      {"tab at end\t", "tab at end=09"},
      {"crlf\r\nstays", "crlf\r\nstays"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QuotedPrintable(c.text), c.encoded);
  }
  // The 300 letters alone need several soft breaks, and the three two-byte letters put a run of
  // six escapes near another possible break.
  const std::string long_line = QuotedPrintable(std::string(300, 'x') + "ššš" + std::string(100, 'y'));
  size_t start = 0;
  while (start < long_line.size()) {
    size_t end = long_line.find("\r\n", start);
    if (end == std::string::npos) end = long_line.size();
    EXPECT_LE(end - start, 76u);
    // A soft break never splits an escape.
    const std::string line = long_line.substr(start, end - start);
    // A '=' that ends the line is the soft break itself and passes. One further in starts an
    // escape and needs both its digits on this line: at index 73 of a 76-character line, 73 + 3
    // just fits.
    const size_t eq = line.rfind('=');
    if (eq != std::string::npos && eq + 1 < line.size()) {
      EXPECT_LE(eq + 3, line.size());
    }
    start = end + 2;
  }
}

// The zone belongs to the whole process, so the test sets it, has the C library read it with
// tzset, and puts the earlier state back for the tests that follow.
TEST(MailDate, HasTheZonesOffsetAtThatTime) {
  const char* tz = std::getenv("TZ");
  // A copy, because setenv may replace the text that getenv pointed to. The pointer itself is used
  // later just to tell an unset TZ from an empty one.
  const std::string saved = tz != nullptr ? tz : "";
  setenv("TZ", "Europe/Zagreb", 1);
  tzset();
  // The same zone gives +0100 in December and +0200 in July, so an offset taken once, or taken
  // from the current day, would fail one of the two.
  EXPECT_EQ(MailDate({2026, 12, 25, 11, 23, 32}), "Fri, 25 Dec 2026 11:23:32 +0100");
  EXPECT_EQ(MailDate({2026, 7, 1, 8, 0, 5}), "Wed, 01 Jul 2026 08:00:05 +0200");
  if (tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Shared by the message and webhook tests, which expect these very values. The subject is plain
// ASCII, so its header stays readable; the body has a line break and a Č, so it needs both CRLF
// and escapes.
Alert SomeAlert() {
  Alert a;
  a.id = 7;
  a.key = "rule:premium:201:2026-12-25 10:00:00";
  a.exchange = "central";
  a.kind = "rule";
  a.subject = "Poziv na 0900: lokal 201";
  a.body = "Extension 201 called 0900123456 (premium).\nČekamo odluku.";
  a.created_at = "2026-12-25 10:00:03";
  return a;
}

TEST(MailMessage, HasTheHeadersAndTheBodyOfAProperMessage) {
  const Alert a = SomeAlert();
  const std::string m =
      MailMessage(a, "pbxhost@example.com", {"ops@example.com", "boss@example.org"},
                  {2026, 12, 25, 10, 0, 4});
  const size_t end_of_headers = m.find("\r\n\r\n");
  ASSERT_NE(end_of_headers, std::string::npos);
  // The 2 keeps the CRLF of the last header, so that the patterns below, which end in CRLF, can
  // match that one too.
  const std::string headers = m.substr(0, end_of_headers + 2);
  // The CRLF in front ties each pattern to the start of a line; the two recipients are expected on
  // a folded line.
  for (const char* expected :
       {"\r\nMessage-ID: <pbxhost-alert-7-", "\r\nFrom: pbxhost@example.com\r\n",
        "\r\nTo: ops@example.com,\r\n boss@example.org\r\n", "\r\nMIME-Version: 1.0\r\n",
        "\r\nContent-Type: text/plain; charset=UTF-8\r\n",
        "\r\nContent-Transfer-Encoding: quoted-printable\r\n", "\r\nX-Pbxhost-Alert: rule\r\n"}) {
    EXPECT_NE(headers.find(expected), std::string::npos) << expected;
  }
  // Date is the first header and has no CRLF before it. rfind with position 0 looks at the very
  // start and nowhere else.
  EXPECT_EQ(headers.rfind("Date: ", 0), 0u);
  // The Message-ID ends in the sender's domain.
  EXPECT_NE(headers.find("@example.com>\r\n"), std::string::npos);
  // The same alert has the same Message-ID at every attempt; another has
  // its own.
  EXPECT_EQ(MessageId(a, "x@example.com"), MessageId(a, "x@example.com"));
  Alert other = a;
  other.id = 8;
  other.key = "another";
  EXPECT_NE(MessageId(a, "x@example.com"), MessageId(other, "x@example.com"));

  EXPECT_NE(headers.find("\r\nSubject: Poziv na 0900: lokal 201\r\n"), std::string::npos);
  Alert accented = a;
  accented.subject = "Prekoračenje: lokal 201";
  const std::string m2 = MailMessage(accented, "pbxhost@example.com", {"ops@example.com"},
                                     {2026, 12, 25, 10, 0, 4});
  // The position found is that of the CRLF before the header, so the search for the line's end
  // starts 2 further on. The subject is 24 bytes, 32 in Base64, and fits one word on one line.
  const size_t subject = m2.find("\r\nSubject: =?UTF-8?B?");
  ASSERT_NE(subject, std::string::npos);
  EXPECT_EQ(DecodedWords(m2.substr(subject, m2.find("\r\n", subject + 2) - subject)),
            accented.subject);
  // No header line is longer than 78 characters, a long subject's neither.
  accented.subject = std::string(40, 'x') + " " + std::string(60, 'z') + " čćž " + std::string(80, 'y');
  // The subject has 186 characters with the accented letters in the middle, so it has to be folded
  // several times, long ASCII runs included.
  const std::string m3 = MailMessage(accented, "pbxhost@example.com", {"ops@example.com"},
                                     {2026, 12, 25, 10, 0, 4});
  for (size_t at = 0, end = 0; at < m3.find("\r\n\r\n"); at = end + 2) {
    end = m3.find("\r\n", at);
    EXPECT_LE(end - at, 78u) << m3.substr(at, end - at);
  }

  const std::string body = m.substr(end_of_headers + 4);
  // Č is C4 8C in UTF-8.
  EXPECT_NE(body.find("=C4=8Cekamo odluku."), std::string::npos);
  // This text is not in the alert's body: MailMessage adds it from the id, the kind and the time.
  EXPECT_NE(body.find("alert #7 (rule), raised 2026-12-25 10:00:03"), std::string::npos);
  // The whole message is checked, headers and body: every LF follows a CR, and every byte is
  // 7-bit.
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '\n') {
      ASSERT_TRUE(i > 0 && m[i - 1] == '\r') << "a bare LF at " << i;
    }
    ASSERT_LT(static_cast<unsigned char>(m[i]), 0x80) << "an 8-bit byte at " << i;
  }
}

TEST(Webhook, TheBodyIsTheAlertAndTheSignatureItsHmac) {
  const Alert a = SomeAlert();
  // Parsed before comparing, so the order of the members and the way of escaping are left open.
  const nlohmann::json j = nlohmann::json::parse(WebhookBody(a));
  EXPECT_EQ(j["id"], 7);
  EXPECT_EQ(j["key"], a.key);
  EXPECT_EQ(j["exchange"], "central");
  EXPECT_EQ(j["kind"], "rule");
  EXPECT_EQ(j["subject"], a.subject);
  EXPECT_EQ(j["body"], a.body);
  EXPECT_EQ(j["created_at"], a.created_at);
  // RFC 4231's first and second test cases.
  EXPECT_EQ(HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The wait is 30 * 2^(attempts - 1) up to 3600: the 7th gives 1920, the 8th would give 3840 and is
// held at 3600. The case of 1000 checks that the doubling does not overflow on the way.
TEST(RetryAfter, DoublesFromThirtySecondsToAnHour) {
  const struct {
    int attempts;
    long long seconds;
  } kCases[] = {{1, 30}, {2, 60}, {3, 120}, {4, 240}, {7, 1920}, {8, 3600}, {9, 3600}, {1000, 3600}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.attempts);
    EXPECT_EQ(RetryAfterSeconds(c.attempts), c.seconds);
  }
}

}  // namespace
}  // namespace pbxhost::alerts
