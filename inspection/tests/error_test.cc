/*
 * Checks how an error collects context and how its chain is printed, then how errors are made from
 * errno and how Result passes context on. The report cases build a chain from the innermost
 * message outwards and compare both the stored chain and the printed text.
 */
#include "utils/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace inspection {
namespace {

struct ReportCase {
  const char* name;
  std::vector<std::string> chain;  // outermost first
  std::string report;
  friend void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
};

class ErrorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, FormatsTheChain) {
  const ReportCase& c = GetParam();
  // Starts with the root cause, so a case needs at least one message.
  Error error(c.chain.back());
  // The index is tested before it is lowered, so an unsigned counter can run down to 0. With three
  // messages it wraps index 1 and then 0; with one it does nothing.
  for (size_t i = c.chain.size() - 1; i-- > 0;) error = std::move(error).context(c.chain[i]);
  EXPECT_EQ(error.chain(), c.chain);
  EXPECT_EQ(error.report(), c.report);
}

// A single cause is indented by four spaces without a number, while two or more are numbered from
// 0. Further lines of a cause align with its first: four spaces, or seven when numbered. A line
// feed at the end of a cause therefore leaves a line of four spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorReport,
    testing::Values(
        ReportCase{"NoCause", {"Unable to get the path of dev image."}, "Error: Unable to get the path of dev image.\n"},
        ReportCase{"OneCause",
                   {"Failed to load config.", "No such file or directory (os error 2)"},
                   "Error: Failed to load config.\n\nCaused by:\n    No such file or directory (os error 2)\n"},
        ReportCase{"NumberedCauses",
                   {"Failed to collect \"device_ap_ro_hash\".", "Failed to get AP RO hash sections.",
                    "TRX not found in BIOS file"},
                   "Error: Failed to collect \"device_ap_ro_hash\".\n\nCaused by:\n"
                   "    0: Failed to get AP RO hash sections.\n    1: TRX not found in BIOS file\n"},
        ReportCase{"MultiLineSingleCause",
                   {"Failed to collect \"x\".", "Process returns error code: 3\nstderr: boom\n"},
                   "Error: Failed to collect \"x\".\n\nCaused by:\n    Process returns error code: 3\n"
                   "    stderr: boom\n    \n"},
        ReportCase{"MultiLineNumberedCause",
                   {"top", "middle", "first\nsecond"},
                   "Error: top\n\nCaused by:\n    0: middle\n    1: first\n       second\n"},
        ReportCase{"MultiLineTopMessage", {"line one\nline two"}, "Error: line one\nline two\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Error, OsErrorsCarryTheSystemMessageAndNumber) {
  EXPECT_EQ(Error::from_errno(ENOENT).message(), "No such file or directory (os error 2)");
  // Set directly before the call, because other library calls may change errno in between.
  errno = EACCES;
  EXPECT_EQ(Error::last_os_error().message(), "Permission denied (os error 13)");
}

TEST(Error, ResultContextWrapsOnlyFailures) {
  Result<int> good = 7;
  // On success the context text is dropped and the value moves through unchanged.
  Result<int> wrapped = std::move(good).context("ignored");
  ASSERT_TRUE(wrapped.ok());
  EXPECT_EQ(*wrapped, 7);

  Result<void> bad = Error("cause");
  Result<void> outer = std::move(bad).context("outer");
  ASSERT_FALSE(outer.ok());
  EXPECT_EQ(outer.error().chain(), (std::vector<std::string>{"outer", "cause"}));
}

}  // namespace
}  // namespace inspection
