// Accounts file and sessions: salted hashes, the owner-only file rule,
// atomic rewrites, session ends on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/fake_clock.h"
#include "testkit/test_dir.h"
#include "host/web/sessions.h"
#include "host/web/users.h"

namespace pbxhost::web {
namespace {

using ::testing::HasSubstr;
using pbxhost::testing::ReadFile;
using pbxhost::testing::TestDir;
using pbxhost::testing::WriteFile;

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const UserError& e) {
    return e.what();
  }
  return "";
}

TEST(UsersTest, AddVerifyReplaceRemove) {
  TestDir dir;
  const std::string file = dir / "users";
  EXPECT_TRUE(LoadAccounts(file).empty());  // no file yet: no account
  EXPECT_FALSE(AddAccount(file, "anna", "correct horse"));
  EXPECT_FALSE(AddAccount(file, "ben", "battery staple"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::vector<Account> accounts = LoadAccounts(file);
  ASSERT_EQ(accounts.size(), 2u);
  const Account* anna = FindAccount(accounts, "anna");
  ASSERT_NE(anna, nullptr);
  EXPECT_THAT(anna->hash, HasSubstr("$argon2id$"));
  EXPECT_THAT(ReadFile(file), ::testing::Not(HasSubstr("correct horse")));
  EXPECT_TRUE(VerifyPassword(anna->hash, "correct horse"));
  EXPECT_FALSE(VerifyPassword(anna->hash, "correct hors"));
  EXPECT_FALSE(VerifyPassword("not a hash", "correct horse"));
  // The same password twice gives two hashes: each has its own salt.
  EXPECT_NE(HashPassword("correct horse"), HashPassword("correct horse"));

  EXPECT_TRUE(AddAccount(file, "anna", "new password"));
  accounts = LoadAccounts(file);
  EXPECT_EQ(accounts.size(), 2u);
  EXPECT_TRUE(VerifyPassword(FindAccount(accounts, "anna")->hash, "new password"));

  EXPECT_TRUE(RemoveAccount(file, "anna"));
  EXPECT_FALSE(RemoveAccount(file, "anna"));
  accounts = LoadAccounts(file);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].name, "ben");
  EXPECT_NE(access((file + ".new").c_str(), F_OK), 0);  // no temporary left behind
}

TEST(UsersTest, TheFileMustBeTheOwnersAlone) {
  TestDir dir;
  const std::string file = dir / "users";
  AddAccount(file, "anna", "correct horse");
  const std::string line = ReadFile(file);

  chmod(file.c_str(), 0640);
  EXPECT_THAT(ErrorOf([&] { LoadAccounts(file); }), HasSubstr("has mode 0640"));
  chmod(file.c_str(), 0604);
  EXPECT_THAT(ErrorOf([&] { LoadAccounts(file); }), HasSubstr("chmod 600"));
  EXPECT_THAT(ErrorOf([&] { AddAccount(file, "ben", "battery staple"); }), HasSubstr("has mode"));
  chmod(file.c_str(), 0600);

  const std::string link = dir / "link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  EXPECT_THAT(ErrorOf([&] { LoadAccounts(link); }), HasSubstr("symbolic link"));

  const std::string sub = dir / "sub";
  mkdir(sub.c_str(), 0700);
  EXPECT_THAT(ErrorOf([&] { LoadAccounts(sub); }), HasSubstr("not a regular file"));

  const std::string bad = dir / "bad";
  WriteFile(bad, line + "no colon here\n", 0600);
  EXPECT_THAT(ErrorOf([&] { LoadAccounts(bad); }), HasSubstr("bad:2 is not NAME:HASH"));
}

TEST(UsersTest, NamesAndPasswordsAreChecked) {
  for (const char* good : {"anna", "a.b_c-9", "A"}) EXPECT_NO_THROW(ValidateUserName(good)) << good;
  for (const char* bad : {"", "an na", "anna:x", "ana\n", "<b>", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_THROW(ValidateUserName(bad), UserError) << bad;
  }
  EXPECT_NO_THROW(ValidatePassword("eight ch"));
  EXPECT_THROW(ValidatePassword("seven c"), UserError);
  EXPECT_THROW(ValidatePassword("tab\there ok"), UserError);
  EXPECT_THROW(ValidatePassword(std::string(1025, 'x')), UserError);
}

TEST(SessionsTest, ASessionLastsItsLifetimeAfterItsLastUse) {
  testing::FakeClock clock;
  Sessions sessions(clock, 600);
  const std::string token = sessions.Create("anna", "first");
  EXPECT_EQ(token.size(), 64u);
  const std::optional<Session> s = sessions.Find(token);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->user, "anna");
  EXPECT_EQ(s->credential, "first");
  EXPECT_EQ(s->csrf.size(), 64u);
  EXPECT_NE(s->csrf, token);
  EXPECT_FALSE(sessions.Find(token.substr(0, 63) + "x"));

  clock.Advance(std::chrono::seconds(599));
  EXPECT_TRUE(sessions.Find(token));  // used: good for another 600 s
  clock.Advance(std::chrono::seconds(599));
  EXPECT_TRUE(sessions.Find(token));
  clock.Set({2030, 1, 1, 0, 0, 0});  // the operator sets the clock: no session ends by it
  EXPECT_TRUE(sessions.Find(token));
  clock.Advance(std::chrono::seconds(600));
  EXPECT_FALSE(sessions.Find(token));

  const std::string a = sessions.Create("anna", "first");
  const std::string b = sessions.Create("ben", "first");
  sessions.RemoveUser("anna");
  EXPECT_FALSE(sessions.Find(a));
  EXPECT_TRUE(sessions.Find(b));
  sessions.Remove(b);
  EXPECT_FALSE(sessions.Find(b));
}

TEST(SessionsTest, ASessionEndsAtItsLongestHoweverMuchItIsUsed) {
  testing::FakeClock clock;
  Sessions sessions(clock, 600, 1000);
  const std::string token = sessions.Create("anna", "first");
  clock.Advance(std::chrono::seconds(500));
  EXPECT_TRUE(sessions.Find(token));
  clock.Advance(std::chrono::seconds(499));
  EXPECT_TRUE(sessions.Find(token));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(sessions.Find(token)) << "1000 s after it was made";
}

// A new password ends the sessions of the old one, not those opened since
// with the new one, nor another account's.
TEST(SessionsTest, ANewPasswordEndsTheSessionsOfTheOldOne) {
  testing::FakeClock clock;
  Sessions sessions(clock, 600);
  const std::string old_one = sessions.Create("anna", "old");
  const std::string new_one = sessions.Create("anna", "new");
  const std::string other = sessions.Create("ben", "old");
  sessions.RemoveStale("anna", "new");
  EXPECT_FALSE(sessions.Find(old_one));
  EXPECT_TRUE(sessions.Find(new_one));
  EXPECT_TRUE(sessions.Find(other));
}

TEST(UsersTest, TheFingerprintFollowsTheHash) {
  const std::string first = HashPassword("correct horse");
  const std::string again = HashPassword("correct horse");
  EXPECT_EQ(HashFingerprint(first), HashFingerprint(first));
  EXPECT_EQ(HashFingerprint(first).size(), 32u);
  EXPECT_NE(HashFingerprint(first), HashFingerprint(again)) << "the same password, salted anew";
}

TEST(SessionsTest, SecretsCompareWhole) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "abcd"));
  EXPECT_FALSE(SameSecret("", ""));  // no token is never a match
  EXPECT_NE(RandomToken(), RandomToken());
}

}  // namespace
}  // namespace pbxhost::web
