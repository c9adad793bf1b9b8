#include "state/textio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "allocations.h"
#include "state/failure.h"
#include "state/interrupts.h"
#include "testutil.h"

namespace korva {
namespace {

struct FCase {
  double v;
  int w, d;
  const char* out;
};

TEST(FieldFormat, FixedPointRules) {
  const double inf = std::numeric_limits<double>::infinity();
  const FCase cases[] = {
      {1.23456, 8, 4, "  1.2346"},
      {-1.23456, 8, 4, " -1.2346"},
      {0.5, 8, 4, "  0.5000"},
      {0.5, 5, 4, ".5000"},           // leading 0 dropped only when it would overflow
      {-0.5, 6, 4, "-.5000"},
      {-0.5, 5, 4, "*****"},
      {123.0, 19, 0, "               123."},
      {15.0, 19, 0, "                15."},
      {0.4, 3, 0, " 0."},
      {-100.0, 8, 4, "********"},    // too wide: asterisks over the whole field
      {1000.0, 8, 4, "********"},
      {999.99995, 8, 4, "********"}, // rounds up to 1000.0000
      {-99.99994, 8, 4, "-99.9999"},
      {-0.00001, 8, 4, "  0.0000"},  // no minus sign when every digit is zero
      {-0.0, 7, 3, "  0.000"},
      {10.0000005, 7, 3, " 10.000"},
      {1.7976931348623157e308, 8, 4, "********"},
      {std::nan(""), 8, 4, "     NaN"},
      {inf, 10, 1, "       Inf"},
      {-inf, 10, 1, "      -Inf"},
      {-inf, 3, 1, "***"},
      {16.73726, 11, 3, "     16.737"},
  };
  for (const FCase& c : cases) {
    EXPECT_EQ(fmt_f(c.v, c.w, c.d), c.out) << c.v << " F" << c.w << "." << c.d;
  }
}

// Fw.d as printf's %.*f gives the digits, with the field rules on top: no
// minus sign when every printed digit is zero, a leading zero dropped only
// when the field would overflow, asterisks when it does not fit.
std::string printf_field(double v, int w, int d) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", d, v);
  std::string s(buf);
  if (d == 0) s += '.';
  bool neg = s[0] == '-';
  if (neg && s.find_first_of("123456789") == std::string::npos) {
    s.erase(0, 1);
    neg = false;
  }
  if (int(s.size()) > w) {
    const std::size_t z = neg ? 1 : 0;
    if (s.size() > z + 1 && s[z] == '0' && s[z + 1] == '.') s.erase(z, 1);
  }
  if (int(s.size()) > w) return std::string(std::size_t(w), '*');
  return std::string(std::size_t(w) - s.size(), ' ') + s;
}

// Every F field of the program's layouts against printf, on values of every
// size, on values whose digits end in a 5 just past the last decimal (the
// ties, exact in binary: odd multiples of 2^-(d+1)) and next to them, and on
// values near a power of ten, where the field overflows.
TEST(FieldFormat, FixedPointAgreesWithPrintf) {
  const struct {
    int w, d;
  } fields[] = {{8, 4}, {10, 5}, {11, 3}, {10, 1}, {7, 3}, {15, 3}, {12, 8}, {19, 0}, {24, 12}, {5, 4}, {3, 0}};
  std::mt19937_64 rng(16);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> power(-12, 20);
  std::uniform_int_distribution<long long> odd(-(1LL << 40), 1LL << 40);
  int compared = 0;
  for (const auto& f : fields) {
    std::vector<double> values = {0.0, -0.0, 0.5, -0.5, 1.5, 2.5, -2.5, 1e300, -1e300, 5e-324, 1.7976931348623157e308};
    for (int k = 0; k < 12000; ++k) {
      values.push_back(unit(rng) * std::pow(10.0, power(rng)));
      const double tie = double(odd(rng) | 1) / std::ldexp(1.0, f.d + 1 + int(rng() % 3));
      values.push_back(tie);
      values.push_back(std::nextafter(tie, 0.0));
      values.push_back(std::nextafter(tie, 1e300));
      const double edge = std::pow(10.0, f.w - f.d - 2) - 0.5 * std::pow(10.0, -f.d);
      values.push_back(edge * (1 + 1e-15 * unit(rng)) * (k % 2 ? 1 : -1));
    }
    for (double v : values) {
      ASSERT_EQ(fmt_f(v, f.w, f.d), printf_field(v, f.w, f.d)) << std::hexfloat << v << " F" << f.w << "." << f.d;
      ++compared;
    }
  }
  EXPECT_GT(compared, 500000);
}

TEST(FieldFormat, IntegerAndText) {
  EXPECT_EQ(fmt_i(5, 4), "   5");
  EXPECT_EQ(fmt_i(-12, 4), " -12");
  EXPECT_EQ(fmt_i(12345, 4), "****");
  EXPECT_EQ(fmt_i(-123, 3), "***");
  EXPECT_EQ(fmt_a("L1", 12), "          L1");   // right-justified
  EXPECT_EQ(fmt_a("ABCDEFGH", 4), "ABCD");      // leftmost w characters
}

class TextUnit : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path(const std::string& n) { return dir.path(n); }
  std::string written(int unit, const std::string& n) {
    close_unit(unit);
    return read_file(path(n));
  }
  void TearDown() override { close_all(); }
};

TEST_F(TextUnit, LayoutsWriteRecordsAsNoted) {
  open_new(60, path("o.txt"));
  wr(60, R"(/, 2X, "Non-equivalent permutations", F19.0, /)", {15.0});
  wr(60, "100I4", {1, 2, 3, 4, 5, 6, 0});
  wr(60, "1000(3X, A, 2X, 3(1X, F8.4), /)", {"L", 1.0, 0.0, -1.0, "L", 0.5, 0.25, 2.0});
  wr(60, R"(80("-"))");
  wr(60, R"("a", 5X)");          // nX at the end of a record adds nothing
  wr(60, R"("a", 2X, "b")");
  wr(60, "A12, A", {"L1", Text<6>("ab")});
  EXPECT_EQ(written(60, "o.txt"),
            "\n"
            "  Non-equivalent permutations                15.\n"
            "\n"
            "   1   2   3   4   5   6   0\n"
            "   L     1.0000   0.0000  -1.0000\n"
            "   L     0.5000   0.2500   2.0000\n"
            "\n" +
                std::string(80, '-') +
                "\n"
                "a\n"
                "a  b\n"
                "          L1ab    \n");
}

TEST_F(TextUnit, LongRecordsAndNonAdvancingWrites) {
  open_new(61, path("t.txt"));
  Vals v;
  for (int i = 1; i <= 61; ++i) v << i;
  wr(61, "100I4", v);
  wr_na(61, R"(1X, A15)", {Text<15>("abc")});
  wr_na(61, R"(",", 1X, F11.3)", {2.5});
  wr(61, "A");  // ends the open record and adds nothing
  std::string s = written(61, "t.txt");
  std::string first = s.substr(0, s.find('\n'));
  EXPECT_EQ(first.size(), 244u);
  EXPECT_EQ(s.substr(245), " abc            ,       2.500\n");
}

TEST_F(TextUnit, SteppingBackAfterWriteReplacesTheRecord) {
  open_new(60, path("r.txt"));
  wr(60, "A", {"one"});
  wr(60, "A", {"two"});
  backspace(60);
  wr(60, "A", {"three"});
  EXPECT_EQ(written(60, "r.txt"), "one\nthree\n");
}

// A file-size limit on this test process, with SIGXFSZ ignored: a write
// past it stops part-way, and the next one fails.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &action_);
    struct rlimit lower = before_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::sigaction(SIGXFSZ, &action_, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit before_ {};
  struct sigaction action_ {};
};

// However a write after the last commit fails (cutting a record, or after
// an early write of whole records past 1 MiB), the file is left as it was
// at that commit, and the failure is said; when memory runs out with the
// disk, the same, and the exit path writes nothing more.
TEST_F(TextUnit, FailedWriteLeavesTheFileAsAtItsLastCommit) {
  enum End { COMMIT, CLOSE, EXIT_PATH };
  const std::string record(99, 'r');  // 100 bytes a record
  struct Case {
    const char* name;
    int records;  // written after the commit
    rlim_t limit;
    End end;
    bool no_memory = false;  // from the end on, every allocation fails
  } cases[] = {
      {"CommitCutsARecord", 3, 157, COMMIT},
      {"CloseCutsARecord", 3, 157, CLOSE},
      {"ExitPathCloseCutsARecord", 3, 157, EXIT_PATH},
      // Pending records pass 1 MiB twice: the first early write fits, the second does not.
      {"EarlyWritesOfAnUnfinishedStructure", 25000, rlim_t(1.5 * (1 << 20)), COMMIT},
      {"CommitCutsARecordWithoutMemory", 3, 157, COMMIT, true},
      {"CloseCutsARecordWithoutMemory", 3, 157, CLOSE, true},
      {"ExitPathCloseCutsARecordWithoutMemory", 3, 157, EXIT_PATH, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("o.txt");
    open_new(60, file);
    wr(60, "A", {"header"});
    commit_all();
    std::string failure;
    testing::internal::CaptureStderr();
    {
      const FileSizeLimit limit(c.limit);
      std::optional<allocations::Failing> no_memory;
      try {
        for (int k = 0; k < c.records; ++k) wr(60, "A", {record});
        if (c.no_memory) no_memory.emplace();
        if (c.end == COMMIT) commit_all();
        if (c.end == CLOSE) close_unit(60);
        if (c.end == EXIT_PATH) failure = close_all().message;
      } catch (Exit& e) {
        failure = std::move(e.message);
      } catch (const std::bad_alloc&) {
        no_memory.reset();
        failure = "std::bad_alloc";
      }
      if (no_memory) {
        EXPECT_EQ(close_all().status, 0) << "a failure after the one said";
      }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure, "korva: run-time error: write error (unit 60, file " + file + ")");
    close_all();
    EXPECT_EQ(read_file(file), "header\n");
  }
}

// An open record at the exit that memory cannot join to the records before
// it still goes to the file whole, after them; nothing is thrown.
TEST_F(TextUnit, ExitPathWritesAnOpenRecordWithoutMemory) {
  const std::string file = path("o.txt");
  open_new(60, file);
  wr(60, "A", {"ended"});
  const std::string open(200, 'o');
  wr_na(60, "A", {open});
  Exit lost;
  {
    const allocations::Failing no_memory;
    EXPECT_NO_THROW(lost = close_all());
  }
  EXPECT_EQ(lost.status, 0) << lost.message;
  EXPECT_EQ(read_file(file), "ended\n" + open + "\n");
}

// A standard output that fails at the exit, as it ends an open record,
// does not keep the records of the other files from being written.
TEST_F(TextUnit, ExitPathWritesTheFilesAfterStandardOutputFails) {
  const std::string out = path("stdout.txt"), file = path("o.txt");
  open_fd(U_STDOUT, ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), "standard output");
  const std::string prompt(100, 'p');
  wr_na(U_STDOUT, "A", {prompt});
  open_new(60, file);
  wr(60, "A", {"pending"});
  Exit lost;
  {
    const FileSizeLimit limit(prompt.size());  // room for the records of o.txt, not for the newline
    lost = close_all();
  }
  open_fd(U_STDOUT, 1, "standard output");
  EXPECT_EQ(lost.message, "korva: run-time error: write error (unit 6, standard output)");
  EXPECT_EQ(read_file(out), prompt);
  EXPECT_EQ(read_file(file), "pending\n");
}

// The regular files get the records of a commit under one hold of the
// interrupts (one change of the signal mask, whatever the files and
// records), so that an interrupt finds them all at the same structure; a
// hold inside another changes nothing.
TEST_F(TextUnit, OneInterruptHoldOverTheCommitOfAllRegularFiles) {
  open_new(60, path("a.txt"));
  open_new(61, path("b.txt"));
  open_new(63, path("c.txt"));
  for (int k = 0; k < 3; ++k)
    for (int unit : {60, 61, 63}) wr(unit, "A, /, A", {"one", "two"});
  long before = interrupts::holds_taken();
  commit_all();
  EXPECT_EQ(interrupts::holds_taken() - before, 1);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGINT)) << "the interrupts are still held after the commit";
  before = interrupts::holds_taken();
  {
    const interrupts::Held outer;
    const interrupts::Held inner;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGINT));
  }
  EXPECT_EQ(interrupts::holds_taken() - before, 1);
  for (const char* f : {"a.txt", "b.txt", "c.txt"})
    EXPECT_EQ(read_file(path(f)), "one\ntwo\none\ntwo\none\ntwo\n") << f;
}

TEST_F(TextUnit, FreeFormatReads) {
  write_file(path("in.txt"),
             "6 0\n"
             "6,0\n"
             "6\n"
             "\n"
             "  7\n"
             "1 2 / 9\n"
             "1,2\n"
             "1,2\n"
             "1.0e-3 2.5d0 -0.25 3 +4.\n"
             "\t8\t9\n"
             "'a b,c' next\n");
  ASSERT_TRUE(open_old(50, path("in.txt")));
  int a = -1, b = -1, c = -1;
  rd(50, {a, b});
  EXPECT_EQ(a * 10 + b, 60);
  rd(50, {a, b});
  EXPECT_EQ(a * 10 + b, 60);
  rd(50, {a, b});  // the second value comes from a later record
  EXPECT_EQ(a, 6);
  EXPECT_EQ(b, 7);
  c = 42;
  rd(50, {a, b, c});  // a slash ends the list: c keeps its value
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 42);
  Text<10> t;
  rd(50, {t});
  EXPECT_EQ(t.view(), "1         ");
  rd(50, {a, b});
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  double x = 0, y = 0, z = 0, u = 0, v = 0;
  rd(50, {x, y, z, u, v});
  EXPECT_DOUBLE_EQ(x, 1.0e-3);
  EXPECT_DOUBLE_EQ(y, 2.5);
  EXPECT_DOUBLE_EQ(z, -0.25);
  EXPECT_DOUBLE_EQ(u, 3.0);
  EXPECT_DOUBLE_EQ(v, 4.0);
  rd(50, {a, b});  // tabs separate like blanks
  EXPECT_EQ(a * 10 + b, 89);
  Text<8> q;
  rd(50, {q});
  EXPECT_EQ(q.view(), "a b,c   ");
  EXPECT_FALSE(try_rd(50, {a}));
}

// Real values are read as strtod reads them (the token's "d" exponent taken
// as "e"): the nearest double, bit for bit, whatever the digits, including
// values next to the largest double and below the least one; a value past
// the largest double cannot be read.
TEST_F(TextUnit, RealValuesAsStrtodReadsThem) {
  std::mt19937_64 rng(52);
  std::uniform_int_distribution<int> digit(0, 9), length(1, 22), exponent(-330, 330);
  std::vector<std::string> tokens = {"1.", ".5", "-.5", "+1.25", "-0", "0.0", "1e308", "1.7976931348623157e308",
                                     "4.9e-324", "2e-324", "1e-400", "-1e-400", "1.5D3", "2.5d-2", "7E+2",
                                     "000001.50000", "12345678901234567890123", "0.1", "0.3"};
  for (int k = 0; k < 20000; ++k) {
    std::string t = k % 2 ? "-" : "";
    for (int i = length(rng); i > 0; --i) t += char('0' + digit(rng));
    if (k % 3 != 0) {
      t += '.';
      for (int i = length(rng) - 4; i > 0; --i) t += char('0' + digit(rng));
    }
    if (k % 4 == 0) t += (k % 8 ? "e" : "D") + std::to_string(exponent(rng));
    tokens.push_back(t);
  }
  std::string text;
  for (const std::string& t : tokens) text += t + "\n";
  write_file(path("reals.txt"), text);
  ASSERT_TRUE(open_old(50, path("reals.txt")));
  int read = 0;
  for (const std::string& t : tokens) {
    std::string c = t;
    for (char& ch : c)
      if (ch == 'd' || ch == 'D') ch = 'e';
    errno = 0;
    const double want = std::strtod(c.c_str(), nullptr);
    const bool overflow = errno == ERANGE && std::isinf(want);
    double got = -1;
    const MessagesDeferred quiet;
    try {
      rd(50, {got});
    } catch (const Exit& e) {
      EXPECT_TRUE(overflow) << t << ": " << e.message;
      continue;
    }
    EXPECT_FALSE(overflow) << t << " read as " << got;
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << t << ": " << got << " against " << want;
    ++read;
  }
  EXPECT_GT(read, 15000);
  close_unit(50);
}

TEST_F(TextUnit, UnreadableValuesAndEndOfFileAreRunTimeFailures) {
  const char* bad[] = {"abc\n", "1.5\n", "99999999999\n", "1e400\n", "--1\n", "0x10\n"};
  for (const char* rec : bad) {
    write_file(path("bad.txt"), rec);
    ASSERT_TRUE(open_old(50, path("bad.txt")));
    int i = 0;
    double d = 0;
    testing::internal::CaptureStderr();
    try {
      if (std::string(rec) == "1.5\n" || std::string(rec) == "99999999999\n") rd(50, {i});
      else rd(50, {d});
      ADD_FAILURE() << "no failure for " << rec;
    } catch (const Exit& e) {
      EXPECT_EQ(e.status, 2);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("unit 50"), std::string::npos) << err;
    EXPECT_NE(err.find("bad.txt"), std::string::npos) << err;
  }
  write_file(path("short.txt"), "1\n");
  ASSERT_TRUE(open_old(50, path("short.txt")));
  int a = 0, b = 0;
  testing::internal::CaptureStderr();
  try {
    rd(50, {a, b});
    ADD_FAILURE();
  } catch (const Exit& e) {
    EXPECT_EQ(e.status, 2);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("end of file"), std::string::npos);
}

TEST_F(TextUnit, WholeRecordsFixedFieldsAndSteppingBack) {
  std::string longline(10000, 'x');
  write_file(path("rec.txt"), "ABCDEFGHIJKL\n" + longline + "\nH1  abcd  1.5 2 3\nshort\n");
  ASSERT_TRUE(open_old(50, path("rec.txt")));
  Text<15> a;
  rdrec(50, {field(a, 8)});  // A8 into 15 characters: 8 characters and 7 blanks
  EXPECT_EQ(a.view(), "ABCDEFGH       ");
  backspace(50);
  Text<80> line;
  rdrec(50, {line});
  EXPECT_EQ(line.trim(), "ABCDEFGHIJKL");
  rdrec(50, {line});
  EXPECT_EQ(line.view(), std::string(80, 'x'));
  Text<4> sym;
  Text<10> aux;
  rdchars_na(50, {sym, field(aux, 4)});
  double x, y, z;
  rd(50, {x, y, z});
  EXPECT_EQ(sym.view(), "H1  ");
  EXPECT_EQ(aux.view(), "abcd      ");
  EXPECT_DOUBLE_EQ(x + y + z, 6.5);
  testing::internal::CaptureStderr();
  try {
    Text<10> ten;
    rdchars_na(50, {ten});  // "short" has 5 characters
    ADD_FAILURE();
  } catch (const Exit& e) {
    EXPECT_EQ(e.status, 2);
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(TextUnit, NextlineSkipsBlankAndCommentRecords) {
  write_file(path("n.txt"),
             "\n"
             "     ! a comment\n" +
                 std::string(80, ' ') + "beyond column 80\n" +
                 "\t\n"
                 "  data ! remark\n"
                 "!\n"
                 "\n");
  ASSERT_TRUE(open_old(50, path("n.txt")));
  nextline(50);
  Text<80> line;
  rdrec(50, {line});
  EXPECT_EQ(line.trim(), "\t");  // a record of tabs is significant
  nextline(50);
  nextline(50);  // already at a significant record: stays there
  rdrec(50, {line});
  EXPECT_EQ(line.trim(), "  data ! remark");
  nextline(50);  // only comments and blanks left: end of file
  EXPECT_FALSE(try_rdrec(50, {line}));
  nextline(50);  // quiet at the end of the file
}

TEST_F(TextUnit, EmptyAndBinaryFiles) {
  write_file(path("empty.txt"), "");
  ASSERT_TRUE(open_old(50, path("empty.txt")));
  nextline(50);
  int a = 0;
  EXPECT_FALSE(try_rd(50, {a}));
  write_file(path("bin.txt"), std::string("\x01\x02\0\xff 7\n", 6));
  ASSERT_TRUE(open_old(50, path("bin.txt")));
  testing::internal::CaptureStderr();
  EXPECT_THROW(rd(50, {a}), Exit);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(open_old(51, path("missing.txt")));
  EXPECT_FALSE(open_old(51, dir.path("")));  // a directory is no input file
}

}  // namespace
}  // namespace korva
