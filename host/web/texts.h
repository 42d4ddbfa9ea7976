// The console's texts in English and Croatian, side by side, one key per
// text; the language a visitor reads them in; and dates and money as that
// language writes them. Only what a person reads on a page goes through
// here: the /api/ answers and the CSV and JSON exports keep one form for
// the scripts that read them.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pbxhost::web {

// A scoped enum, so a Language never turns into a number, or a number into it, without a cast.
// English stands first and so has the value 0, which makes a value-initialised `Language{}`
// English, the same language ChooseLanguage ends at. The two values match the two text columns of
// the catalogue. A third language needs more than an enumerator here: an entry in kLanguages, a
// code in kLanguageChoices, another text in each row of PBX_CONSOLE_TEXTS and another parameter in
// each macro that is handed to it, PBX_TEXT_KEY among them.
enum class Language { kEnglish, kCroatian };
// The enum cannot be walked by itself, so this array is what a loop over the languages can use. It
// is kept by hand: its size follows from the initialiser, and the compiler does not complain when
// an enumerator is left out, so a new language that is forgotten here would be silently passed
// over by such a loop. The order is the enum's own, so the element at index 0 is the language with
// the value 0. Being `inline`, it is one object for the whole program, however many sources
// include this header.
inline constexpr Language kLanguages[] = {Language::kEnglish, Language::kCroatian};
// The codes a person may type, ready to be put into a message. This is a fixed literal, not built
// from kLanguages or from LanguageCode, so nothing but care keeps the three in step: a code that
// is added or changed there must be changed here too, or the message would name choices that
// differ from those in force.
inline constexpr const char* kLanguageChoices = "en or hr";

// "en", "hr": the value of <html lang>, of the accounts file and of
// `pbxhost user --language`.
const char* LanguageCode(Language language);
// The way back from LanguageCode: "hr" gives kCroatian. The result is optional so that a code that
// names no language can be told from English; with a plain Language the two would look alike, as
// English is the value 0. The caller must test the result before using it. It has the type of the
// `saved` argument of ChooseLanguage, where an empty value does not mean English at once but lets
// the browser's header decide first.
std::optional<Language> ParseLanguage(std::string_view code);
// The language's own name for itself: "English", "Hrvatski".
const char* LanguageName(Language language);

// The language an Accept-Language header asks for most: the ranges in the
// order of their q-values (the first of equal ones first), the first that
// is English (en, en-GB, ...) or Croatian (hr, hr-HR, ...); "*" is
// English. None when it names neither (or gives them q=0).
std::optional<Language> AcceptedLanguage(std::string_view accept_language);
// The visitor's: the account's saved choice, else the browser's, else English.
Language ChooseLanguage(std::optional<Language> saved, std::string_view accept_language);

// A day as the language writes it: "2026-12-25" in English (as it was
// always shown), "25. 12. 2026." in Croatian, its spaces no-break ones
// (U+00A0), so that a date is never cut at a line's end. A text that is no
// such day is given back as it is.
std::string DateShown(Language language, std::string_view iso_date);
// A date and a time, "2026-12-25 14:03:00" (or with a 'T'): the day as
// DateShown writes it, then the time. Anything else as it is.
std::string DateTimeShown(Language language, std::string_view iso_date_time);
// A month, "2026-12": "2026-12" in English, "12. 2026." in Croatian (a
// no-break space).
std::string MonthShown(Language language, std::string_view iso_month);
// Cents as money with two places and the thousands grouped: English
// "1,234.56", Croatian "1.234,56"; "-0.05" / "-0,05".
std::string MoneyShown(Language language, long long cents);

// Every text of the console. Each row: its key, the English text, the
// Croatian one (UTF-8). "{0}", "{1}" ... are the places of the values a
// text is given (Text(language, key, {values})).
#define PBX_CONSOLE_TEXTS(X)                                                                       \
  X(kMenuHome, "Home", "Početna")                                                                  \
  X(kMenuCalls, "Calls", "Pozivi")                                                                 \
  X(kMenuReports, "Reports", "Izvješća")                                                           \
  X(kMenuStatements, "Statements", "Obračuni")                                                     \
  X(kMenuDirectory, "Directory", "Imenik")                                                         \
  X(kMenuRequests, "Requests", "Zahtjevi")                                                         \
  X(kMenuAudit, "Audit", "Revizija")                                                               \
  X(kMenuAlerts, "Alerts", "Upozorenja")                                                           \
  X(kMenuStatus, "Status", "Stanje")                                                               \
  X(kMenuLabel, "Pages", "Stranice")                                                               \
  X(kLogOut, "Log out", "Odjava")                                                                  \
  X(kLogIn, "Log in", "Prijava")                                                                   \
  X(kAccountLinkLabel, "Your account and language", "Vaš račun i jezik")                          \
  X(kRoleAdmin, "admin", "administrator")                                                          \
  X(kRoleOperator, "operator", "operater")                                                         \
  X(kRoleClerk, "clerk", "službenik")                                                              \
  X(kRoleManager, "manager", "voditelj")                                                           \
  X(kRefused, "Refused", "Odbijeno")                                                               \
  X(kNotFound, "Not found", "Nije pronađeno")                                                      \
  X(kRoleMayNotUse, "the role {0} may not use {1}", "uloga {0} ne smije koristiti {1}")            \
  X(kShow, "Show", "Prikaži")                                                                      \
  X(kFrom, "From", "Od")                                                                           \
  X(kTo, "To", "Do")                                                                               \
  X(kMonth, "Month", "Mjesec")                                                                     \
  X(kExtension, "Extension", "Lokal")                                                              \
  X(kDepartment, "Department", "Odjel")                                                            \
  X(kExchange, "Exchange", "Centrala")                                                             \
  X(kName, "Name", "Ime")                                                                          \
  X(kNumber, "Number", "Broj")                                                                     \
  X(kCalls, "Calls", "Pozivi")                                                                     \
  X(kTotal, "Total", "Ukupno")                                                                     \
  X(kCost, "Cost {0}", "Trošak {0}")                                                               \
  X(kPulses, "Pulses", "Impulsi")                                                                  \
  X(kDestination, "Destination", "Odredište")                                                      \
  X(kState, "State", "Stanje")                                                                     \
  X(kOutcome, "Outcome", "Ishod")                                                                  \
  X(kQueued, "Queued", "U red stavljen")                                                           \
  X(kFinished, "Finished", "Završen")                                                              \
  X(kLastMessage, "Last message", "Zadnja poruka")                                                 \
  X(kUnknown, "unknown", "nepoznato")                                                              \
  X(kCostAndUnknown, "{0} + {1} unknown", "{0} + {1} nepoznato")                                   \
  X(kNoData, "no data", "nema podataka")                                                           \
  X(kAlive, "alive", "aktivan")                                                                    \
  X(kLineDown, "line down", "linija u prekidu")                                                    \
  X(kNotAlive, "not alive", "neaktivan")                                                           \
  X(kNoAccount, "no account yet: create one with  pbxhost user add NAME",                          \
    "još nema nijednog računa: napravite ga naredbom  pbxhost user add NAME")                      \
  X(kLogInFirst, "log in first",                                                                   \
    "najprije se prijavite")                                                                       \
  X(kFormOutOfDate, "the form is out of date or not from this console (no valid CSRF token)",      \
    "obrazac je zastario ili nije iz ove konzole (nema valjanog CSRF tokena)")                     \
  X(kNoSuchPage, "no such page",                                                                   \
    "nema takve stranice")                                                                         \
  X(kMonthMustBe, "month {0} must be YYYY-MM",                                                     \
    "mjesec {0} mora biti u obliku GGGG-MM")                                                       \
  X(kSearchTooLong, "the search must be at most {0} characters",                                   \
    "pojam za traženje smije imati najviše {0} znakova")                                           \
  X(kSortMustBe, "sort {0} must be one of {1}",                                                    \
    "poredak {0} mora biti jedan od: {1}")                                                         \
  X(kByMustBe, "by {0} must be {1}",                                                               \
    "grupiranje {0} mora biti: {1}")                                                               \
  X(kLanguageMustBe, "language must be {0} or browser",                                            \
    "jezik mora biti {0} ili browser")                                                             \
  X(kFilterDialString, "{0} {1} must be 1 to 16 digits, '*' or '#'",                               \
    "{0} {1} mora imati 1 do 16 znamenki, '*' ili '#'")                                            \
  X(kFilterDate, "{0} date {1} must be YYYY-MM-DD",                                                \
    "{0} datum {1} mora biti u obliku GGGG-MM-DD")                                                 \
  X(kFilterFromAfterTo, "from date {0} is after to date {1}",                                      \
    "početni datum {0} je nakon završnog datuma {1}")                                              \
  X(kFilterNegativeDuration, "the minimum duration must not be negative",                          \
    "najkraće trajanje ne smije biti negativno")                                                   \
  X(kFilterNumber, "{0} {1} must be a whole number from {2} to {3}",                               \
    "{0} {1} mora biti cijeli broj od {2} do {3}")                                                 \
  X(kFilterExtension, "extension",                                                                 \
    "lokal")                                                                                       \
  X(kFilterNumberPrefix, "number prefix",                                                          \
    "početak broja")                                                                               \
  X(kFilterFrom, "from",                                                                           \
    "početni")                                                                                     \
  X(kFilterTo, "to",                                                                               \
    "završni")                                                                                     \
  X(kFilterMinDuration, "minimum duration",                                                        \
    "najkraće trajanje")                                                                           \
  X(kFilterLimit, "limit",                                                                         \
    "broj redaka")                                                                                 \
  X(kFilterPage, "page",                                                                           \
    "stranica")                                                                                    \
  X(kFilterPrefixLength, "prefix length",                                                          \
    "duljina početka broja")                                                                       \
  /* home */                                                                                       \
  X(kPeriod, "Period", "Razdoblje")                                                                \
  X(kTodayOn, "today ({0})", "danas ({0})")                                                        \
  X(kThisMonthFromTo, "this month ({0} to {1})", "ovaj mjesec ({0} do {1})")                       \
  X(kBudget, "Budget", "Proračun")                                                                 \
  X(kCovers, "Covers", "Obuhvaća")                                                                 \
  X(kSpent, "Spent", "Potrošeno")                                                                  \
  X(kLimit, "Limit", "Granica")                                                                    \
  X(kUsed, "Used", "Iskorišteno")                                                                  \
  X(kPulseCount, "{0} pulses", "impulsa: {0}")                                                     \
  X(kBudgetOk, "ok", "u redu")                                                                     \
  X(kBudgetWarned, "warned", "upozoreno")                                                          \
  X(kBudgetBarred, "barred", "zabranjeno")                                                         \
  X(kBudgetExempt, "exempt", "izuzeto")                                                            \
  X(kNoHostYet, "No host has run on this database yet.",                                           \
    "Nijedan host još nije radio s ovom bazom podataka.")                                          \
  X(kCallsAndCost, "Calls and cost", "Pozivi i trošak")                                            \
  X(kBudgetsThisMonth, "Budgets this month", "Proračuni ovog mjeseca")                             \
  X(kNoBudget, "No budget is set.", "Nije postavljen nijedan proračun.")                           \
  X(kCostliestThisMonth, "Costliest this month", "Najskuplji ovog mjeseca")                        \
  X(kOpenAlerts, "Open alerts", "Otvorena upozorenja")                                             \
  X(kNoOpenAlert, "No open alert.", "Nema otvorenih upozorenja.")                                  \
  X(kAllAlerts, "All alerts", "Sva upozorenja")                                                    \
  X(kHosts, "Hosts", "Hostovi")                                                                    \
  X(kBudgetPeriodDay, "day {0}",                                                                   \
    "dan {0}")                                                                                     \
  X(kBudgetPeriodWeek, "week {0}",                                                                 \
    "tjedan od {0}")                                                                               \
  X(kBudgetPeriodMonth, "month {0}",                                                               \
    "mjesec {0}")                                                                                  \
  /* status */                                                                                     \
  X(kCollector, "Collector: ", "Sakupljač: ")                                                      \
  X(kTodayCalls, "Today ({0}): ", "Danas ({0}): ")                                                 \
  X(kCallCount, "{0} calls", "poziva: {0}")                                                        \
  X(kNoCollector, "no collector has run on this database",                                        \
    "nijedan sakupljač nije radio s ovom bazom podataka")                                          \
  X(kCollectorText, "{0} on {1} ({2}, last heard {3})", "{0} na {1} ({2}, zadnje javljanje {3})") \
  X(kAgo, "{0} ago", "prije {0}")                                                                  \
  X(kInTheFuture, "in the future (clock skew?)", "u budućnosti (sat odstupa?)")                    \
  X(kDays, "{0} days", "{0} dana")                                                                 \
  X(kRunningLineDown, "running, line down since {0} ({1})", "radi, linija u prekidu od {0} ({1})") \
  X(kNotRunningGone, "not running (its process is gone)", "ne radi (proces je nestao)")            \
  X(kLastCallAt, ", last call {0}", ", zadnji poziv {0}")                                          \
  X(kConnected, "connected", "spojen")                                                             \
  X(kNotConnected, "not connected", "nije spojen")                                                 \
  X(kRunning, "running", "radi")                                                                   \
  X(kNotRunning, "not running", "ne radi")                                                         \
  X(kLineDownSince, "line down since {0}", "linija u prekidu od {0}")                              \
  X(kStoreCannotWrite, "billing store cannot write ({0})",                                         \
    "spremište obračuna ne može pisati ({0})")                                                     \
  X(kHostSince, "{0} pid {1}, since {2}", "{0} pid {1}, od {2}")                                   \
  X(kMode, "Mode", "Način rada")                                                                   \
  X(kChannel, "Channel", "Kanal")                                                                  \
  X(kHost, "Host", "Host")                                                                         \
  X(kLastHeard, "Last heard", "Zadnje javljanje")                                                  \
  X(kLastLine, "Last line", "Zadnji zapis")                                                        \
  X(kLastCall, "Last call", "Zadnji poziv")                                                        \
  X(kSpooled, "Spooled", "U međuspremniku")                                                        \
  X(kWhat, "What", "Što")                                                                          \
  X(kValue, "Value", "Vrijednost")                                                                 \
  X(kCallsToday, "calls today ({0})", "pozivi danas ({0})")                                        \
  X(kRequestsQueued, "requests queued", "zahtjevi u redu")                                         \
  X(kRequestsInHand, "requests in hand", "zahtjevi u obradi")                                      \
  X(kRequestsFinishedToday, "requests finished today", "zahtjevi završeni danas")                  \
  X(kDatabase, "database", "baza podataka")                                                        \
  X(kSchemaVersion, "schema version", "verzija sheme")                                             \
  X(kDatabaseAndQueue, "Database and queue", "Baza podataka i red")                                \
  /* calls */                                                                                      \
  X(kSearch, "Search", "Traži")                                                                    \
  X(kSearchHint, "number, extension or name", "broj, lokal ili ime")                               \
  X(kShowTheMonth, "Show the month", "Prikaži mjesec")                                             \
  X(kNumberStartsWith, "Number starts with", "Broj počinje s")                                     \
  X(kMinDuration, "Min. duration (s)", "Najkraće trajanje (s)")                                    \
  X(kWithLineNoise, "With line noise", "Sa smetnjama na liniji")                                   \
  X(kPagerRange, "{0}-{1} of {2} calls ", "{0}-{1} od {2} poziva ")                                \
  X(kPrevious, "previous", "prethodna")                                                            \
  X(kNext, "next", "sljedeća")                                                                     \
  X(kCsvOfAll, "CSV of all {0}", "CSV svih {0}")                                                   \
  X(kAllCalls, "All {0} calls", "Svi pozivi: {0}")                                                 \
  X(kDate, "Date", "Datum")                                                                        \
  X(kTime, "Time", "Vrijeme")                                                                      \
  X(kDuration, "Duration", "Trajanje")                                                             \
  X(kArchivedNote, "The calls of {0} are archived ({1}); {2} `pbxhost archive restore FILE` puts "  \
    "a month back.",                                                                               \
    "Pozivi za {0} su arhivirani ({1}); {2} `pbxhost archive restore FILE` vraća mjesec.")         \
  X(kArchivedNotListed, "they are not in this list.", "nisu na ovom popisu.")                      \
  X(kArchivedInReports, "the reports by extension, day, month and destination count them from "    \
    "the totals kept, the others leave them out.",                                                 \
    "izvješća po lokalu, danu, mjesecu i odredištu broje ih iz čuvanih zbrojeva, ostala ih "       \
    "izostavljaju.")                                                                               \
  /* reports */                                                                                    \
  X(kTotalsPer, "Totals per ", "Zbrojevi po: ")                                                    \
  X(kAverage, "Average", "Prosjek")                                                                \
  X(kTotalDuration, "{0}: total duration", "{0}: ukupno trajanje")                                 \
  X(kGroupExtension, "extension", "lokalu")                                                        \
  X(kGroupPerson, "person", "osobi")                                                               \
  X(kGroupDepartment, "department", "odjelu")                                                      \
  X(kGroupCostCentre, "cost centre", "mjestu troška")                                              \
  X(kGroupDay, "day", "danu")                                                                      \
  X(kGroupMonth, "month", "mjesecu")                                                               \
  X(kGroupNumberPrefix, "number prefix", "početku broja")                                          \
  X(kGroupDestination, "destination", "odredištu")                                                 \
  X(kPer, "Per {0}", "Po {0}")                                                                     \
  X(kColumnPerson, "Person", "Osoba")                                                              \
  X(kColumnCostCentre, "Cost centre", "Mjesto troška")                                             \
  X(kColumnDay, "Day", "Dan")                                                                      \
  X(kColumnMonth, "Month", "Mjesec")                                                               \
  X(kColumnPrefix, "Prefix", "Početak broja")                                                      \
  X(kWeekHeading, "Calls per weekday and hour", "Pozivi po danu u tjednu i satu")                  \
  X(kWeekDescription, "Each cell is the number of calls started in that hour on that weekday "      \
    "within the period, by the exchange's time; the darker the cell, the more calls.",             \
    "Svaka ćelija je broj poziva započetih u tom satu tog dana u tjednu unutar razdoblja, po "     \
    "vremenu centrale; što je ćelija tamnija, to je više poziva.")                                 \
  X(kTheNumbers, "The numbers", "Brojke")                                                          \
  X(kWeekLongPeriod, "Drawn for periods of up to {0} days.", "Crta se za razdoblja do {0} dana.")   \
  X(kWeekLastDays, "The last {0} days of this period", "Zadnjih {0} dana ovog razdoblja")          \
  X(kMonday, "Mon", "pon")                                                                         \
  X(kTuesday, "Tue", "uto")                                                                        \
  X(kWednesday, "Wed", "sri")                                                                      \
  X(kThursday, "Thu", "čet")                                                                       \
  X(kFriday, "Fri", "pet")                                                                         \
  X(kSaturday, "Sat", "sub")                                                                       \
  X(kSunday, "Sun", "ned")                                                                         \
  /* directory */                                                                                  \
  X(kEveryExchange, "(every exchange)", "(sve centrale)")                                          \
  X(kToChangeEntry, " to add, change or remove an entry.",                                         \
    " za dodavanje, izmjenu ili uklanjanje unosa.")                                                \
  X(kEmail, "E-mail", "E-pošta")                                                                   \
  X(kExchangeEmptyAll, "Exchange (empty: all)", "Centrala (prazno: sve)")                          \
  X(kSave, "Save", "Spremi")                                                                       \
  X(kRemove, "Remove", "Ukloni")                                                                   \
  X(kDirectorySummary, "{0} entries. An extension's calls are named by its exchange's own entry, "  \
    "else by the shared one; an extension in none is shown as itself. ",                           \
    "Unosa: {0}. Pozivi lokala nose ime iz unosa njegove centrale, inače iz zajedničkog; lokal "   \
    "kojeg nema ni u jednom prikazuje se svojim brojem. ")                                         \
  X(kSharedDirectory, "the shared directory", "zajednički imenik")                                 \
  X(kExchangeDirectory, "exchange {0}'s directory", "imenik centrale {0}")                         \
  X(kEntryAdded, "extension {0} added to {1}", "lokal {0} dodan u {1}")                            \
  X(kEntryChanged, "extension {0} changed in {1}", "lokal {0} izmijenjen u {1}")                   \
  X(kEntryRemoved, "extension {0} removed from {1}", "lokal {0} uklonjen iz {1}")                  \
  X(kEntryNotThere, "extension {0} is not in {1}",                                                 \
    "lokala {0} nema na popisu: {1}")                                                              \
  X(kCheckExchange, "the exchange {0} must be 1 to 64 letters, digits, '.', '-' or '_' (or none: the shared directory)", \
    "centrala {0} mora imati 1 do 64 slova, znamenke, '.', '-' ili '_' (ili ništa: zajednički imenik)") \
  X(kCheckExtension, "the extension {0} must be 1 to 16 digits, '*' or '#'",                       \
    "lokal {0} mora imati 1 do 16 znamenki, '*' ili '#'")                                          \
  X(kCheckNotUtf8, "the {0} {1} is not UTF-8",                                                     \
    "{0} {1} nije ispravan UTF-8")                                                                 \
  X(kCheckControl, "the {0} {1} holds a control character",                                        \
    "{0} {1} sadrži kontrolni znak")                                                               \
  X(kCheckTooLong, "the {0} {1} is longer than {2} characters",                                    \
    "{0} {1} dulje je od {2} znakova")                                                             \
  X(kCheckEmail, "the e-mail {0} is not an address such as ana.horvat@example.com",                \
    "e-pošta {0} nije adresa oblika ana.horvat@example.com")                                       \
  X(kFieldName, "name",                                                                            \
    "ime")                                                                                         \
  X(kFieldDepartment, "department",                                                                \
    "odjel")                                                                                       \
  X(kFieldCostCentre, "cost centre",                                                               \
    "mjesto troška")                                                                               \
  X(kFieldEmail, "e-mail",                                                                         \
    "e-pošta")                                                                                     \
  /* requests */                                                                                   \
  X(kCategory, "Category", "Kategorija")                                                           \
  X(kProfile, "Profile", "Profil")                                                                 \
  X(kToPermitOrBar, " to permit or bar an extension.", " za dopuštanje ili zabranu lokala.")       \
  X(kPermit, "permit", "dopusti")                                                                  \
  X(kBar, "bar", "zabrani")                                                                        \
  X(kAction, "Action", "Radnja")                                                                   \
  X(kDirectoryNumber, "Directory number", "Imenički broj")                                         \
  X(kReason, "Reason", "Razlog")                                                                   \
  X(kQueue, "Queue", "Stavi u red")                                                                \
  X(kAttempts, "Attempts", "Pokušaji")                                                             \
  X(kScheduledFor, "scheduled for {0}", "zakazano za {0}")                                         \
  X(kStateQueued, "queued", "u redu")                                                              \
  X(kStateDelivered, "delivered", "predan")                                                        \
  X(kStateFinished, "finished", "završen")                                                         \
  X(kOutcomeExecuted, "executed", "izvršen")                                                       \
  X(kOutcomeRefused, "refused", "odbijen")                                                         \
  X(kOutcomeGivenUp, "given up", "odustalo se")                                                    \
  X(kOutcomeNotSent, "not sent", "nije poslan")                                                    \
  X(kOutcomeUnknownCode, "unknown code", "nepoznat kod")                                           \
  X(kOutcomeCancelled, "cancelled", "otkazan")                                                     \
  X(kNotYourDepartment, "extension {0} is not in a department of yours",                           \
    "lokal {0} nije ni u jednom od vaših odjela")                                                  \
  X(kRequestQueuedNotice, "request #{0} queued for exchange {1}: {2} {3}, {4}",                    \
    "zahtjev #{0} stavljen je u red za centralu {1}: {2} {3}, {4}")                                \
  X(kWayBackCancelled, "; request #{0}, the way back of request #{1} due at {2}, is cancelled",    \
    "; otkazan je zahtjev #{0}, vraćanje zahtjeva #{1} zakazano za {2}")                           \
  X(kClassProfile, "profile {0} (category {1})",                                                   \
    "profil {0} (kategorija {1})")                                                                 \
  X(kClassCategory, "category {0}",                                                                \
    "kategorija {0}")                                                                              \
  X(kStateScheduled, "scheduled",                                                                  \
    "zakazan")                                                                                     \
  X(kStateInHand, "in hand",                                                                       \
    "u obradi")                                                                                    \
  X(kRequestActionMustBe, "action {0} must be permit or bar",                                      \
    "radnja {0} mora biti permit ili bar")                                                         \
  X(kRequestNumberMustBe, "directory number {0} must be 1 to 16 digits",                           \
    "imenički broj {0} mora imati 1 do 16 znamenki")                                               \
  X(kRequestProfileAndCategory, "a request names a profile or a category, not both",               \
    "zahtjev navodi profil ili kategoriju, ne oboje")                                              \
  X(kRequestNoClass, "a request needs a profile or a category",                                    \
    "zahtjev treba profil ili kategoriju")                                                         \
  X(kRequestReasonTooLong, "the reason must be one line of at most {0} characters, not {1}",       \
    "razlog mora biti jedan redak od najviše {0} znakova, a ne {1}")                               \
  /* audit */                                                                                      \
  X(kRequestCount, "{0} requests ", "Zahtjeva: {0} ")                                              \
  X(kWho, "Who", "Tko")                                                                            \
  X(kWhy, "Why", "Zašto")                                                                          \
  X(kAccounts, "Accounts", "Računi")                                                               \
  X(kAccountEventCount, "{0} logins, failures, logouts and account changes ",                      \
    "Prijave, neuspjele prijave, odjave i izmjene računa: {0} ")                                   \
  X(kWhen, "When", "Kada")                                                                         \
  X(kAccount, "Account", "Račun")                                                                  \
  X(kEvent, "Event", "Događaj")                                                                    \
  X(kAddress, "Address", "Adresa")                                                                 \
  X(kBy, "By", "Izvršio")                                                                          \
  X(kDetail, "Detail", "Pojedinosti")                                                              \
  X(kDueAt, ", due {0}", ", rok {0}")                                                              \
  X(kByCommandLine, "{0} (command line)",                                                          \
    "{0} (naredbeni redak)")                                                                       \
  X(kByConsole, "{0} (console)",                                                                   \
    "{0} (konzola)")                                                                               \
  X(kByRule, "rule {0}",                                                                           \
    "pravilo {0}")                                                                                 \
  X(kByBudget, "budget {0}",                                                                       \
    "proračun {0}")                                                                                \
  X(kBySchedule, "schedule {0}",                                                                   \
    "raspored {0}")                                                                                \
  X(kNotRecorded, "(not recorded)",                                                                \
    "(nije zabilježeno)")                                                                          \
  X(kRequestWhat, "{0} {1}, {2}",                                                                  \
    "{0} {1}, {2}")                                                                                \
  X(kEventLogin, "login",                                                                          \
    "prijava")                                                                                     \
  X(kEventLoginFailed, "login failed",                                                             \
    "neuspjela prijava")                                                                           \
  X(kEventLogout, "logout",                                                                        \
    "odjava")                                                                                      \
  X(kEventAccountAdded, "account added",                                                           \
    "račun dodan")                                                                                 \
  X(kEventAccountChanged, "account changed",                                                       \
    "račun izmijenjen")                                                                            \
  X(kEventAccountRemoved, "account removed",                                                       \
    "račun uklonjen")                                                                              \
  /* alerts */                                                                                     \
  X(kOpen, "open", "otvoreno")                                                                     \
  X(kAcknowledgedBy, "{0} by {1}", "{0}, potvrdio {1}")                                            \
  X(kAcknowledge, "Acknowledge", "Potvrdi")                                                        \
  X(kRaised, "Raised", "Nastalo")                                                                  \
  X(kKind, "Kind", "Vrsta")                                                                        \
  X(kSubject, "Subject", "Predmet")                                                                \
  X(kText, "Text", "Tekst")                                                                        \
  X(kDelivery, "Delivery", "Dostava")                                                              \
  X(kAcknowledged, "Acknowledged", "Potvrđeno")                                                    \
  X(kAlertAcknowledged, "alert #{0} acknowledged", "upozorenje #{0} potvrđeno")                    \
  X(kAlertCount, "{0} alerts. ", "Upozorenja: {0}. ")                                              \
  X(kOpenAlertCount, "{0} open alerts. ", "Otvorenih upozorenja: {0}. ")                           \
  X(kOnlyOpen, "Only the open ones", "Samo otvorena")                                              \
  X(kAllOfThem, "All of them", "Sva")                                                              \
  X(kNoAlert, "there is no alert #{0}",                                                            \
    "nema upozorenja #{0}")                                                                        \
  X(kAlertAcknowledgedAlready, "alert #{0} was acknowledged already, {1} by {2}",                  \
    "upozorenje #{0} već je potvrđeno: {1}, potvrdio {2}")                                         \
  X(kAlertIdMustBe, "id must be an alert's number",                                                \
    "id mora biti broj upozorenja")                                                                \
  /* statements */                                                                                 \
  X(kStatement, "Statement", "Obračun")                                                            \
  X(kNameDepartmentOrExtension, "Name a department or an extension.", "Navedite odjel ili lokal.") \
  X(kManagerOwnStatements, "a manager sees the statements of its own departments only",           \
    "voditelj vidi samo obračune svojih odjela")                                                   \
  X(kStatementMonthMustBe, "--month {0} must be YYYY-MM",                                          \
    "mjesec {0} mora biti u obliku GGGG-MM")                                                       \
  /* login and account */                                                                          \
  X(kUser, "User", "Korisnik")                                                                     \
  X(kPassword, "Password", "Lozinka")                                                              \
  X(kNoAccountYet, "no account yet: create one with  pbxhost user add NAME (then reload this "      \
    "page)",                                                                                       \
    "još nema nijednog računa: napravite ga naredbom  pbxhost user add NAME (zatim ponovno "       \
    "učitajte ovu stranicu)")                                                                      \
  X(kLoginOutOfDate, "the login form is out of date: log in again",                                \
    "obrazac za prijavu je zastario: prijavite se ponovno")                                        \
  X(kWrongLogin, "wrong user name or password", "pogrešno korisničko ime ili lozinka")             \
  X(kTooManyLogins, "too many failed logins: try again in {0} s",                                  \
    "previše neuspjelih prijava: pokušajte ponovno za {0} s")                                      \
  X(kYourAccount, "Your account", "Vaš račun")                                                     \
  X(kSignedInAs, "Signed in as {0}, role {1}.", "Prijavljeni ste kao {0}, uloga {1}.")             \
  X(kLanguage, "Language", "Jezik")                                                                \
  X(kLanguageOfBrowser, "as the browser asks", "prema pregledniku")                                \
  X(kLanguageSaved, "The language is saved.", "Jezik je spremljen.")                               \
  X(kLanguageNow, "The console is shown in {0}.", "Konzola je prikazana na jeziku: {0}.")

// The keys are generated from the rows of PBX_CONSOLE_TEXTS, so a key cannot exist without its
// texts, and a key used twice does not compile. They count up from 0 in row order: kMenuHome is 0,
// kMenuCalls 1, kMenuReports 2. A row put in the middle moves the numbers of all rows after it, so
// the number is good only within one build and must not be stored or sent. The enum is scoped, so
// short names such as kOpen, kFrom or kText stay out of the namespace and are written Text::kOpen.
enum class Text {
// Takes a whole row but keeps only its first part and adds a comma: X(kMenuHome, "Home",
// "Početna") becomes `kMenuHome,`. The two texts must still be named as parameters, because the
// preprocessor refuses a call with too few or too many arguments; this is what stops a row that
// lacks its Croatian text. Commas inside the quotes do not count as separators, and a long text
// may be cut into several literals side by side, which the compiler joins into one. The comma
// after the last key is allowed in an enum.
#define PBX_TEXT_KEY(key, english, croatian) key,
  PBX_CONSOLE_TEXTS(PBX_TEXT_KEY)
#undef PBX_TEXT_KEY
};

// The text of `key` in `language`, with "{0}", "{1}" ... replaced by
// `values` in their order (a place without a value stays as it is).
std::string Tr(Language language, Text key);
// For values written out at the call, as in Tr(language, Text::kFilterNumber, {"limit", "0", "1",
// "500"}), which in English reads "limit 0 must be a whole number from 1 to 500". A braced list
// could also make a vector, but overload resolution prefers the initializer_list, so such a call
// is not ambiguous. The number in a place picks the value, not where the place stands in the
// sentence: kPulseCount is "{0} pulses" in English and "impulsa: {0}" in Croatian, and both take
// the same single value. So both texts of a row must mean the same thing by the same number.
std::string Tr(Language language, Text key, std::initializer_list<std::string> values);
// For values gathered at run time or handed on from elsewhere, when their count is not fixed at
// the call. As in the overload above, the values are strings: the caller turns numbers, dates and
// money into text first, with DateShown or MoneyShown where a person reads them, and in the same
// language as the one passed here. The compiler cannot check the count against the places of the
// text. With three values for kCollectorText, which has places {0} to {3}, the page would show a
// bare "{3}" where the time belongs.
std::string Tr(Language language, Text key, const std::vector<std::string>& values);
// A name the code gives in English ("login failed", "extension") in
// `language`: the text `names` pairs it with, else the name as it is.
std::string TrName(Language language, const std::string& name,
                   std::initializer_list<std::pair<const char*, Text>> names);
// Both texts of `key`, for the checks of the catalogue.
std::string_view EnglishText(Text key);
// Unlike Tr, this and EnglishText take no language and no values, so the places are still in the
// text: kPulseCount gives "impulsa: {0}" here and "{0} pulses" there. That lets a check set the
// two side by side, for instance to see that both have the same places, and AllTexts gives the
// keys to go through. The view's size counts bytes, not letters: "Početna" has 7 letters but takes
// 8 bytes in UTF-8, as "č" takes two. A string_view also does not promise a closing zero, so its
// data() should not be passed on as a C string.
std::string_view CroatianText(Text key);
// Every key, in the catalogue's order.
std::vector<Text> AllTexts();

}  // namespace pbxhost::web
