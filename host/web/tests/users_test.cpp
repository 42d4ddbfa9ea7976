// Accounts file and sessions: salted hashes, the owner-only file rule,
// atomic rewrites, session ends on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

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

// Runs `f` and gives the message of the UserError it throws, or "" when it throws nothing. A
// HasSubstr check therefore fails when the expected refusal does not come. Other exception types
// pass through and fail the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const UserError& e) {
    return e.what();
  }
  return "";
}

// One account file through its whole life. AddAccount returns true when it replaced an account and
// false when the name was new; RemoveAccount returns whether there was one to remove.
TEST(UsersTest, AddVerifyReplaceRemove) {
  TestDir dir;
  const std::string file = dir / "users";
  EXPECT_TRUE(LoadAccounts(file).empty());  // no file yet: no account
  EXPECT_FALSE(AddAccount(file, "anna", "correct horse"));
  EXPECT_FALSE(AddAccount(file, "ben", "battery staple"));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode has to be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::vector<Account> accounts = LoadAccounts(file);
  ASSERT_EQ(accounts.size(), 2u);
  const Account* anna = FindAccount(accounts, "anna");
  ASSERT_NE(anna, nullptr);
  EXPECT_THAT(anna->hash, HasSubstr("$argon2id$"));
  // The password itself must not be found anywhere in the file.
  EXPECT_THAT(ReadFile(file), ::testing::Not(HasSubstr("correct horse")));
  EXPECT_TRUE(VerifyPassword(anna->hash, "correct horse"));
  EXPECT_FALSE(VerifyPassword(anna->hash, "correct hors"));
  // A stored value that is no hash has to give a plain false, not an exception.
  EXPECT_FALSE(VerifyPassword("not a hash", "correct horse"));
  // The same password twice gives two hashes: each has its own salt.
  EXPECT_NE(HashPassword("correct horse"), HashPassword("correct horse"));

  EXPECT_TRUE(AddAccount(file, "anna", "new password"));
  accounts = LoadAccounts(file);
  // Still two accounts: the new password went into anna's entry and no second one was added.
  EXPECT_EQ(accounts.size(), 2u);
  EXPECT_TRUE(VerifyPassword(FindAccount(accounts, "anna")->hash, "new password"));

  EXPECT_TRUE(RemoveAccount(file, "anna"));
  EXPECT_FALSE(RemoveAccount(file, "anna"));
  accounts = LoadAccounts(file);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].name, "ben");
  EXPECT_NE(access((file + ".new").c_str(), F_OK), 0);  // no temporary left behind
}

// Each refusal is set up so that only one thing is wrong with the path, and the message has to
// name it.
TEST(UsersTest, TheFileMustBeTheOwnersAlone) {
  TestDir dir;
  const std::string file = dir / "users";
  AddAccount(file, "anna", "correct horse");
  // Kept for the last case, which needs a good first line ahead of the bad one.
  const std::string line = ReadFile(file);

  // 0640 lets the group read and 0604 everyone else; either is enough for a refusal. The two
  // checks look at different parts of the message: the mode found and the command that mends it.
  chmod(file.c_str(), 0640);
  EXPECT_THAT(ErrorOf([&] { LoadAccounts(file); }), HasSubstr("has mode 0640"));
  chmod(file.c_str(), 0604);
  EXPECT_THAT(ErrorOf([&] { LoadAccounts(file); }), HasSubstr("chmod 600"));
  // A change is refused like a load, so a file open to others is not quietly rewritten.
  EXPECT_THAT(ErrorOf([&] { AddAccount(file, "ben", "battery staple"); }), HasSubstr("has mode"));
  chmod(file.c_str(), 0600);

  // The target is back at 0600 and loads on its own, so only the link can be the reason.
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  EXPECT_THAT(ErrorOf([&] { LoadAccounts(link); }), HasSubstr("symbolic link"));

  // Mode 0700 gives nothing to group or others, so the refusal has to come from the file type.
  const std::string sub = dir / "sub";
  mkdir(sub.c_str(), 0700);
  EXPECT_THAT(ErrorOf([&] { LoadAccounts(sub); }), HasSubstr("not a regular file"));

  const std::string bad = dir / "bad";
  // `line` already ends in a newline, so the bad text is the second line, the number the message
  // must give.
  WriteFile(bad, line + "no colon here\n", 0600);
  EXPECT_THAT(ErrorOf([&] { LoadAccounts(bad); }), HasSubstr("bad:2 is not NAME:HASH"));
}

TEST(UsersTest, NamesAndPasswordsAreChecked) {
  for (const char* good : {"anna", "a.b_c-9", "A"}) EXPECT_NO_THROW(ValidateUserName(good)) << good;
  // A colon would end the name early in a NAME:HASH line, and a newline would start another
  // account.
  for (const char* bad : {"", "an na", "anna:x", "ana\n", "<b>", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    EXPECT_THROW(ValidateUserName(bad), UserError) << bad;
  }
  // Exactly 12 characters, the shortest accepted; the next one has 11.
  EXPECT_NO_THROW(ValidatePassword("twelve chars"));
  EXPECT_THROW(ValidatePassword("eleven char"), UserError);
  EXPECT_THAT(ErrorOf([] { ValidatePassword("eight ch"); }), HasSubstr("at least 12 characters"));
  EXPECT_THROW(ValidatePassword("tab\there ok"), UserError);
  // There is an upper bound as well: 1025 characters are too many.
  EXPECT_THROW(ValidatePassword(std::string(1025, 'x')), UserError);
}

// An AccountChange with only the role set; a field left unset means that ChangeAccount keeps the
// stored value. The two helpers below do the same for the departments and the password.
AccountChange RoleChange(Role role) {
  AccountChange c;
  c.role = role;
  return c;
}
AccountChange Departments(std::vector<std::string> departments) {
  AccountChange c;
  c.departments = std::move(departments);
  return c;
}
AccountChange NewPassword(const std::string& password) {
  AccountChange c;
  c.password = password;
  return c;
}

// Each account has a role, a manager its departments; a file of an
// earlier version (NAME:HASH lines) reads as admins and is written back
// with roles.
TEST(UsersTest, AccountsKeepTheirRoleAndDepartments) {
  TestDir dir;
  const std::string file = dir / "users";
  // Hashed once and written by hand into the files of this test, since the lines have to be put
  // together without AddAccount.
  const std::string hash = HashPassword("correct horse");
  WriteFile(file, "old:" + hash + "\n", 0600);
  std::vector<Account> accounts = LoadAccounts(file);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].role, Role::kAdmin);
  EXPECT_TRUE(accounts[0].departments.empty());

  // These names hold the colon, the comma and the percent sign, which all have a meaning in the
  // file's own format, and a letter outside ASCII. They have to come back exactly as given.
  const std::vector<std::string> odd = {"Sales", "R&D: lab, 2nd floor", "100% Đ"};
  EXPECT_FALSE(AddAccount(file, "mia", "correct horse", Role::kManager, odd));
  EXPECT_FALSE(AddAccount(file, "cleo", "correct horse", Role::kClerk));
  accounts = LoadAccounts(file);
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].role, Role::kAdmin) << "the old line is kept as an admin";
  // The old line gained its role when the other accounts were added: a change writes the whole
  // file in the current form, with the hash untouched.
  EXPECT_THAT(ReadFile(file), HasSubstr("old:" + hash + ":admin:\n"));
  EXPECT_EQ(FindAccount(accounts, "mia")->role, Role::kManager);
  EXPECT_EQ(FindAccount(accounts, "mia")->departments, odd);
  EXPECT_EQ(FindAccount(accounts, "cleo")->role, Role::kClerk);

  // A change keeps what it does not name; a role other than manager drops
  // the departments.
  ASSERT_TRUE(ChangeAccount(file, "mia", Departments({"Support"})));
  EXPECT_EQ(FindAccount(LoadAccounts(file), "mia")->departments, std::vector<std::string>{"Support"});
  const std::string mia_hash = FindAccount(LoadAccounts(file), "mia")->hash;
  ASSERT_TRUE(ChangeAccount(file, "mia", RoleChange(Role::kOperator)));
  // Copied out in the same statement, because the list returned by LoadAccounts is a temporary
  // that is gone at its end; a pointer kept from FindAccount would outlive it.
  const Account mia = *FindAccount(LoadAccounts(file), "mia");
  EXPECT_EQ(mia.role, Role::kOperator);
  EXPECT_TRUE(mia.departments.empty());
  EXPECT_EQ(mia.hash, mia_hash) << "no new password asked for";
  ASSERT_TRUE(ChangeAccount(file, "mia", NewPassword("another password")));
  EXPECT_TRUE(VerifyPassword(FindAccount(LoadAccounts(file), "mia")->hash, "another password"));
  // ChangeAccount reports an unknown name by returning false, without an exception.
  EXPECT_FALSE(ChangeAccount(file, "nobody", RoleChange(Role::kClerk)));

  // Changes that break a rule between role and departments, or a limit on a value. Cleo is still a
  // clerk without departments here, so making her a manager has to bring some along.
  const struct {
    const char* name;
    std::function<void()> change;
    const char* error;
  } kRefused[] = {
      {"a manager of nothing", [&] { AddAccount(file, "x", "correct horse", Role::kManager); },
       "one department at least"},
      {"a clerk with a department",
       [&] { AddAccount(file, "x", "correct horse", Role::kClerk, {"Sales"}); },
       "only a manager has departments"},
      {"an empty department",
       [&] { AddAccount(file, "x", "correct horse", Role::kManager, {""}); }, "1 to 100"},
      {"a manager made of a clerk without one",
       [&] { ChangeAccount(file, "cleo", RoleChange(Role::kManager)); }, "one department at least"},
      {"a short new password",
       [&] { ChangeAccount(file, "cleo", NewPassword("short")); }, "at least 12"},
  };
  // Compared byte for byte after each refusal: a change has to be checked in full before anything
  // is written.
  const std::string before = ReadFile(file);
  for (const auto& k : kRefused) {
    SCOPED_TRACE(k.name);
    EXPECT_THAT(ErrorOf(k.change), HasSubstr(k.error));
    EXPECT_EQ(ReadFile(file), before) << "nothing changed";
  }

  // What follows NAME:HASH on a line: the role, the departments and, if chosen, a language.
  // "Sales,%3Ax" is two departments, "Sales" and ":x", the colon being percent-encoded so that it
  // does not end the field. "%4" is a broken escape, and the comma at the end of "Sales," leaves
  // an empty department. A language field has to hold a known code in lower case, and nothing may
  // follow it.
  const struct {
    const char* line;
    bool good;
  } kLines[] = {
      {":admin:", true},           {":root:", false},        {":manager:", false},
      {":manager:Sales,", false},  {":manager:%4", false},   {":clerk:", true},
      {":manager:Sales,%3Ax", true}, {":clerk:Sales", false}, {":admin", false},
      {":admin::hr", true},        {":admin::en", true},     {":admin::", false},
      {":admin::de", false},       {":admin::HR", false},    {":manager:Sales:hr", true},
      {":admin::hr:x", false},
  };
  for (const auto& k : kLines) {
    SCOPED_TRACE(k.line);
    const std::string other = dir / "other";
    WriteFile(other, "anna:" + hash + k.line + "\n", 0600);
    // An empty message means that the file loaded.
    EXPECT_EQ(ErrorOf([&] { LoadAccounts(other); }).empty(), k.good);
  }
  for (const Role r : {Role::kAdmin, Role::kOperator, Role::kClerk, Role::kManager}) {
    EXPECT_EQ(ParseRole(RoleName(r)), r);
  }
  EXPECT_FALSE(ParseRole("root"));
}

// The lifetime of 600 s runs from the last successful Find, not from Create, and the fake clock
// makes its edges exact.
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
  // The CSRF token is a value of its own: it goes into pages, and a copy of the session token
  // there would give the session away.
  EXPECT_NE(s->csrf, token);
  // The first 63 characters of a token do not find its session.
  EXPECT_FALSE(sessions.Find(token.substr(0, 63) + "x"));

  clock.Advance(std::chrono::seconds(599));
  EXPECT_TRUE(sessions.Find(token));  // used: good for another 600 s
  // Now 1198 s after Create, far beyond 600; the session lives only because the Find before it
  // renewed the time.
  clock.Advance(std::chrono::seconds(599));
  EXPECT_TRUE(sessions.Find(token));
  clock.Set({2030, 1, 1, 0, 0, 0});  // the operator sets the clock: no session ends by it
  EXPECT_TRUE(sessions.Find(token));
  // Exactly 600 s without use is already too long, while 599 was not.
  clock.Advance(std::chrono::seconds(600));
  EXPECT_FALSE(sessions.Find(token));

  const std::string a = sessions.Create("anna", "first");
  const std::string b = sessions.Create("ben", "first");
  // Ends all of one user's sessions and leaves Ben's, although both were made with the same
  // credential.
  sessions.RemoveUser("anna");
  EXPECT_FALSE(sessions.Find(a));
  EXPECT_TRUE(sessions.Find(b));
  sessions.Remove(b);
  EXPECT_FALSE(sessions.Find(b));
}

// The third argument caps the whole age at 1000 s. The uses at 500 s and 999 s keep the idle limit
// of 600 s from ending the session, so only the cap can end it, one second after its last use.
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
  // Ben has the same credential text as Anna's old session, so this shows that RemoveStale
  // compares the user as well as the credential.
  const std::string other = sessions.Create("ben", "old");
  sessions.RemoveStale("anna", "new");
  EXPECT_FALSE(sessions.Find(old_one));
  EXPECT_TRUE(sessions.Find(new_one));
  EXPECT_TRUE(sessions.Find(other));
}

// The fingerprint is the same for the same hash and differs for a new one. Setting the same
// password again therefore changes it too, because the salt is new.
TEST(UsersTest, TheFingerprintFollowsTheHash) {
  const std::string first = HashPassword("correct horse");
  const std::string again = HashPassword("correct horse");
  EXPECT_EQ(HashFingerprint(first), HashFingerprint(first));
  EXPECT_EQ(HashFingerprint(first).size(), 32u);
  EXPECT_NE(HashFingerprint(first), HashFingerprint(again)) << "the same password, salted anew";
}

TEST(SessionsTest, SecretsCompareWhole) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  // A difference in the last character and one in length each have to count.
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "abcd"));
  EXPECT_FALSE(SameSecret("", ""));  // no token is never a match
  EXPECT_NE(RandomToken(), RandomToken());
}

// Ivo goes through a series of changes to his language, while Anna, who never chose one, must stay
// without.
TEST(UsersTest, AnAccountsLanguageIsWrittenOnlyWhenChosen) {
  TestDir dir;
  const std::string file = dir / "users";
  EXPECT_FALSE(AddAccount(file, "anna", "correct horse"));
  EXPECT_FALSE(AddAccount(file, "ivo", "correct horse", Role::kClerk, {}, Language::kCroatian));
  // Without a choice the line is the one earlier versions read.
  const std::string anna = FindAccount(LoadAccounts(file), "anna")->hash;
  // The line ends right after the departments' colon, with no empty language field, which
  // LoadAccounts would refuse.
  EXPECT_THAT(ReadFile(file), HasSubstr("anna:" + anna + ":admin:\n"));
  const std::string ivo = FindAccount(LoadAccounts(file), "ivo")->hash;
  EXPECT_THAT(ReadFile(file), HasSubstr("ivo:" + ivo + ":clerk::hr\n"));
  EXPECT_EQ(FindAccount(LoadAccounts(file), "anna")->language, std::nullopt);
  EXPECT_EQ(FindAccount(LoadAccounts(file), "ivo")->language, Language::kCroatian);

  // The steps build on each other and have to run in this order: the first two keep the Croatian
  // that Ivo was added with. Assigning an empty optional to `language` clears the choice, which is
  // not the same as leaving the field untouched, as RoleChange does.
  const struct {
    const char* step;
    std::function<void()> change;
    std::optional<Language> after;
  } kSteps[] = {
      {"a new password keeps it",
       [&] { AddAccount(file, "ivo", "another password", Role::kClerk); }, Language::kCroatian},
      {"a role keeps it", [&] { ChangeAccount(file, "ivo", RoleChange(Role::kOperator)); },
       Language::kCroatian},
      {"English", [&] { AccountChange c; c.language = Language::kEnglish; ChangeAccount(file, "ivo", c); },
       Language::kEnglish},
      {"the browser's again",
       [&] { AccountChange c; c.language = std::optional<Language>(); ChangeAccount(file, "ivo", c); },
       std::nullopt},
      {"add with one", [&] { AddAccount(file, "ivo", "correct horse", Role::kClerk, {}, Language::kCroatian); },
       Language::kCroatian},
  };
  for (const auto& k : kSteps) {
    SCOPED_TRACE(k.step);
    k.change();
    EXPECT_EQ(FindAccount(LoadAccounts(file), "ivo")->language, k.after);
    // Each step rewrites the file, so Anna's entry is checked every time as well.
    EXPECT_EQ(FindAccount(LoadAccounts(file), "anna")->language, std::nullopt);
  }
}

}  // namespace
}  // namespace pbxhost::web
