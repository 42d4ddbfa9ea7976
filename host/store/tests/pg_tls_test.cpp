// The PostgreSQL store over TLS: a server of the test's own with a
// certificate of a CA the test makes (openssl), reached with
// sslmode=verify-full and a client certificate; the host's checks of the
// URI (the client key like the sign-on file, the warning for a server off
// this machine without TLS).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host/store/pg_store.h"
#include "host/store/pg_uri.h"
#include "host/store/postgresql_migrations.h"
#include "testkit/pg_cluster.h"
#include "testkit/test_dir.h"

namespace pbxhost {
namespace {

using ::testing::HasSubstr;
using testing::PgCluster;
using testing::PgClusterOptions;
using testing::TestDir;
using testing::WriteFile;

// The arguments go to a shell as they stand, so a space or shell character inside a name or path
// would split or change the command. The output is thrown away, which leaves the command itself as
// the only clue in the exception.
void Openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A CA (NAME.crt, NAME.key) in `dir`.
void MakeCa(const std::string& dir, const std::string& name) {
  // `-nodes` leaves the key without a passphrase, as nothing here could answer a prompt for one.
  Openssl("req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout " + dir +
          "/" + name + ".key -out " + dir + "/" + name + ".crt");
}

// A certificate of `ca` for `cn` (NAME.crt, NAME.key, mode 600), with
// `san` as its subject's other names when not empty.
void MakeCertificate(const std::string& dir, const std::string& ca, const std::string& name,
                     const std::string& cn, const std::string& san) {
  const std::string base = dir + "/" + name;
  Openssl("req -newkey rsa:2048 -nodes -subj /CN=" + cn + " -keyout " + base + ".key -out " +
          base + ".csr");
  std::string extensions;
  // Signing does not take the other names from the request, so they are handed to the `x509` step
  // below in a file of their own.
  if (!san.empty()) {
    WriteFile(base + ".ext", "subjectAltName=" + san + "\n", 0600);
    extensions = " -extfile " + base + ".ext";
  }
  // `-CAcreateserial` makes the CA's serial file when there is none yet: "trusted" signs twice,
  // first for the server, then for the client.
  Openssl("x509 -req -in " + base + ".csr -days 2 -CA " + dir + "/" + ca + ".crt -CAkey " + dir +
          "/" + ca + ".key -CAcreateserial -out " + base + ".crt" + extensions);
  // Set whatever the umask was: a key that the group or others can read is refused by the host's
  // own check, which the tests below rely on.
  chmod((base + ".key").c_str(), 0600);
}

// The cluster takes TLS connections over TCP only, each with a client
// certificate of the CA "trusted"; its own certificate is that CA's, for
// localhost.
class PgTlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The certificates must be there before the server starts with
  // `ssl=on`, and the schema before a test opens the store, since the tests open it without
  // `create`.
  static void SetUpTestSuite() {
    PgClusterOptions o;
    o.tcp = true;
    // A TCP connection without TLS matches neither line and is refused. `clientcert=verify-full`
    // also wants the certificate's CN to be the name of the database user; the socket line asks
    // for no certificate, so the set-up can migrate over it.
    o.hba =
        "local all all scram-sha-256\n"
        "hostssl all all 127.0.0.1/32 scram-sha-256 clientcert=verify-full\n";
    o.before_start = [](const PgCluster& cluster) {
      const std::string d = cluster.dir();
      MakeCa(d, "trusted");
      MakeCa(d, "other");
      // verify-full compares the host in the URI, "localhost" in `Uri`, with these names.
      MakeCertificate(d, "trusted", "server", "localhost", "DNS:localhost,IP:127.0.0.1");
      MakeCertificate(d, "trusted", "client", PgCluster::kUser, "");
      // The same CN as the right client's, so that the issuing CA is the only ground for refusing
      // it.
      MakeCertificate(d, "other", "stranger", PgCluster::kUser, "");
      // Only what the server itself reads; the client keys stay with the user who runs the test.
      for (const char* file : {"server.crt", "server.key", "trusted.crt"}) {
        cluster.GiveToServer(d + "/" + file);
      }
    };
    // Files of the cluster's folder, from its data folder inside it.
    o.settings = {"ssl=on", "ssl_cert_file=../server.crt", "ssl_key_file=../server.key",
                  "ssl_ca_file=../trusted.crt"};
    cluster_ = new PgCluster(o);
    const std::string local = cluster_->NewDatabase();
    OpenOptions create;
    create.create = true;
    create.exchange = "central";
    OpenPgStore(local, create);  // migrated over the socket
    database_ = local;
    database_ = database_.substr(std::string("postgresql:///").size());
    database_ = database_.substr(0, database_.find('?'));
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  // The cluster's TLS URI with `tail` after it.
  static std::string Uri(const std::string& tail) {
    // The tails begin with '&', so they count on the cluster's URI having a query already.
    return cluster_->TcpUri(database_, 0, "localhost") + tail;
  }
  static std::string File(const std::string& name) { return cluster_->dir() + "/" + name; }

  static PgCluster* cluster_;
  static std::string database_;
};

PgCluster* PgTlsTest::cluster_ = nullptr;
std::string PgTlsTest::database_;

// No `missing.crt` is ever made: libpq then goes on without a client certificate, and it is the
// server that refuses.
TEST_F(PgTlsTest, VerifyFullIsAcceptedWithTheRightCaAndClientCertificateOnly) {
  const struct {
    const char* name;
    std::string tail;
    const char* error;  // nullptr: opens
  } kCases[] = {
      {"the server's CA, a client certificate of it",
       "&sslmode=verify-full&sslrootcert=" + File("trusted.crt") + "&sslcert=" +
           File("client.crt") + "&sslkey=" + File("client.key"),
       nullptr},
      {"another CA for the server",
       "&sslmode=verify-full&sslrootcert=" + File("other.crt") + "&sslcert=" +
           File("client.crt") + "&sslkey=" + File("client.key"),
       "certificate verify failed"},
      {"a client certificate of another CA",
       "&sslmode=verify-full&sslrootcert=" + File("trusted.crt") + "&sslcert=" +
           File("stranger.crt") + "&sslkey=" + File("stranger.key"),
       "cannot connect"},
      {"no client certificate",
       "&sslmode=verify-full&sslrootcert=" + File("trusted.crt") + "&sslcert=" +
           File("missing.crt"),
       "cannot connect"},
      {"no TLS", "&sslmode=disable", "cannot connect"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      auto store = OpenPgStore(Uri(c.tail), OpenOptions());
      // Reached only when the open did not throw, so a case that names an error fails here.
      EXPECT_EQ(c.error, nullptr) << "opened";
      EXPECT_EQ(store->SchemaVersion(), kPgSchemaVersion);
    } catch (const StoreError& e) {
      // ASSERT, not EXPECT: it leaves the test before a null `error` could reach `HasSubstr`.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

// The client key is checked before libpq reads it, as the sign-on file is.
TEST_F(PgTlsTest, AClientKeyOthersMayReadIsRefusedWithItsReason) {
  TestDir dir;
  const std::string key = dir / "client.key";
  // A copy, because the cases change its mode and the other test needs the suite's key at 600.
  std::filesystem::copy_file(File("client.key"), key);
  const std::string link = dir / "link.key";
  symlink(key.c_str(), link.c_str());
  const struct {
    const char* name;
    mode_t mode;
    std::string path;
    const char* error;  // nullptr: accepted
  } kCases[] = {
      {"mode 600", 0600, key, nullptr},
      {"readable by the group", 0640, key, "has mode 0640: group and others must have no access"},
      {"readable by all", 0644, key, "chmod 600"},
      {"a symbolic link", 0600, link, "is a symbolic link"},
      {"missing", 0600, dir / "none.key", "No such file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The mode is set on the real key whichever path the case gives. The link thus points to a key
    // of mode 600, and being a link is all that is wrong with it.
    chmod(key.c_str(), c.mode);
    const std::string uri = Uri("&sslmode=verify-full&sslrootcert=" + File("trusted.crt") +
                                "&sslcert=" + File("client.crt") + "&sslkey=" + c.path);
    try {
      // Parsing alone must throw, before a store is opened.
      ParsePgUri(uri);
      EXPECT_EQ(c.error, nullptr) << "accepted";
    } catch (const StoreError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_THAT(e.what(), HasSubstr("client key file (sslkey)"));
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

// What counts is whether TLS is demanded: `prefer` and `allow` can both end up in plain text. One
// distant host in a list is enough, and `hostaddr` outweighs a local `host`, as it is the address
// libpq connects to.
TEST(PgUriWarningTest, AServerOffThisMachineWithoutTlsIsWarnedOf) {
  const struct {
    const char* uri;
    bool warned;
  } kCases[] = {
      {"postgresql://db.example.net/pbx", true},
      {"postgresql://db.example.net/pbx?sslmode=prefer", true},
      {"postgresql://db.example.net/pbx?sslmode=allow", true},
      {"postgresql://db.example.net/pbx?sslmode=disable", true},
      {"postgresql://localhost,db.example.net/pbx", true},
      {"postgresql://localhost/pbx?hostaddr=192.0.2.7", true},
      {"postgresql://db.example.net/pbx?sslmode=require", false},
      {"postgresql://db.example.net/pbx?sslmode=verify-full", false},
      {"postgresql://localhost/pbx", false},
      {"postgresql://127.0.0.1:5433/pbx", false},
      {"postgresql://[::1]/pbx", false},
      {"postgresql:///pbx", false},
      {"postgresql:///pbx?host=/run/postgresql", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    const std::string warning = StoreWarning(c.uri);
    if (c.warned) {
      EXPECT_THAT(warning, HasSubstr("without TLS"));
      EXPECT_THAT(warning, HasSubstr(c.uri));
    } else {
      EXPECT_EQ(warning, "");
    }
  }
}

// libpq refuses a connection parameter it does not know, so the host's own must be taken out of
// `conninfo`. The first case shows the defaults: 30000 ms, 8000 ms and not pooled.
TEST(PgUriWarningTest, TheHostsOwnParametersStayOutOfLibpqs) {
  const struct {
    const char* uri;
    const char* error;  // nullptr: accepted
    // The two times are compared only for accepted cases; the zeros beside an error are fillers,
    // while `reply_timeout=0` is a real value that must come through as 0.
    long long statement_ms;
    long long reply_ms;
    bool pooled;
  } kCases[] = {
      {"postgresql://db/pbx", nullptr, 30000, 8000, false},
      {"postgresql://db/pbx?statement_timeout=600000&sslmode=require", nullptr, 600000, 8000,
       false},
      {"postgresql://db/pbx?reply_timeout=0&pooler=transaction", nullptr, 30000, 0, true},
      {"postgresql://db/pbx?pooler=none", nullptr, 30000, 8000, false},
      {"postgresql://db/pbx?statement_timeout=10s", "statement_timeout is milliseconds", 0, 0,
       false},
      {"postgresql://db/pbx?reply_timeout=-1", "reply_timeout is milliseconds", 0, 0, false},
      {"postgresql://db/pbx?pooler=session", "pooler is transaction or none", 0, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uri);
    try {
      const PgTarget t = ParsePgUri(c.uri);
      ASSERT_EQ(c.error, nullptr) << "accepted";
      EXPECT_EQ(t.statement_timeout.count(), c.statement_ms);
      EXPECT_EQ(t.reply_timeout.count(), c.reply_ms);
      EXPECT_EQ(t.pooled, c.pooled);
      EXPECT_THAT(t.conninfo, ::testing::Not(HasSubstr("pooler")));
      EXPECT_THAT(t.conninfo, ::testing::Not(HasSubstr("statement_timeout")));
      // Expected in every accepted case, the one with `reply_timeout=0` included, so it does not
      // follow that parameter.
      EXPECT_THAT(t.conninfo, HasSubstr("tcp_user_timeout='9000'"));
    } catch (const StoreError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace pbxhost
