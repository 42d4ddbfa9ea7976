/*
 * Checks how settings get from TOML text, command-line options and the environment into Settings,
 * and which mistakes are refused on the way. Most tests write a small file into a TestDir, load it
 * with LoadSettingsFile and, where ranges or combinations matter, pass the result to Validate; a
 * refusal arrives as a SettingsError whose text is compared. Further tests call the pieces
 * directly: CheckConfigShape on raw text, ParseChannel and SetFromText on option texts, and the
 * setting table behind the help. Sign-on texts have a fixture of their own, because they can also
 * come from environment variables that the whole process shares.
 */
#include "host/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <toml++/toml.h>

#include "host/settings/config_limits.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestDir;
using testing::WriteFile;

// Turns a refusal into its message and a success into the fixed text "(no error)", so one string
// comparison serves both outcomes. Only SettingsError is caught: an exception of another type
// leaves the function and fails the test that called it.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const SettingsError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(SettingsTest, ReadsEveryKeyOfTheFile) {
  TestDir dir;
  WriteFile(dir / "pbxhost.toml", R"(
exchange = "central-2"
mode = "command"
readTimeoutMs = 250
echoMode = true
maxRetries = 5
responseTimeout = 45
database = "/var/lib/pbx/calls.db"
logFile = "/var/log/pbxhost.log"
driver = "/opt/pbx/libpbxdriver.so"
signOnFile = "/etc/pbxhost/sign-on"

[channel]
kind = "serial"
device = "/dev/ttyUSB1"
baud = 2400
dataBits = 7
parity = "even"
stopBits = 2
flowControl = "rtscts"
)");
  Settings s;
  LoadSettingsFile(dir / "pbxhost.toml", &s);
  EXPECT_EQ(s.exchange, "central-2");
  EXPECT_EQ(s.mode, Mode::kCommand);
  EXPECT_EQ(s.read_timeout_ms, 250);
  EXPECT_TRUE(s.echo_mode);
  EXPECT_EQ(s.max_retries, 5);
  EXPECT_EQ(s.response_timeout, 45);
  EXPECT_EQ(s.database, "/var/lib/pbx/calls.db");
  EXPECT_EQ(s.log_file, "/var/log/pbxhost.log");
  EXPECT_EQ(s.driver, "/opt/pbx/libpbxdriver.so");
  EXPECT_EQ(s.sign_on_file, "/etc/pbxhost/sign-on");
  // One string covers six fields: 7e2 is dataBits 7, the first letter of parity "even" and
  // stopBits 2, set between the baud rate and the flow control.
  EXPECT_EQ(DescribeChannel(s.channel), "serial:/dev/ttyUSB1 2400 7e2 flow rtscts");
  EXPECT_NO_THROW(Validate(s));

  // The same path and the same Settings are used again, so this load runs over an object already
  // filled for a serial line. The description must then show the listening address alone, with
  // nothing left of the serial line.
  WriteFile(dir / "pbxhost.toml", "[channel]\nkind = \"tcp-listen\"\nlisten = \"0.0.0.0:9000\"\n");
  LoadSettingsFile(dir / "pbxhost.toml", &s);
  EXPECT_EQ(DescribeChannel(s.channel), "listen:0.0.0.0:9000");
  EXPECT_NO_THROW(Validate(s));
}

TEST(SettingsTest, FileErrorsNameTheSetting) {
  // Each message is a fragment that the full error must contain. An integer setting accepts
  // neither 9600.0, which TOML reads as a float, nor 5000000000, which is beyond a 32-bit int;
  // both get the same message as a quoted text would.
  const struct {
    const char* text;
    const char* message;
  } kCases[] = {
      {"mode = \"collect\"\nreadTimeOut = 5\n", "unknown setting 'readTimeOut'"},
      {"maxRetries = \"three\"\n", "'maxRetries' must be an integer"},
      {"echoMode = 1\n", "'echoMode' must be true or false"},
      {"mode = \"listen\"\n", "mode must be collect or command, not \"listen\""},
      {"[channel]\nkind = \"usb\"\n", "channel kind must be serial, tcp, tcp-listen or pty"},
      {"[channel]\nkind = \"tcp-listen\"\nlisten = \"9000\"\n", "'listen' must be \"ADDRESS:PORT\""},
      {"[channel]\nspeed = 9600\n", "[channel]: unknown setting 'speed'"},
      {"channel = \"tcp:x:1\"\n", "'channel' must be a table"},
      {"mode = \n", "pbxhost.toml:1:"},  // syntax error, with its line
      {"mode = \"col\\nlect\"\n", "not \"col\\nlect\""},  // escaped, still one line
      {"spoolFile = 3\n", "pbxhost.toml: 'spoolFile' must be a string"},
      {"[channel]\nport = \"4001\"\n", "pbxhost.toml [channel]: 'port' must be an integer"},
      {"[channel]\nbaud = 9600.0\n", "[channel]: 'baud' must be an integer"},
      {"[channel]\nbaud = 5000000000\n", "[channel]: 'baud' must be an integer"},
      {"[web]\nreadWithoutLogin = \"yes\"\n", "[web]: 'readWithoutLogin' must be true or false"},
      {"[web]\nport = 1\n", "[web]: unknown setting 'port'"},
      {"[tariff]\npricePerPulse = true\n", "'pricePerPulse' must be a number or a decimal text"},
      {"tariff = 5\n", "'tariff' must be a table ([tariff])"},
      {"untilIdle = true\n", "unknown setting 'untilIdle'"},  // the command line's only
  };
  TestDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    WriteFile(dir / "pbxhost.toml", c.text);
    // A new Settings for each row, so that nothing an earlier row stored before it was refused can
    // influence this one.
    Settings s;
    EXPECT_THAT(ErrorOf([&] { LoadSettingsFile(dir / "pbxhost.toml", &s); }), HasSubstr(c.message));
  }
  // Only a regular file is a config file: a device would be read for ever.
  Settings s;
  for (const std::string& path : {dir.path(), std::string("/dev/zero")}) {
    EXPECT_THAT(ErrorOf([&] { LoadSettingsFile(path, &s); }), HasSubstr("is not a regular file"))
        << path;
  }
  // The expected words are the start of the system's own text for ENOENT, so the cause given by
  // the operating system has to reach the user.
  EXPECT_THAT(ErrorOf([&] { LoadSettingsFile(dir / "absent.toml", &s); }),
              HasSubstr("No such file"));
}

// The text's shape is checked before the parser, which recurses: what
// passes a limit is refused with its line; what stays inside passes,
// however it is written (strings, comments, arrays over lines).
TEST(SettingsTest, AFileOfAbsurdShapeIsRefusedBeforeItIsParsed) {
  // Builds a key of the given number of parts: dotted(3) is "a.a.a". The length is 2 * parts - 1
  // bytes, so dotted(10) has 19 and breaks the limit on parts while staying far below the one of
  // 256 bytes.
  const auto dotted = [](int parts) {
    std::string key = "a";
    for (int i = 1; i < parts; ++i) key += ".a";
    return key;
  };
  // nested(2) gives "x = [[]]" and a newline: empty arrays, so depth is the one thing that grows.
  const auto nested = [](int depth) {
    return "x = " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  std::string many_keys;
  // The <= is deliberate: it writes one key more than the limit. With the 1000 that the expected
  // message names, k0 to k1000 are 1001 keys.
  for (int i = 0; i <= kConfigMaxKeys; ++i) many_keys += "k" + std::to_string(i) + " = 1\n";
  const struct {
    std::string text;
    const char* error;  // "" accepted by the scan
  } kCases[] = {
      {dotted(9) + " = 1\n", ""},
      {dotted(10) + " = 1\n", "pbxhost.toml:1: a key of more than 9 dotted parts"},
      {"mode = \"collect\"\n\n[" + dotted(50000) + "]\n", "pbxhost.toml:3: a key of more than 9"},
      {"x = { " + dotted(10) + " = 1 }\n", "pbxhost.toml:1: a key of more than 9"},
      {"\"a\" . \"b\" . " + dotted(8) + " = 1\n", "a key of more than 9"},
      // Dots in values, strings and comments are not a key's.
      {"x = \"" + dotted(50) + "\"\ny = 1.5 # " + dotted(50) + "\n", ""},
      {"x = '''\n" + dotted(50) + "\n'''\n" + dotted(10) + " = 1\n", "pbxhost.toml:4: a key"},
      {std::string(256, 'k') + " = 1\n", ""},
      {std::string(257, 'k') + " = 1\n", "pbxhost.toml:1: a key longer than 256 bytes"},
      {"\"" + std::string(300, 'k') + "\" = 1\n", "a key longer than 256 bytes"},
      {"x = \"" + std::string(5000, 'v') + "\"\n", ""},
      {nested(kConfigMaxNesting), ""},
      {nested(kConfigMaxNesting + 1), "pbxhost.toml:1: arrays or inline tables nested more than 4"},
      {"x = [\n  [\n    [\n      [\n        [1]]]]]\n", "pbxhost.toml:5: arrays or inline"},
      {"x = {a = {b = {c = {d = 1}}}}\n", ""},
      {"x = {a = {b = {c = {d = {e = 1}}}}}\n", "nested more than 4 deep"},
      {"x = " + std::string(50000, '[') + "{", "nested more than 4 deep"},
      {"x = [1, 2, \"]]]\", {a = [3]}]\n[channel]\nbaud = 9600\n", ""},
      {many_keys, "more than 1000 keys"},
      {"x = \"" + std::string(kConfigMaxBytes, 'v') + "\"\n", "pbxhost.toml: the file is larger than 1 MiB"},
  };
  for (const auto& c : kCases) {
    // Some of these texts are a megabyte long, so a failure shows just their first 80 bytes.
    SCOPED_TRACE(c.text.substr(0, 80));
    // The scan gets the text itself and no file is written; the name is passed for the messages to
    // begin with. An empty expectation has to be swapped for "(no error)", because HasSubstr("")
    // matches any string and would let a refusal pass.
    EXPECT_THAT(ErrorOf([&] { CheckConfigShape(c.text, "pbxhost.toml"); }),
                *c.error != '\0' ? HasSubstr(c.error) : HasSubstr("(no error)"));
  }
}

// [profiles] names the exchange's categories; a name or a category that
// could not go into a request is refused with the profile it is in.
TEST(SettingsTest, ProfilesNameTheExchangesCategories) {
  TestDir dir;
  // The longest name allowed. With an "x" added, it serves below as the shortest one that is too
  // long.
  const std::string name32(32, 'n');
  WriteFile(dir / "pbxhost.toml", "[profiles]\nopen = \"5\"\nlocal = \"3\"\nbarred = \"9\"\n"
                                  "Night_1 = \"A7bc1234\"\n" + name32 + " = \"1\"\n");
  Settings s;
  LoadSettingsFile(dir / "pbxhost.toml", &s);
  // The file lists them as open, local, barred, Night_1 and name32, so the order seen here comes
  // from sorting. It goes by byte value, which puts the capital N before all the small letters.
  // The category A7bc1234 has exactly the 8 characters allowed.
  EXPECT_EQ(s.profiles, (std::vector<Profile>{{"Night_1", "A7bc1234"},
                                              {"barred", "9"},
                                              {"local", "3"},
                                              {name32, "1"},
                                              {"open", "5"}}))
      << "sorted by name";
  EXPECT_NO_THROW(Validate(s));
  // ASSERT rather than EXPECT, because the next line dereferences the result and FindProfile
  // returns null for a name it does not have.
  ASSERT_NE(FindProfile(s, "local"), nullptr);
  EXPECT_EQ(FindProfile(s, "local")->category, "3");
  EXPECT_EQ(FindProfile(s, "Local"), nullptr) << "names are case-sensitive";
  EXPECT_TRUE(Settings{}.profiles.empty()) << "none unless the file has them";

  // Bad values sit at the edges of the rules: 33 characters of name, 9 of category, and the empty
  // text for both. EXECUTED has 8 letters and so passes the rule on length and characters; it is
  // refused for the word alone.
  const struct {
    std::string text;
    const char* message;
  } kCases[] = {
      {"[profiles]\nopen = 5\n", "pbxhost.toml [profiles]: 'open' must be a string"},
      {"profiles = \"open\"\n", "'profiles' must be a table ([profiles])"},
      {"[profiles]\nopen = \"5\"\n[profiles.night]\nx = \"1\"\n", "'night' must be a string"},
      {"[profiles]\n\"a b\" = \"5\"\n", "profile name \"a b\" must be 1 to 32 letters, digits"},
      {"[profiles]\n\"\" = \"5\"\n", "profile name \"\" must be"},
      {"[profiles]\n" + name32 + "x = \"5\"\n", "must be 1 to 32"},
      {"[profiles]\n\"caf\u00e9\" = \"5\"\n", "must be 1 to 32"},
      {"[profiles]\nopen = \"\"\n", "profile open: category \"\" must be 1 to 8 letters or digits"},
      {"[profiles]\nopen = \"1;\"\n", "profile open: category \"1;\" must be 1 to 8"},
      {"[profiles]\nopen = \"123456789\"\n", "must be 1 to 8"},
      {"[profiles]\nopen = \"EXECUTED\"\n", "profile open: category \"EXECUTED\" holds the "
                                             "exchange's verdict word"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    WriteFile(dir / "pbxhost.toml", c.text);
    Settings bad;
    // Loading and validating share one call, so a row states that the file is refused and with
    // which words, not which of the two steps refuses it.
    EXPECT_THAT(ErrorOf([&] {
                  LoadSettingsFile(dir / "pbxhost.toml", &bad);
                  Validate(bad);
                }),
                HasSubstr(c.message));
  }
}

TEST(SettingsTest, APriceIsTakenAsItWasWritten) {
  const struct {
    const char* value;
    const char* price;
  } kCases[] = {{"\"0.050\"", "0.050"}, {"2", "2"}, {"0.125", "0.125"}, {"1.0", "1"}};
  TestDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    WriteFile(dir / "pbxhost.toml", std::string("[tariff]\npricePerPulse = ") + c.value + "\n");
    Settings s;
    LoadSettingsFile(dir / "pbxhost.toml", &s);
    EXPECT_EQ(s.tariff.price_per_pulse, c.price);
  }
}

TEST(SettingsTest, RelativePathsInAFileAreTakenFromItsFolder) {
  TestDir dir;
  std::filesystem::create_directory(dir / "etc");
  WriteFile(dir / "etc/pbxhost.toml", R"(
database = "calls.db"
logFile = "../log/pbxhost.log"
driver = "/opt/pbx/libpbxdriver.so"
signOnFile = "sign-on"
tariffFile = "tariff.toml"
)");
  Settings s;
  LoadSettingsFile(dir / "etc/pbxhost.toml", &s);
  EXPECT_EQ(s.database, dir / "etc/calls.db");
  // The folder is put in front and the ".." stays in the result: the path is joined, not
  // normalised. An absolute path, such as the driver's below, is left as it was.
  EXPECT_EQ(s.log_file, dir / "etc/../log/pbxhost.log");
  EXPECT_EQ(s.driver, "/opt/pbx/libpbxdriver.so");
  EXPECT_EQ(s.sign_on_file, dir / "etc/sign-on");
  EXPECT_EQ(s.tariff_file, dir / "etc/tariff.toml");

  // A setting the file does not name keeps its value; a URI is no path.
  WriteFile(dir / "etc/pg.toml", "database = \"postgresql://pbx@db/pbx\"\n");
  Settings pg;
  LoadSettingsFile(dir / "etc/pg.toml", &pg);
  EXPECT_EQ(pg.database, "postgresql://pbx@db/pbx");
  // The default is relative too, yet it does not get the folder of the file in front, since the
  // file did not name it.
  EXPECT_EQ(pg.log_file, "pbxhost.log");

  // Every path the file may name, and only those.
  WriteFile(dir / "etc/all.toml",
            "spoolFile = \"calls.spool\"\nexchange = \"x.y\"\n"
            "[channel]\nkind = \"pty\"\ndevice = \"tty\"\n[web]\nusersFile = \"accounts\"\n");
  Settings all;
  LoadSettingsFile(dir / "etc/all.toml", &all);
  EXPECT_EQ(all.spool_file, dir / "etc/calls.spool");
  EXPECT_EQ(all.web.users_file, dir / "etc/accounts");
  EXPECT_EQ(all.channel.device, "tty") << "a device is not taken from the file's folder";
  // An exchange name with a dot looks like a file name, but must come through without a folder.
  EXPECT_EQ(all.exchange, "x.y");
}

TEST(SettingsTest, TheExampleConfigNamesOnlyKeysThatExist) {
  // Every key of the installed example, commented or not, must be one the
  // host reads: uncommented, the file loads.
  std::ifstream in(PBXHOST_EXAMPLE_CONFIG);
  // A stream that failed to open would leave the text empty, and an empty file loads without
  // complaint, so the test stops here.
  ASSERT_TRUE(in) << PBXHOST_EXAMPLE_CONFIG;
  std::string text, line;
  int keys = 0;
  while (std::getline(in, line)) {
    // A key, or the header of a policy's table ("#[[budget]]").
    if (line.size() > 1 && line[0] == '#' &&
        (line.find(" = ") != std::string::npos || line.rfind("#[[", 0) == 0) && line[1] != ' ') {
      // Drops just the "#". A commented key has its name directly after that sign, as in "#baud =
      // 9600"; a "#" followed by a space marks prose, which stays a comment even when it contains
      // " = ".
      line.erase(0, 1);
    }
    // Counts the keys that are active after the step above. The test of line[0] is reached only
    // when " = " was found, so the line cannot be empty there.
    if (line.find(" = ") != std::string::npos && line[0] != '#') ++keys;
    text += line + "\n";
  }
  // Guards against an empty success: if the example changed its way of commenting keys out,
  // nothing would be uncommented and the load below would prove little.
  EXPECT_GT(keys, 20);
  TestDir dir;
  WriteFile(dir / "example.toml", text);
  Settings s;
  // Loads without calling Validate, so this shows that the keys exist and their values have the
  // right type, not that the uncommented values fit together.
  EXPECT_EQ(ErrorOf([&] { LoadSettingsFile(dir / "example.toml", &s); }), "(no error)");

  // ... and it names every key the host reads.
  const toml::table example = toml::parse(text);
  for (const Setting& row : SettingTable()) {
    // A row without a key has no counterpart in the file, so the example cannot be asked to name
    // it.
    if (row.key != nullptr) {
      // at_path follows a dotted path through the tables and yields a null node where a step is
      // missing, so keys inside a table are found as well.
      EXPECT_NE(example.at_path(row.key).node(), nullptr) << row.key;
    }
  }
}

TEST(SettingsTest, BooleansAreSpelledAsInTheFile) {
  EXPECT_TRUE(ParseBool("true", "--echo-mode"));
  EXPECT_FALSE(ParseBool("false", "--echo-mode"));
  // The comparison is exact: other common spellings, a capital letter and the empty text are all
  // refused. The second argument of ParseBool is the name that the message puts in front.
  for (const char* other : {"yes", "1", "on", "True", ""}) {
    EXPECT_THAT(ErrorOf([&] { ParseBool(other, "--echo-mode"); }),
                HasSubstr("--echo-mode must be true or false"))
        << other;
  }
}

TEST(SettingsTest, ValidationRejectsValuesOutOfRange) {
  const struct {
    const char* name;
    // Spoils an otherwise valid Settings. A row sets what it needs to reach its check, so that a
    // different error does not come first.
    std::function<void(Settings*)> change;
    const char* message;
  } kCases[] = {
      {"read time-out", [](Settings* s) { s->read_timeout_ms = 0; }, "readTimeoutMs"},
      {"retries", [](Settings* s) { s->max_retries = -1; }, "maxRetries"},
      {"response", [](Settings* s) { s->response_timeout = 0; }, "responseTimeout"},
      {"data bits", [](Settings* s) { s->channel.data_bits = 9; }, "dataBits"},
      {"parity", [](Settings* s) { s->channel.parity = "strange"; }, "parity"},
      {"stop bits", [](Settings* s) { s->channel.stop_bits = 3; }, "stopBits"},
      {"flow", [](Settings* s) { s->channel.flow_control = "xon"; }, "flowControl"},
      {"baud", [](Settings* s) { s->channel.baud = 0; }, "baud"},
      {"tcp port",
       [](Settings* s) {
         // The host is filled in so that the port is all that is wrong: 70000 lies above 65535.
         s->channel.kind = ChannelKind::kTcp;
         s->channel.host = "ts1";
         s->channel.port = 70000;
       },
       "port"},
      {"listen port",
       [](Settings* s) {
         // The address is given and the port left at its default, which does not count as a port.
         // The next row is the reverse, with a port and no address.
         s->channel.kind = ChannelKind::kTcpListen;
         s->channel.listen_host = "0.0.0.0";
       },
       "tcp-listen channel needs a port"},
      {"listen address",
       [](Settings* s) {
         s->channel.kind = ChannelKind::kTcpListen;
         s->channel.listen_port = 9000;
       },
       "needs listen = "},
      {"database", [](Settings* s) { s->database.clear(); }, "database"},
      {"no exchange", [](Settings* s) { s->exchange.clear(); }, "exchange must be"},
      {"exchange with a newline", [](Settings* s) { s->exchange = "a\nb"; }, "exchange must be"},
      {"long exchange", [](Settings* s) { s->exchange = std::string(65, 'x'); }, "exchange"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Settings s;
    // The defaults must pass first; otherwise the error found after the change might have been
    // there before it.
    EXPECT_NO_THROW(Validate(s));
    c.change(&s);
    EXPECT_THAT(ErrorOf([&] { Validate(s); }), HasSubstr(c.message));
  }
}

// Pairs the last value accepted with the first one refused, such as 10 and 9 or 60000 and 60001
// for the time-outs in milliseconds. Each message must name the key as the file spells it and, for
// a numeric range, repeat the offending value.
TEST(SettingsTest, RangesHoldAtTheirEndsAndNameTheSetting) {
  // Through the file: the key, the setting it fills and the check on it.
  const struct {
    const char* text;
    const char* error;  // "" none
  } kCases[] = {
      {"readTimeoutMs = 10\n", ""},
      {"readTimeoutMs = 9\n", "readTimeoutMs must lie between 10 and 60000 (ms), not 9"},
      {"readTimeoutMs = 60001\n", "readTimeoutMs must lie between 10 and 60000 (ms), not 60001"},
      {"quietTimeoutMs = 60000\n", ""},
      {"quietTimeoutMs = 9\n", "quietTimeoutMs must lie between 10 and 60000 (ms), not 9"},
      {"answerTimeoutMs = 600000\n", ""},
      {"answerTimeoutMs = 600001\n",
       "answerTimeoutMs must lie between 10 and 600000 (ms), not 600001"},
      {"maxRetries = 0\n", ""},
      {"maxRetries = 1001\n", "maxRetries must lie between 0 and 1000, not 1001"},
      {"responseTimeout = 86400\n", ""},
      {"responseTimeout = 86401\n", "responseTimeout must lie between 1 and 86400 (s), not 86401"},
      {"[channel]\nbaud = 50\n", ""},
      {"[channel]\nbaud = 4000001\n", "baud must lie between 50 and 4000000, not 4000001"},
      {"[channel]\ndataBits = 5\n", ""},
      {"[channel]\ndataBits = 4\n", "dataBits must be 5, 6, 7 or 8"},
      {"[channel]\nstopBits = 2\n", ""},
      {"[channel]\nstopBits = 0\n", "stopBits must be 1 or 2"},
      {"[channel]\nparity = \"space\"\n", ""},
      {"[channel]\nparity = \"EVEN\"\n", "parity must be none, odd, even, mark or space"},
      {"[channel]\nflowControl = \"dtrdsr\"\n", ""},
      {"[channel]\nflowControl = \"xon\"\n", "flowControl must be none, xonxoff, rtscts or dtrdsr"},
      // A serial line's settings are not a TCP channel's concern.
      {"[channel]\nkind = \"tcp\"\nhost = \"ts1\"\nport = 4001\nbaud = 0\nparity = \"x\"\n", ""},
      {"[channel]\nkind = \"tcp\"\nhost = \"ts1\"\nport = 65536\n",
       "a TCP channel needs a port between 1 and 65535"},
      {"[channel]\nkind = \"tcp\"\nport = 4001\n", "a TCP channel needs a host"},
      {"[channel]\nkind = \"pty\"\ndevice = \"\"\n", "a pty channel needs a device path"},
      {"[channel]\ndevice = \"\"\n", "a serial channel needs a device path"},
      {"[channel]\nkind = \"tcp-listen\"\nlisten = \"[::]:65535\"\n", ""},
      {"logFile = \"\"\n", "logFile must name a file"},
      {"exchange = \"main pbx\"\n", "exchange must be 1 to 64 letters, digits, '.', '-' or '_'"},
  };
  TestDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    WriteFile(dir / "pbxhost.toml", c.text);
    Settings s;
    // Loading stands outside ErrorOf: these texts are well formed, and if one were refused here
    // the exception would end the test instead of being taken for an answer from Validate.
    LoadSettingsFile(dir / "pbxhost.toml", &s);
    // Compares the whole message, not a fragment. Validate is called without an origin, so no file
    // name stands in front of it.
    EXPECT_EQ(ErrorOf([&] { Validate(s); }), *c.error != '\0' ? c.error : "(no error)");
  }
}

// Whatever finds a value of the file wrong, the parser, the reader or
// Validate, names the file; a value an option gave is the option's.
TEST(SettingsTest, EveryErrorAboutTheFilesValuesNamesTheFile) {
  const struct {
    const char* text;
    // These only mark a setting as given by an option; no option is applied. In the row with
    // --read-timeout the bad 5 still comes from the file, and the mark alone must keep the name of
    // the file out of the message.
    std::set<std::string> flags;  // options given over the file
    bool named;
  } kCases[] = {
      {"mode = \n", {}, true},                                    // the parser
      {"readTimeOut = 5\n", {}, true},                            // the reader
      {"[channel]\nbaud = \"x\"\n", {}, true},
      {"readTimeoutMs = 5\n", {}, true},                          // Validate
      {"[channel]\nbaud = 3\n", {}, true},
      {"[channel]\nkind = \"tcp\"\n", {}, true},                 // no host
      {"exchange = \"a b\"\n", {}, true},
      {"database = \"\"\n", {}, true},
      {"[tariff]\npricePerPulse = \"x\"\ncurrency = \"EUR\"\n", {}, true},
      {"[web]\nlisten = \"8080\"\n", {}, true},
      {"readTimeoutMs = 5\n", {"--read-timeout"}, false},        // an option's value
      {"[channel]\nkind = \"tcp\"\n", {"--channel"}, false},
  };
  TestDir dir;
  const std::string path = dir / "pbxhost.toml";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    WriteFile(path, c.text);
    Settings s;
    // The key set starts empty and is handed to LoadSettingsFile, so the load must come before
    // Validate, which needs the origin to tell whose value it is complaining about.
    SettingsOrigin origin{path, {}, c.flags};
    const std::string error = ErrorOf([&] {
      LoadSettingsFile(path, &s, &origin.keys);
      Validate(s, origin);
    });
    // Without this check, a row that expects no file name would also pass when nothing was
    // refused, since "(no error)" does not begin with the path either.
    ASSERT_NE(error, "(no error)");
    // With position 0, rfind can match at the very start only, so this asks whether the message
    // begins with the path; finding it further on does not count.
    EXPECT_EQ(error.rfind(path, 0) == 0, c.named) << error;
  }
}

// Line settings on a channel that has no line pass Validate (a config
// moved from a serial line keeps working) but are warned about, each named
// with the reason.
TEST(SettingsTest, LineSettingsThatMeanNothingOnTheChannelAreWarnedAbout) {
  const struct {
    const char* text;
    const char* warning;  // "" none
  } kCases[] = {
      {"[channel]\nkind = \"serial\"\nbaud = 2400\nparity = \"even\"\n", ""},
      {"[channel]\nkind = \"pty\"\ndevice = \"/dev/pts/3\"\n", ""},
      {"[channel]\nkind = \"pty\"\ndevice = \"/dev/pts/3\"\nbaud = 9600\n", ""},  // the default
      {"[channel]\nkind = \"pty\"\ndevice = \"/dev/pts/3\"\nbaud = 3\n",
       "[channel] baud = 3 means nothing on a pty channel (a pseudo-terminal is set raw and has "
       "no line speed, framing or flow control); ignored"},
      {"[channel]\nkind = \"tcp\"\nhost = \"ts1\"\nport = 4001\nbaud = 0\nparity = \"x\"\n"
       "stopBits = 2\n",
       "[channel] baud = 0, parity = \"x\" and stopBits = 2 mean nothing on a tcp channel (a TCP "
       "connection carries bytes, not a line's speed or framing; set them on the terminal "
       "server's port); ignored"},
      {"[channel]\nkind = \"tcp-listen\"\nlisten = \"0.0.0.0:9000\"\nflowControl = \"rtscts\"\n",
       "[channel] flowControl = \"rtscts\" means nothing on a tcp-listen channel"},
  };
  TestDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    WriteFile(dir / "pbxhost.toml", c.text);
    Settings s;
    LoadSettingsFile(dir / "pbxhost.toml", &s);
    EXPECT_NO_THROW(Validate(s));
    // The function sees the values and not which keys the file named. That is why baud = 9600 on a
    // pty, equal to the default, gives no warning, while baud = 3 does.
    const std::vector<std::string> warnings = SettingWarnings(s);
    if (*c.warning == '\0') {
      // The streamed part is evaluated only when the expectation fails, that is when there is at
      // least one warning, so front() is not called on an empty vector.
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      // All the ignored settings of a channel share one warning: baud, parity and stopBits in the
      // tcp row make one sentence, not three.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_THAT(warnings[0], HasSubstr(c.warning));
    }
  }
}

// Both texts are compared in full, so a change to a range, a default or the wording in the table
// has to be repeated here. The default of --exchange is shown as "the host name" and not as the
// actual name, which keeps the help the same on every machine.
TEST(SettingsTest, TheHelpShowsDefaultsRangesAndNames) {
  const struct {
    const char* flag;
    const char* help;
    const char* shown;
  } kCases[] = {
      {"--read-timeout",
       "collection mode: read time-out of the channel (a longer pause cuts a record line), "
       "10..60000 ms",
       "1000"},
      {"--response-timeout", "seconds a sent request may wait for its verdict, 1..86400 s", "30"},
      {"--max-retries", "failed attempts a request may have, 0..1000", "3"},
      {"--stop-bits", "1 or 2", "1"},
      {"--data-bits", "5..8", "8"},
      {"--baud", "serial line speed, 50..4000000", "9600"},
      {"--parity", "none, odd, even, mark or space", "none"},
      {"--mode", "collect or command", "collect"},
      {"--echo-mode", "true or false: the exchange echoes every byte", "false"},
      {"--channel", "serial:DEVICE, tcp:HOST:PORT, listen:ADDRESS:PORT or pty:DEVICE",
       "serial:/dev/ttyS0"},
      {"--exchange", "name of the exchange this host serves; every row carries it",
       "the host name"},
      {"--database", "SQLite file, or postgresql:// URI, of the billing store and queue",
       "pbxhost.db"},
      {"--until-idle", "command mode: end once no request is queued or in hand", ""},
  };
  const Settings defaults;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flag);
    const Setting* row = nullptr;
    // The pointer is used after the loop, so the rows of SettingTable must outlive it; a table
    // returned by value would leave the pointer dangling.
    for (const Setting& r : SettingTable()) {
      // A row may have no flag, and building a std::string from a null pointer is undefined, so
      // the null test must come first.
      if (r.flag != nullptr && std::string(r.flag) == c.flag) row = &r;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(SettingHelp(*row), c.help);
    EXPECT_EQ(SettingDefault(*row, defaults), c.shown);
  }
}

TEST(SettingsTest, AnOptionsTextIsReadAsTheFileReadsIt) {
  // Finds a row by its flag and returns a reference into the table. A flag that is missing throws
  // std::logic_error, which ErrorOf does not catch, so a mistyped flag fails the test and is not
  // mistaken for a refused value.
  const auto row = [](const char* flag) -> const Setting& {
    for (const Setting& r : SettingTable()) {
      if (r.flag != nullptr && std::string(r.flag) == flag) return r;
    }
    throw std::logic_error(flag);
  };
  Settings s;
  SetFromText(row("--mode"), "command", "--mode", &s);
  EXPECT_EQ(s.mode, Mode::kCommand);
  SetFromText(row("--echo-mode"), "true", "--echo-mode", &s);
  EXPECT_TRUE(s.echo_mode);
  // Set before the channel option is applied, to show that a channel text replaces the kind and
  // the address but not the line settings.
  s.channel.baud = 2400;
  SetFromText(row("--channel"), "tcp:ts1:4001", "--channel", &s);
  EXPECT_EQ(DescribeChannel(s.channel), "tcp:ts1:4001");
  EXPECT_EQ(s.channel.baud, 2400) << "the line settings stay";
  EXPECT_EQ(ErrorOf([&] { SetFromText(row("--mode"), "idle", "--mode", &s); }),
            "--mode must be collect or command, not \"idle\"");
  EXPECT_EQ(ErrorOf([&] { SetFromText(row("--echo-mode"), "on", "--echo-mode", &s); }),
            "--echo-mode must be true or false, not \"on\"");
  // A refused text must leave the earlier value in place: "idle" was turned down above, and the
  // mode is still the one set at the start.
  EXPECT_EQ(s.mode, Mode::kCommand);
}

TEST(SettingsTest, TheExchangeIsTheHostNameByDefault) {
  Settings s;
  EXPECT_EQ(s.exchange, HostName());
  // The comparison above would also hold if both sides were empty, so this makes sure that there
  // is a name at all.
  EXPECT_FALSE(s.exchange.empty());
}

TEST(SettingsTest, ChannelSpecs) {
  // One object takes all the specs in turn, so each parse has to work over what the one before
  // left behind.
  ChannelSettings c;
  ParseChannel("tcp:ts1.example.net:4001", &c);
  EXPECT_EQ(DescribeChannel(c), "tcp:ts1.example.net:4001");
  ParseChannel("pty:/tmp/exchange", &c);
  EXPECT_EQ(DescribeChannel(c), "pty:/tmp/exchange");
  ParseChannel("serial:/dev/ttyS1", &c);
  EXPECT_EQ(c.kind, ChannelKind::kSerial);
  EXPECT_EQ(c.device, "/dev/ttyS1");
  ParseChannel("listen:0.0.0.0:9000", &c);
  EXPECT_EQ(c.kind, ChannelKind::kTcpListen);
  EXPECT_EQ(c.listen_host, "0.0.0.0");
  EXPECT_EQ(c.listen_port, 9000);
  EXPECT_EQ(DescribeChannel(c), "listen:0.0.0.0:9000");
  // The brackets separate the colons of an IPv6 address from the one before the port. They are not
  // stored, so listen_host is "::", and DescribeChannel puts them back to give a text that can be
  // parsed again.
  ParseChannel("listen:[::]:9001", &c);
  EXPECT_EQ(c.listen_host, "::");
  EXPECT_EQ(DescribeChannel(c), "listen:[::]:9001");
  for (const char* bad : {"ttyS0", "tcp:ts1", "tcp:ts1:port", "usb:/dev/x", "tcp::4001",
                          "listen:9000", "listen::9000", "listen:[]:9000", "listen:0.0.0.0:x"}) {
    SCOPED_TRACE(bad);
    // Asks only that the text is refused, whatever the wording. The bad ones lack a port, an
    // address or a known kind, or have a port that is not a number.
    EXPECT_THAT(ErrorOf([&] { ParseChannel(bad, &c); }), Not(HasSubstr("(no error)")));
  }
}

// Clears both sign-on variables around each test. They belong to the process: a value from the
// shell that started the tests could stand in for a missing file text, and one set by a test would
// reach the tests after it.
class SignOnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PBXHOST_SIGNON1");
    unsetenv("PBXHOST_SIGNON2");
  }
  // The state to leave behind is the state to start from, so the same clearing serves at both
  // ends.
  void TearDown() override { SetUp(); }
  TestDir dir;
};

TEST_F(SignOnTest, ReadsAnOwnerOnlyFile) {
  // The first line ends in CRLF and the second in LF; neither ending may become part of a text, or
  // the exchange would be sent a stray carriage return.
  WriteFile(dir / "sign-on", "oper\r\ns3cret\n", 0600);
  SignOnTexts texts;
  LoadSignOnTexts(dir / "sign-on", &texts);
  EXPECT_EQ(texts.first, "oper");
  EXPECT_EQ(texts.second, "s3cret");
}

TEST_F(SignOnTest, RefusesAFileOthersMayRead) {
  // One bit for the group or for others is enough to refuse the file. With 0610 the group may
  // execute but not read, so the rule covers more than the read bits.
  for (unsigned mode : {0640u, 0604u, 0660u, 0610u}) {
    // The trace prints the number in decimal: 0640 appears as 416.
    SCOPED_TRACE(mode);
    WriteFile(dir / "sign-on", "oper\ns3cret\n", mode);
    SignOnTexts texts;
    const std::string error = ErrorOf([&] { LoadSignOnTexts(dir / "sign-on", &texts); });
    EXPECT_THAT(error, HasSubstr("chmod 600"));
    // The message may end up in a log, so it must not quote what the file holds.
    EXPECT_THAT(error, Not(HasSubstr("s3cret")));
    // The content itself is well formed, so an empty text shows that a refused file hands nothing
    // over.
    EXPECT_TRUE(texts.first.empty());
  }
}

TEST_F(SignOnTest, RefusesTextsTheExchangeCannotTake) {
  // The rows break one rule each: the ";", a length of 256 where 255 is the most, and a control
  // byte. That byte stands in the second line after a good first one, so the message must say
  // which text is at fault.
  const struct {
    std::string content;
    const char* message;
  } kCases[] = {
      {"op;er\n", "other than ';'"},
      {std::string(256, 'x') + "\n", "longer than 255"},
      {"ok\nt\x01x\n", "second sign-on text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    WriteFile(dir / "sign-on", c.content, 0600);
    SignOnTexts texts;
    EXPECT_THAT(ErrorOf([&] { LoadSignOnTexts(dir / "sign-on", &texts); }),
                HasSubstr(c.message));
  }
  // A path that was given but does not exist is an error. The environment is the fallback for an
  // empty path, not for a missing file.
  SignOnTexts texts;
  EXPECT_THAT(ErrorOf([&] { LoadSignOnTexts(dir / "absent", &texts); }),
              HasSubstr("No such file"));
}

TEST_F(SignOnTest, ChecksWhatItOpensNotWhatAPathNames) {
  WriteFile(dir / "real", "oper\ns3cret\n", 0600);
  // The target is a regular file with mode 0600 that would be accepted under its own name, so the
  // link is the sole reason for the refusal.
  std::filesystem::create_symlink(dir / "real", dir / "link");
  SignOnTexts texts;
  EXPECT_THAT(ErrorOf([&] { LoadSignOnTexts(dir / "link", &texts); }),
              HasSubstr("is a symbolic link"));
  EXPECT_THAT(ErrorOf([&] { LoadSignOnTexts(dir.path(), &texts); }),
              HasSubstr("is not a regular file"));
  EXPECT_TRUE(texts.first.empty());
}

TEST_F(SignOnTest, RefusesAFileOfAnotherUser) {
  // Giving a file away takes root (CI runs as root); as anyone else the
  // case cannot be made.
  if (geteuid() != 0) GTEST_SKIP() << "chown needs root";
  WriteFile(dir / "sign-on", "oper\ns3cret\n", 0600);
  // The mode stays 0600, and root can open the file whoever owns it, so only the check of the
  // owner can refuse it. chown takes plain numbers, and no account with this one has to exist.
  ASSERT_EQ(chown((dir / "sign-on").c_str(), 65534, 65534), 0);
  SignOnTexts texts;
  const std::string error = ErrorOf([&] { LoadSignOnTexts(dir / "sign-on", &texts); });
  EXPECT_THAT(error, HasSubstr("is owned by user 65534"));
  EXPECT_THAT(error, Not(HasSubstr("s3cret")));
}

TEST_F(SignOnTest, FallsBackToTheEnvironment) {
  SignOnTexts none;
  // No path and no variables is not an error: the call returns and both texts are empty.
  LoadSignOnTexts("", &none);
  EXPECT_EQ(none.first, "");
  EXPECT_EQ(none.second, "");
  // The last argument makes setenv replace a value that is already there. The fixture removes both
  // variables again afterwards.
  setenv("PBXHOST_SIGNON1", "oper", 1);
  setenv("PBXHOST_SIGNON2", "s3cret", 1);
  SignOnTexts texts;
  LoadSignOnTexts("", &texts);
  EXPECT_EQ(texts.first, "oper");
  EXPECT_EQ(texts.second, "s3cret");
}

}  // namespace
}  // namespace pbxhost

namespace pbxhost {
namespace {

// [alerts] from a file: a mail server with a sender and recipients, a
// webhook with its key file; what cannot work is refused at start.
TEST(AlertSettingsTest, AlertsAreReadAndCheckedAtStart) {
  // Each text is the body of an [alerts] table, whose header is added below. The accepted rows
  // show that mail alone and a webhook alone are each enough; the others leave out one part or
  // give it in the wrong form, and the message must name the setting concerned.
  const struct {
    const char* toml;
    const char* error;  // "" none
  } kCases[] = {
      {"smtpUrl = \"smtps://mail.example.com\"\nfrom = \"a@example.com\"\n"
       "to = [\"b@example.com\", \"c@example.org\"]",
       ""},
      {"webhookUrl = \"https://hooks.example.com/x\"\nwebhookSecretFile = \"key\"", ""},
      {"smtpUrl = \"http://mail.example.com\"\nfrom = \"a@example.com\"\nto = [\"b@example.com\"]",
       "alerts smtpUrl must be smtp://"},
      {"smtpUrl = \"smtp://mail\"\nto = [\"b@example.com\"]", "alerts from must be a mail address"},
      {"smtpUrl = \"smtp://mail\"\nfrom = \"a@example.com\"", "alerts to must name at least one"},
      {"smtpUrl = \"smtp://mail\"\nfrom = \"a@example.com\"\nto = [\"Boss <b@example.com>\"]",
       "alerts to must hold mail addresses"},
      {"to = [\"b@example.com\"]", "need alerts smtpUrl"},
      {"smtpUrl = \"smtp://mail\"\nfrom = \"a@example.com\"\nto = \"b@example.com\"",
       "'to' must be a list of strings"},
      {"webhookUrl = \"https://hooks.example.com/x\"", "alerts webhookSecretFile must name"},
      {"webhookUrl = \"ftp://hooks.example.com/x\"\nwebhookSecretFile = \"key\"",
       "alerts webhookUrl must be http"},
      {"webhookSecretFile = \"key\"", "needs alerts webhookUrl"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.toml);
    testing::TestDir dir;
    testing::WriteFile(dir / "pbxhost.toml", std::string("[alerts]\n") + c.toml + "\n");
    Settings s;
    const std::string error = ErrorOf([&] {
      LoadSettingsFile(dir / "pbxhost.toml", &s);
      Validate(s);
    });
    if (*c.error == '\0') {
      // The key file named by the webhook row is never created in this folder, yet the row is
      // accepted: loading and validating check that a file is named, not that it can be read.
      EXPECT_EQ(error, "(no error)");
      EXPECT_TRUE(s.alerts.configured());
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  testing::TestDir dir;
  testing::WriteFile(dir / "pbxhost.toml",
                     "[alerts]\nwebhookUrl = \"http://127.0.0.1/\"\nwebhookSecretFile = \"k\"\n");
  Settings s;
  LoadSettingsFile(dir / "pbxhost.toml", &s);
  EXPECT_EQ(s.alerts.webhook_secret_file, dir / "k");  // taken from the file's folder
  // A Settings without an [alerts] table has no alerts configured, so they are off unless asked
  // for.
  EXPECT_FALSE(Settings().alerts.configured());
}

}  // namespace
}  // namespace pbxhost
