// A stop captured around a call and raised again at its turn: what it keeps
// of each kind of stop, and when the message of an Exit is shown.
#include "state/failure.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "raised.h"

namespace korva {
namespace {

TEST(Stop, KeepsWhatACallRaisesAndRaisesItAgainOnce) {
  const std::string memory = failure_line("out of memory while reserving a table");
  const struct {
    const char* what;
    std::function<void()> call;
    std::string raised;      // what raising the stop raises
    std::string at_capture;  // standard error while the call runs
    std::string at_raise;    // standard error when the stop is raised
  } cases[] = {
      {"nothing", [] {}, "nothing", "", ""},
      {"a run-time failure", [] { fail_memory("a table"); }, "exit 2 " + memory, "", memory + "\n"},
      {"a fatal stop", [] { stop("* ERROR * stopped"); }, "exit 1 * ERROR * stopped", "", "* ERROR * stopped\n"},
      {"a stop shown before",
       [] {
         Exit e{1, "shown before"};
         show(e);
         throw e;
       },
       "exit 1 shown before", "shown before\n", ""},
      {"memory running out", [] { throw std::bad_alloc(); }, "bad_alloc", "", ""},
      {"a cancel", [] { throw Cancelled{}; }, "cancelled", "", ""},
      {"another exception", [] { throw std::runtime_error("odd"); }, "exception odd", "", ""},
      {"anything thrown", [] { throw 7; }, "int 7", "", ""},
  };
  for (const auto& c : cases) {
    Stop s;
    testing::internal::CaptureStderr();
    const bool ended = s.capture(c.call);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.at_capture) << c.what;
    EXPECT_EQ(ended, c.raised == "nothing") << c.what;
    EXPECT_EQ(s.held(), !ended) << c.what;

    // Raised inside another capture (ahead of the output order again), the
    // message still waits.
    Stop outer;
    testing::internal::CaptureStderr();
    outer.capture([&] { s.raise_if_held(); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_FALSE(s.held()) << c.what << ": raised, the stop holds nothing";

    testing::internal::CaptureStderr();
    EXPECT_EQ(raised([&] { outer.raise_if_held(); }), c.raised) << c.what;
    EXPECT_EQ(raised([&] { outer.raise_if_held(); }), "nothing") << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.at_raise) << c.what;
  }
}

}  // namespace
}  // namespace korva
