/*
 * Differential and stress tests for the bounded functions. The first test opens two in-memory
 * connections, registers the bounded functions on one, and asserts that both return the same type
 * and bytes, or the same error, for each expression. The second runs inputs whose built-in cost
 * grows with the product of two lengths under a three-second deadline, checking the answer prefix
 * and, when timed, the elapsed time. Finally it sets the deadline in the past and expects every
 * function to fail with "interrupted".
 */
#include "modules/mcpserver/bounded_functions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace taskwren::mcpserver {
namespace {

using Conn = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

Conn open() {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The Conn closes its database with sqlite3_close when it is destroyed.
  return Conn(db, &sqlite3_close);
}

// The value of `SELECT expr` as its type and bytes, or the error.
std::string eval(sqlite3* db, const std::string& expr) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT " + expr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::string("prepare: ") + sqlite3_errmsg(db);
  std::string out;
  // Only the first row is read. A step that yields no row turns into the connection's error
  // message, so errors are compared too.
  if (sqlite3_step(st) == SQLITE_ROW) {
    const int type = sqlite3_column_type(st, 0);
    out = "type " + std::to_string(type);
    if (type != SQLITE_NULL) {
      // The value is read as a blob, so its bytes, embedded NULs included, are compared exactly,
      // with the type code in front.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
      out += ": " + std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
  } else {
    out = std::string("error: ") + sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return out;
}

TEST(BoundedFunctions, AnswerAsTheBuiltIns) {
  Conn builtin = open();
  Conn bounded = open();
  SQLBudget budget;
  ASSERT_TRUE(registerBoundedFunctions(bounded.get(), &budget).has_value());
  // The cases mix NULLs, blobs against texts, numbers read as text, embedded NULs, and invalid
  // UTF-8 cast to text, where character counting is easiest to get wrong.
  const std::vector<std::string> exprs = {
      // instr: characters for texts, bytes for blobs
      "instr('hello', 'l')", "instr('hello', 'lo')", "instr('hello', 'x')", "instr('hello', '')",
      "instr('', '')", "instr('', 'a')", "instr(NULL, 'a')", "instr('a', NULL)", "instr(NULL, NULL)",
      "instr('añb€c😀d', 'c')", "instr('añb€c😀d', 'd')", "instr('añb€c😀d', '€c')", "instr('ñ', 'ñ')",
      "instr(x'616263', x'63')", "instr(x'00ff00', x'ff')", "instr(x'c3a962', x'62')", "instr(x'c3a962', 'b')",
      "instr('éb', x'62')", "instr(x'', x'')", "instr(x'61', x'')", "instr(12345, 34)", "instr(1.5, '.')",
      "instr(12345, x'33')", "instr('aaab', 'aab')", "instr(CAST(x'80808061' AS TEXT), 'a')",
      "instr(CAST(x'80808061' AS TEXT), CAST(x'80' AS TEXT))", "instr(CAST(x'61808061' AS TEXT), CAST(x'8061' AS TEXT))",
      "instr(CAST(x'c3a9c3a9' AS TEXT), CAST(x'a9' AS TEXT))", "instr('ab' || char(0) || 'cd', 'c')",
      "instr('abc', 'abcd')",
      // replace
      "replace('hello', 'l', 'L')", "replace('hello', 'll', '')", "replace('aaaa', 'aa', 'b')",
      "replace('hello', '', 'x')", "replace(5, '', 'x')", "replace(12345, 3, 9)", "replace(NULL, 'a', 'b')",
      "replace('a', NULL, 'b')", "replace('a', 'a', NULL)", "replace(x'616263', 'b', 'X')",
      "replace('añb', 'ñ', 'n')", "replace('abc', CAST(x'00' AS TEXT), 'x')", "replace('', 'a', 'b')",
      "replace('abcabc', 'abc', 'xyzxyz')", "typeof(replace(5, '', 'x'))",
      // trim family with a set
      "trim('xxhixx', 'x')", "ltrim('xxhixx', 'x')", "rtrim('xxhixx', 'x')", "trim('  hi  ', '')",
      "trim('abcba', 'ab')", "trim('ñañ', 'ñ')", "trim('€a€', 'a€')", "trim(NULL, 'a')", "trim('a', NULL)",
      "trim(12300, '0')", "ltrim(x'616162', 'a')", "trim('aXa', 'a' || char(0) || 'X')",
      "trim(CAST(x'c3a961' AS TEXT), CAST(x'c3' AS TEXT))", "trim(CAST(x'c3c3a9' AS TEXT), CAST(x'c3c3a9' AS TEXT))",
      "rtrim(CAST(x'61c3a9' AS TEXT), CAST(x'a9c3a9' AS TEXT))", "typeof(trim(5, ''))",
      "hex(trim(CAST(x'c0c080c0c0808061c0' AS TEXT), CAST(x'c0c080c08080' AS TEXT)))",
      "hex(trim(CAST(x'c0c080c0c0808061c080' AS TEXT), CAST(x'c08080c080c0' AS TEXT)))",
      // like and glob, as operators and functions
      "'Hello' LIKE 'h%'", "'Hello' LIKE 'H_llo'", "'Hello' LIKE '%x%'", "'HÉllo' LIKE 'hé%'", "'a' LIKE ''",
      "'' LIKE '%'", "NULL LIKE 'a'", "'a' LIKE NULL", "'a%b' LIKE 'a\\%b' ESCAPE '\\'",
      "'axb' LIKE 'a\\%b' ESCAPE '\\'", "'a%b' LIKE 'a%%b' ESCAPE '%'", "'axb' LIKE 'a%%b' ESCAPE '%'",
      "'ab' LIKE 'a%' ESCAPE '%'", "'a_b' LIKE 'a__b' ESCAPE '_'", "'axb' LIKE 'a__b' ESCAPE '_'",
      "'axyb' LIKE 'a%b' ESCAPE '_'", "'ab' LIKE 'ab' ESCAPE 'ab'", "'ab' LIKE 'ab' ESCAPE ''",
      "'ab' LIKE 'ab' ESCAPE NULL", "'a€b' LIKE 'a€_' ESCAPE '€'", "'a_b' LIKE 'a€_b' ESCAPE '€'",
      "like('a%', 'abc')", "like('a!%', 'a%', '!')", "12345 LIKE '12%'", "x'616263' LIKE 'a_c'",
      "'abc' GLOB 'a*'", "'abc' GLOB 'A*'", "'abc' GLOB '?b?'", "'abc' GLOB '*[bx]*'", "'abc' GLOB '*[^a-c]*'",
      "'a]c' GLOB 'a[]]c'", "'abc' GLOB 'a[b'", "'a*c' GLOB 'a[*]c'", "glob('*c', 'abc')", "NULL GLOB 'a'",
      "('a' || char(0) || 'b') LIKE 'a'", "'ab' LIKE ('a' || char(0) || 'x')",
  };
  for (const std::string& e : exprs) {
    SCOPED_TRACE(e);
    EXPECT_EQ(eval(bounded.get(), e), eval(builtin.get(), e));
  }
  // Limits the built-ins keep.
  sqlite3_limit(builtin.get(), SQLITE_LIMIT_LENGTH, 1000);
  sqlite3_limit(bounded.get(), SQLITE_LIMIT_LENGTH, 1000);
  sqlite3_limit(builtin.get(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 10);
  sqlite3_limit(bounded.get(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 10);
  for (const std::string& e : {
           std::string("length(replace(printf('%.*c', 600, 'a'), 'a', 'bb'))"),
           std::string("length(replace(printf('%.*c', 500, 'a'), 'a', 'bb'))"),
           std::string("'a' LIKE printf('%.*c', 11, '%')"),
           std::string("'a' LIKE printf('%.*c', 10, '%')"),
       }) {
    SCOPED_TRACE(e);
    EXPECT_EQ(eval(bounded.get(), e), eval(builtin.get(), e));
  }
}

// Shapes whose built-in cost grows with the product of two lengths: each
// gives the right answer at once, or stops at the deadline.
#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's memmem checks the whole rest of the text at every
// call, so a text of millions of matches costs it quadratic time: under it
// only the answers are checked.
constexpr bool kTimed = false;
#else
constexpr bool kTimed = true;
#endif

// Each case must finish near the deadline, whichever path it takes.
TEST(BoundedFunctions, HostileShapesStayWithinTheBudget) {
  Conn bounded = open();
  SQLBudget budget;
  ASSERT_TRUE(registerBoundedFunctions(bounded.get(), &budget).has_value());
  // An 8 MiB length limit lets the four-million-byte inputs and the replace outputs fit.
  sqlite3_limit(bounded.get(), SQLITE_LIMIT_LENGTH, 8 << 20);
  const std::string a4m = "printf('%.*c', 4000000, 'a')";
  const std::string a2m_b = "(printf('%.*c', 2000000, 'a') || 'b')";
  auto leads = [](int n) {
    // Yields n bytes of 0xC0 cast to text: the hex of n zero bytes has each "00" rewritten to "c0"
    // and is then decoded.
    return "CAST(unhex(replace(hex(zeroblob(" + std::to_string(n) + ")), '00', 'c0')) AS TEXT)";
  };
  // Joins 3,001 characters, each 0xC0 followed by i continuation bytes for i from 0 to 3,000, so
  // the set has 3,001 distinct lengths and trim checks the budget at every step.
  const std::string manyLengths =
      "(WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM r WHERE i<3000) SELECT "
      "group_concat(CAST(x'c0' || unhex(replace(hex(zeroblob(i)), '00', '80')) AS TEXT), '') FROM r)";
  struct Case {
    std::string expr;
    std::string want;  // prefix of eval's answer
  };
  const std::vector<Case> cases = {
      {"instr(" + a4m + ", " + a2m_b + ")", "type 1: 0"},
      {"instr(" + a4m + " || 'b', " + a2m_b + ")", "type 1: 2000001"},
      {"instr(CAST(" + a4m + " AS BLOB), CAST(" + a2m_b + " AS BLOB))", "type 1: 0"},
      {"length(replace(" + a4m + ", " + a2m_b + ", 'x'))", "type 1: 4000000"},
      {"length(replace(" + a4m + ", 'a', ''))", "type 1: 0"},
      {"length(trim(" + a4m + ", printf('%.*c', 2000000, 'b') || 'a'))", "type 1: 0"},
      {"length(ltrim(" + a4m + ", printf('%.*c', 2000000, 'b') || 'a'))", "type 1: 0"},
      {"length(rtrim(" + a4m + ", printf('%.*c', 2000000, 'b') || 'a'))", "type 1: 0"},
      {"length(trim(" + a4m + ", 'a'))", "type 1: 0"},
      {a4m + " LIKE ('%' || printf('%.*c', 40000, 'a') || 'b')", "error: LIKE or GLOB too costly"},
      {a4m + " GLOB ('*' || printf('%.*c', 40000, 'a') || 'b')", "error: LIKE or GLOB too costly"},
      {a4m + " GLOB ('*[' || printf('%.*c', 40000, 'b') || ']')", "error: LIKE or GLOB too costly"},
      {a4m + " LIKE '%aab%'", "type 1: 0"},
      // Invalid UTF-8: a set of 3,000 characters of as many lengths, each
      // step looking up every length.
      {"length(ltrim(" + leads(1000000) + ", " + manyLengths + "))", "error: interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // The flag is reset as well as the deadline, because over() keeps timed_out once it is set.
    budget.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    budget.timed_out = false;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string got = eval(bounded.get(), c.expr);
    if (kTimed) {
      // Half a second is allowed past the three-second deadline for setup and the final budget
      // check.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
    }
    // Only a prefix is compared, and the first 200 bytes are printed on failure, since a result
    // can be megabytes long.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got.substr(0, 200);
  }
  // Past the deadline every call stops at once.
  budget.deadline = std::chrono::steady_clock::now();
  budget.timed_out = false;
  for (const std::string e : {"instr('a', 'a')", "replace('a', 'a', 'b')", "trim('a', 'a')", "'a' LIKE 'a'"}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(eval(bounded.get(), e), "error: interrupted");
  }
  // The flag stays set after the expired calls, showing over() latched it.
  EXPECT_TRUE(budget.timed_out);
}

}  // namespace
}  // namespace taskwren::mcpserver
