// Tests of the configuration: the argument loop, the environment and env
// file merge, every default, every error text and the order in which errors
// are found; the usage text; durations, whole numbers, origins and pinned
// keys, checked as text and decoded.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "qm/daemon/config.hpp"
#include "qm/daemon/env_file.hpp"
#include "qm/daemon/usage.hpp"

namespace qm::daemon {
namespace {

const std::string KEY43(43, 'A');

// The smallest environment that parse_config accepts once a workspace is named: one token and one
// URL. Tests that look for other errors use it so that a missing token or URL is not what they get
// back.
Environment base_env() { return {{"QUILLMERE_TOKEN", "tok"}, {"ZENTRI_API_ROOT", "https://svc.example"}}; }

// Success comes back as a marker text instead of a call to error() on a result that holds a value,
// so a case that wrongly passes shows up as a plain string mismatch.
std::string error_of(const std::vector<std::string>& args, const Environment& env = base_env()) {
  auto r = parse_config(args, env);
  return r.has_value() ? std::string("(no error)") : r.error().text;
}

// ADD_FAILURE is used because the ASSERT macros return from the enclosing function without a value
// and so cannot stand in one that returns a config. The test is marked failed but goes on with a
// default config, so further mismatches may follow the first real error.
DaemonConfig config_of(const std::vector<std::string>& args, const Environment& env = base_env()) {
  auto r = parse_config(args, env);
  if (!r.has_value()) {
    ADD_FAILURE() << "unexpected error: " << r.error().text;
    return DaemonConfig{};
  }
  return std::move(*r);
}

// Only the workspace is given on the command line; the URL and token come from base_env. A
// Duration is written as whole seconds, then nanoseconds, so {10, 0} is ten seconds. An empty
// optional is how an unset decide URL or memory budget is told apart from a set one.
TEST(ParseConfig, Defaults) {
  DaemonConfig c = config_of({"--workspace", "/ws"});
  EXPECT_EQ(c.workspace, "/ws");
  EXPECT_EQ(c.url, "https://svc.example");
  EXPECT_EQ(c.token.view(), "tok");
  EXPECT_EQ(c.realtime_hosts, "");
  EXPECT_TRUE(c.pinned_keys.empty());
  EXPECT_FALSE(c.decide_url.has_value());
  EXPECT_EQ(c.idle_seconds, 1800u);
  EXPECT_EQ(c.warm_timeout, (Duration{10, 0}));
  EXPECT_EQ(c.idle_exit, std::optional<std::uint64_t>(300));
  EXPECT_EQ(c.cap, 16u);
  EXPECT_EQ(c.handles, 16u);
  EXPECT_EQ(c.inflight, 32u);
  EXPECT_EQ(c.events_queue, 512u);
  EXPECT_EQ(c.outage_queue, 512u);
  EXPECT_FALSE(c.memory_budget.has_value());
}

// The usage text is built from the option table; it must stay as users
// and scripts know it, byte for byte.
TEST(Usage, TextFromTheOptionTable) {
  // Neighbouring literals are joined by the compiler, so only the \n escapes break lines in the
  // text, not the way the source is wrapped. The text ends without a newline.
  EXPECT_EQ(usage_text(),
            "usage: quillmered --workspace DIR [--url URL] [--env-file FILE] [--idle-exit SECS]\n"
            "                     [--idle-seconds SECS] [--cap N] [--realtime-hosts API=RT,...] [--decide-url URL]\n"
            "                     [--warm-timeout SECS] [--handles N] [--inflight N] [--events-queue N] "
            "[--outage-queue N]\n"
            "                     [--memory-budget-mb MIB] [--pinned-keys KID=KEY,...]\n"
            "The token is read from the environment (or --env-file), never from argv:\n"
            "  ZENTRI_MATRIX_TOKEN, QUILLMERE_TOKEN, LOOMWELL_TOKEN, PAGEWICK_TOKEN, MATRIX_ACCESS_TOKEN, "
            "REMOTE_TASK_TOKEN, ZENTRI_REMOTE_TOKEN\n"
            "Exit: 0 stopped or idle, 2 configuration, 3 another daemon holds this workspace or another process listens "
    "on its socket.");
}

// Rows with two bad values pin the order of the checks, which is fixed and does not follow argv.
// The warm timeout is judged in two steps: text that is no number fails before --idle-seconds and
// --cap are looked at, while a number out of range, such as -1 or nan, is reported after --cap but
// before --handles. Moving either step changes which error a user sees first.
TEST(ParseConfig, ErrorTexts) {
  // The shared tail for counts that are zero, malformed or too big for 64 bits. --inflight and
  // --events-queue add an upper limit to this text, but only for a number that parsed: --inflight
  // 0 still gets the plain form, 1048577 the one with the limit.
  const std::string positive = " takes a positive number";
  struct Case {
    // The arguments start after the program name. --token is refused with or without a value, so
    // even as the last argument it gives its own message and not "needs a value".
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "--workspace is required"},
      {{"--workspace"}, "--workspace needs a value"},
      {{"--workspace", "w", "--cap"}, "--cap needs a value"},
      {{"--token"}, "--token is not accepted: argv is visible in ps. Set the token in the environment."},
      {{"--token=x"}, "--token is not accepted: argv is visible in ps. Set the token in the environment."},
      {{"--workspace", "w", "--token"},
       "--token is not accepted: argv is visible in ps. Set the token in the environment."},
      {{"--bogus"}, "unknown argument --bogus"},
      {{"--bogus=1"}, "unknown argument --bogus"},
      {{"word"}, "unknown argument word"},
      {{"--"}, "unknown argument --"},
      {{"--=x"}, "unknown argument --"},
      {{"-x=1"}, "unknown argument -x=1"},
      {{"--Workspace", "w"}, "unknown argument --Workspace"},
      // The argument loop comes first, and its first bad argument wins.
      {{"--cap", "0", "--bogus", "--token"}, "unknown argument --bogus"},
      {{"--workspace", "w", "--cap", "0"}, "--cap" + positive},
      {{"--workspace", "w", "--cap", "-1"}, "--cap" + positive},
      {{"--workspace", "w", "--cap", "+"}, "--cap" + positive},
      {{"--workspace", "w", "--cap", ""}, "--cap" + positive},
      {{"--workspace", "w", "--cap", "3 "}, "--cap" + positive},
      {{"--workspace", "w", "--cap", " 3"}, "--cap" + positive},
      {{"--workspace", "w", "--cap", "1_000"}, "--cap" + positive},
      {{"--workspace", "w", "--cap", "++3"}, "--cap" + positive},
      {{"--workspace", "w", "--cap", "18446744073709551616"}, "--cap" + positive},
      {{"--workspace", "w", "--handles", "0"}, "--handles" + positive},
      {{"--workspace", "w", "--inflight", "0"}, "--inflight" + positive},
      {{"--workspace", "w", "--events-queue", "x"}, "--events-queue" + positive},
      {{"--workspace", "w", "--outage-queue", "0"}, "--outage-queue" + positive},
      {{"--workspace", "w", "--inflight", "1048577"}, "--inflight takes a positive number no larger than 1048576"},
      {{"--workspace", "w", "--events-queue", "18446744073709551615"},
       "--events-queue takes a positive number no larger than 1048576"},
      {{"--workspace", "w", "--idle-exit", "x"}, "--idle-exit takes whole seconds"},
      {{"--workspace", "w", "--idle-exit-seconds", "-5"}, "--idle-exit takes whole seconds"},
      {{"--workspace", "w", "--idle-seconds", "1.5"}, "--idle-seconds takes whole seconds"},
      {{"--workspace", "w", "--warm-timeout", "abc"}, "--warm-timeout takes seconds"},
      {{"--workspace", "w", "--memory-budget-mb", "-1"}, "--memory-budget-mb takes whole MiB (0 disables)"},
      // 2^44 MiB is 2^64 bytes: one past the 64-bit byte count.
      {{"--workspace", "w", "--memory-budget-mb", "17592186044416"},
       "--memory-budget-mb takes whole MiB (0 disables)"},
      {{"--workspace", "w", "--pinned-keys", "abc"}, "--pinned-keys: abc is not kid=key"},
      // Steps after the argument loop, in order.
      {{"--workspace", "w", "--warm-timeout", "abc", "--cap", "0"}, "--warm-timeout takes seconds"},
      {{"--workspace", "w", "--warm-timeout", "-1", "--cap", "0"}, "--cap" + positive},
      {{"--workspace", "w", "--warm-timeout", "nan", "--cap", "0"}, "--cap" + positive},
      {{"--workspace", "w", "--warm-timeout", "-1", "--handles", "0"}, "--warm-timeout takes seconds"},
      {{"--workspace", "w", "--idle-exit", "x", "--warm-timeout", "abc"}, "--idle-exit takes whole seconds"},
      {{"--workspace", "w", "--warm-timeout", "abc", "--idle-seconds", "x"}, "--warm-timeout takes seconds"},
      {{"--workspace", "w", "--idle-seconds", "x", "--cap", "0"}, "--idle-seconds takes whole seconds"},
      {{"--workspace", "w", "--handles", "0", "--inflight", "0"}, "--handles" + positive},
      {{"--workspace", "w", "--outage-queue", "0", "--memory-budget-mb", "x"}, "--outage-queue" + positive},
      {{"--workspace", "w", "--memory-budget-mb", "x", "--pinned-keys", "a"},
       "--memory-budget-mb takes whole MiB (0 disables)"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // Brackets keep empty arguments and stray spaces visible in a failure message: --cap with " 3"
    // prints as [--cap][ 3].
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(error_of(c.args), c.want) << joined;
  }
}

// The text is read as a double and then turned into seconds and nanoseconds, rounded to the
// nearest nanosecond with ties to even. 0.0009765625 s is 976562.5 ns and goes down to 976562;
// 0.0029296875 s is 2929687.5 ns and goes up to 2929688. The sign is judged after reading: -1e-400
// has already become minus zero and passes, but -1e-300 is still a negative double and is refused.
TEST(ParseConfig, WarmTimeoutValues) {
  struct Case {
    const char* text;
    std::optional<Duration> want;  // nothing: "--warm-timeout takes seconds"
  } cases[] = {
      {"2.5", Duration{2, 500'000'000}},
      {"+2.5", Duration{2, 500'000'000}},
      {"1e1", Duration{10, 0}},
      {"1E+1", Duration{10, 0}},
      {".5", Duration{0, 500'000'000}},
      {"5.", Duration{5, 0}},
      {"0", Duration{0, 0}},
      {"-0", Duration{0, 0}},
      {"-0.0", Duration{0, 0}},
      {"0.3", Duration{0, 300'000'000}},      // rounded, not cut to ...299
      {"1e-10", Duration{0, 0}},
      {"1e-400", Duration{0, 0}},             // underflows to zero
      {"-1e-400", Duration{0, 0}},            // minus zero
      {"0.0000000017", Duration{0, 2}},
      {"0.0009765625", Duration{0, 976'562}},    // 2^-10 s: a tie, to even
      {"0.0029296875", Duration{0, 2'929'688}},  // 3 x 2^-10 s: a tie, to even
      {"18446744073709549568", Duration{18446744073709549568ull, 0}},  // largest double below 2^64
      {"18446744073709551615", std::nullopt},  // reads as 2^64
      {"1e400", std::nullopt},
      {"inf", std::nullopt},
      {"Infinity", std::nullopt},
      {"-inf", std::nullopt},
      {"NaN", std::nullopt},
      {"-1", std::nullopt},
      {"-1e-300", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e1", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"+-1", std::nullopt},
  };
  for (const auto& c : cases) {
    // parse_config is called directly because both outcomes are expected here; config_of would
    // count each refusal as a failure.
    auto r = parse_config({"--workspace", "w", "--warm-timeout", c.text}, base_env());
    if (c.want) {
      // A failed ASSERT leaves the test at once, so the next line never reads a config that is not
      // there. The streamed message is evaluated only on failure, which is why it may call
      // error().
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text;
      EXPECT_EQ(r->warm_timeout, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text, "--warm-timeout takes seconds") << c.text;
    }
  }
}

// When an option is repeated the last value wins, so --cap 4 then 9 gives 9. --idle-exit and
// --idle-exit-seconds are two spellings of one option and override each other in the same way,
// giving 7 here. --inflight is tested at its limit, which is still allowed, while --outage-queue
// has no such limit and takes the largest 64-bit number.
TEST(ParseConfig, NumbersAndRepeats) {
  DaemonConfig c = config_of({"--workspace", "w", "--cap", "4", "--cap", "9", "--idle-exit", "5",
                              "--idle-exit-seconds", "7", "--handles", "+3", "--inflight=1048576",
                              "--idle-seconds", "0", "--memory-budget-mb", "512", "--events-queue", "1",
                              "--outage-queue", "18446744073709551615"});
  EXPECT_EQ(c.cap, 9u);
  EXPECT_EQ(c.idle_exit, std::optional<std::uint64_t>(7));
  EXPECT_EQ(c.handles, 3u);
  EXPECT_EQ(c.inflight, 1048576u);
  EXPECT_EQ(c.idle_seconds, 0u);
  // The option counts MiB but the field holds bytes: 512 x 1048576 = 536870912.
  EXPECT_EQ(c.memory_budget, std::optional<std::uint64_t>(536870912));
  EXPECT_EQ(c.events_queue, 1u);
  EXPECT_EQ(c.outage_queue, 18446744073709551615ull);

  // Zero switches the idle exit and the memory budget off, stored as an empty optional.
  // --idle-seconds has no such meaning for zero and keeps it as a plain 0, as checked above.
  EXPECT_FALSE(config_of({"--workspace", "w", "--idle-exit", "0"}).idle_exit.has_value());
  EXPECT_FALSE(config_of({"--workspace", "w", "--memory-budget-mb", "0"}).memory_budget.has_value());
  EXPECT_EQ(config_of({"--workspace", "w", "--idle-exit", "18446744073709551615"}).idle_exit,
            std::optional<std::uint64_t>(18446744073709551615ull));
  // 2^44 - 1 MiB is the largest budget whose byte count fits: times 2^20 it is 2^64 - 2^20. One
  // MiB more is refused in ErrorTexts.
  EXPECT_EQ(config_of({"--workspace", "w", "--memory-budget-mb", "17592186044415"}).memory_budget,
            std::optional<std::uint64_t>(17592186044415ull * 1048576ull));
}

// A value is never looked at as an option, even if it looks like one. An argument with "=" is
// split at the first one, so --workspace=a=b names the directory a=b, and --workspace=--url sets
// the workspace, not the URL.
TEST(ParseConfig, ValuesTakenVerbatim) {
  DaemonConfig c = config_of({"--url", "wss://--token", "--workspace=--url", "--decide-url=", "--realtime-hosts",
                              "A=B, c = d"});
  EXPECT_EQ(c.url, "wss://--token");
  EXPECT_EQ(c.workspace, "--url");
  // "--decide-url=" gives a value that is present but empty, which differs from the unset optional
  // seen in Defaults.
  EXPECT_EQ(c.decide_url, std::optional<std::string>(""));
  EXPECT_EQ(c.realtime_hosts, "A=B, c = d");
  EXPECT_EQ(config_of({"--workspace=a=b"}).workspace, "a=b");
}

TEST(ParseConfig, TokenSearch) {
  const std::string none =
      "no access token: set one of ZENTRI_MATRIX_TOKEN, QUILLMERE_TOKEN, LOOMWELL_TOKEN, PAGEWICK_TOKEN, "
      "MATRIX_ACCESS_TOKEN, REMOTE_TASK_TOKEN, ZENTRI_REMOTE_TOKEN";
  EXPECT_EQ(error_of({"--workspace", "w"}, {{"ZENTRI_API_ROOT", "https://u"}}), none);
  // An empty variable counts as unset, so the search runs through to the error.
  EXPECT_EQ(error_of({"--workspace", "w"}, {{"QUILLMERE_TOKEN", ""}, {"ZENTRI_API_ROOT", "https://u"}}), none);
  // The workspace is checked before the token, the token before the URL.
  EXPECT_EQ(error_of({}, {}), "--workspace is required");
  EXPECT_EQ(error_of({"--workspace", "w"}, {}), none);

  struct Case {
    Environment env;
    std::string token;
  } cases[] = {
      {{{"QUILLMERE_TOKEN", ""}, {"LOOMWELL_TOKEN", "loom"}}, "loom"},
      {{{"ZENTRI_REMOTE_TOKEN", "last"}, {"MATRIX_ACCESS_TOKEN", "earlier"}}, "earlier"},
      {{{"ZENTRI_MATRIX_TOKEN", "first"}, {"QUILLMERE_TOKEN", "second"}}, "first"},
      {{{"REMOTE_TASK_TOKEN", "https://x|"}}, "https://x|"},
      {{{"REMOTE_TASK_TOKEN", "ftp://x|t"}}, "ftp://x|t"},
      {{{"REMOTE_TASK_TOKEN", "HTTPS://x|t"}}, "HTTPS://x|t"},
      {{{"REMOTE_TASK_TOKEN", "https://x|a|b"}}, "a|b"},
  };
  for (auto& c : cases) {
    // Every row needs a service URL, or config_of would fail on that step instead of reaching the
    // token. The row's own environment is changed, so the loop takes it by non-const reference.
    c.env["ZENTRI_API_ROOT"] = "https://u";
    EXPECT_EQ(config_of({"--workspace", "w"}, c.env).token.view(), c.token);
  }
}

TEST(ParseConfig, ServiceUrl) {
  const std::string none =
      "no service URL: pass --url or set one of ZENTRI_QUILLMERE_URL, ZENTRI_LOOMWELL_URL, ZENTRI_PAGEWICK_URL, "
      "ZENTRI_API_ROOT, REMOTE_TASK_URL";
  EXPECT_EQ(no_service_url_error(), none);
  EXPECT_EQ(error_of({"--workspace", "w"}, {{"QUILLMERE_TOKEN", "t"}}), none);
  // An empty URL variable is skipped like an empty token variable.
  EXPECT_EQ(error_of({"--workspace", "w"}, {{"QUILLMERE_TOKEN", "t"}, {"ZENTRI_API_ROOT", ""}}), none);

  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::string url;
    std::string token;
  } cases[] = {
      {{}, {{"QUILLMERE_TOKEN", "https://svc.example:8443/api/v1|tok"}}, "https://svc.example:8443", "tok"},
      {{}, {{"QUILLMERE_TOKEN", "http://h/x|tok"}}, "http://h", "tok"},
      {{}, {{"QUILLMERE_TOKEN", "t"}, {"REMOTE_TASK_URL", "https://h.example/path/x"}}, "https://h.example", "t"},
      {{}, {{"QUILLMERE_TOKEN", "t"}, {"ZENTRI_API_ROOT", "https://h.example/path/x"}}, "https://h.example/path/x", "t"},
      {{}, {{"QUILLMERE_TOKEN", "t"}, {"ZENTRI_QUILLMERE_URL", ""}, {"ZENTRI_PAGEWICK_URL", "ws://p"}}, "ws://p", "t"},
      {{}, {{"QUILLMERE_TOKEN", "t"}, {"ZENTRI_LOOMWELL_URL", "wss://l"}, {"ZENTRI_PAGEWICK_URL", "ws://p"}}, "wss://l", "t"},
      // A URL variable wins over the token's own URL; --url over both.
      {{}, {{"QUILLMERE_TOKEN", "https://a/x|t"}, {"REMOTE_TASK_URL", "https://b/y"}}, "https://b", "t"},
      {{"--url", "https://c"}, {{"QUILLMERE_TOKEN", "https://a/x|t"}, {"ZENTRI_API_ROOT", "https://b"}}, "https://c", "t"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"--workspace", "w"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    DaemonConfig config = config_of(args, c.env);
    EXPECT_EQ(config.url, c.url);
    EXPECT_EQ(config.token.view(), c.token);
  }
}

// Configurations that would start and then fail for ever, or serve the wrong
// directory, are refused at start.
TEST(ParseConfig, RefusedAtStart) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::string want;
  } cases[] = {
      {{"--workspace", ""}, base_env(), "--workspace is empty: name the workspace directory"},
      {{"--workspace="}, base_env(), "--workspace is empty: name the workspace directory"},
      {{"--workspace", "w", "--url", ""}, base_env(), "cannot use the service URL: no API root given"},
      {{"--workspace", "w", "--url", "///"}, base_env(), "cannot use the service URL: no API root given"},
      {{"--workspace", "w", "--url", "collab.example"}, base_env(),
       "cannot use the service URL: not an http(s) or ws(s) origin: \"collab.example\""},
      {{"--workspace", "w", "--url", "ftp://x"}, base_env(),
       "cannot use the service URL: not an http(s) or ws(s) origin: \"ftp://x\""},
      {{"--workspace", "w", "--url", "https://"}, base_env(),
       "cannot use the service URL: not an http(s) or ws(s) origin: \"https://\""},
      {{"--workspace", "w", "--url", "https://:443/x"}, base_env(),
       "cannot use the service URL \"https://:443/x\": empty host"},
      {{"--workspace", "w", "--url", "https://h:99999"}, base_env(),
       "cannot use the service URL \"https://h:99999\": invalid port number"},
      // Port 0 reaches no service: every open would fail, and retry for ever.
      {{"--workspace", "w", "--url", "http://127.0.0.1:0"}, base_env(),
       "cannot use the service URL \"http://127.0.0.1:0\": port 0 cannot be connected to"},
      {{"--workspace", "w", "--url", "WSS://h:00/x"}, base_env(),
       "cannot use the service URL \"WSS://h:00/x\": port 0 cannot be connected to"},
      // From the environment as from the command line.
      {{"--workspace", "w"}, {{"QUILLMERE_TOKEN", "t"}, {"ZENTRI_API_ROOT", "collab.example"}},
       "cannot use the service URL: not an http(s) or ws(s) origin: \"collab.example\""},
      {{"--workspace", "w"}, {{"QUILLMERE_TOKEN", "t"}, {"REMOTE_TASK_URL", "ftp://x/y"}},
       "cannot use the service URL: not an http(s) or ws(s) origin: \"ftp://x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args, c.env), c.want) << c.args.back();

  // Schemes are compared without regard to case.
  for (std::string good : {"https://h.example", "http://127.0.0.1:8080/", "ws://[::1]:9/base", "wss://h/api/v1/pagewick",
                           "HTTPS://h.example", "Http://h:1", "WSS://h", "wS://h/x"}) {
    // The check does not rewrite the URL: upper-case schemes, trailing slashes and paths are
    // stored as given.
    EXPECT_EQ(config_of({"--workspace", "w", "--url", good}).url, good);
  }
}

TEST(ReduceToOrigin, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://h.example/a/b", "https://h.example"},
      {"https://h.example", "https://h.example"},
      {"http://user@h:81?q=1/x", "http://user@h:81?q=1"},
      {"h.example/a", "https://h.example"},
      {"h.example", "https://h.example"},
      {"", "https://"},
      {"://x/y", "://x"},
      {"wss://a://b/c", "wss://a:"},
      {"HTTPS://H/", "HTTPS://H"},
  };
  for (const auto& c : cases) EXPECT_EQ(reduce_to_origin(c.in), c.want) << c.in;
}

TEST(PinnedKeys, Table) {
  // An Ed25519 public key has 32 bytes, or 256 bits, which take 43 base64url characters of 6 bits
  // without padding. These two strings are one character too short and one too long.
  const std::string k42(42, 'a'), k44(44, 'a');
  // Eight characters, covering both ends of each range of the alphabet plus "-" and "_", and 35
  // more make exactly 43.
  const std::string good = "-_09azAZ" + std::string(35, 'Q');
  // Entries are split at commas, trimmed of white space (Unicode spaces too) and dropped if blank.
  // The first "=" separates the kid from the key, and space after it is not trimmed, so "k= " plus
  // 42 characters has the right length but a wrong character. The same holds for "k=v=" plus 41
  // characters. Repeated kids are kept, in order.
  struct Case {
    std::string text;
    std::vector<PinnedKeyText> want;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {" , ,,\t, ", {}, ""},
      {"k1=" + good, {{"k1", good}}, ""},
      {" k1=" + good + " ,k2=" + good + ",k1=" + good, {{"k1", good}, {"k2", good}, {"k1", good}}, ""},
      {"k =" + good, {{"k ", good}}, ""},  // a space before "=" stays in the kid
      {"\u00a0k=" + good + "\u3000", {{"k", good}}, ""},
      {"k=v=" + good.substr(2), {}, "--pinned-keys: k needs an unpadded base64url Ed25519 key"},
      {"abc", {}, "--pinned-keys: abc is not kid=key"},
      {"ok=" + good + ", abc ", {}, "--pinned-keys:  abc  is not kid=key"},  // as written
      {"k=" + k42, {}, "--pinned-keys: k needs an unpadded base64url Ed25519 key"},
      {"k=" + k44, {}, "--pinned-keys: k needs an unpadded base64url Ed25519 key"},
      {"=" + good, {}, "--pinned-keys: =" + good + " names no key id"},
      {"=", {}, "--pinned-keys: = names no key id"},
      {"k= " + k42, {}, "--pinned-keys: k needs an unpadded base64url Ed25519 key"},
      {"k=" + k42 + "=", {}, "--pinned-keys: k needs an unpadded base64url Ed25519 key"},
      {"k=" + k42 + "+", {}, "--pinned-keys: k needs an unpadded base64url Ed25519 key"},
      {"k=" + k42 + "/", {}, "--pinned-keys: k needs an unpadded base64url Ed25519 key"},
      // The first failing entry ends parsing.
      {"a=" + k42 + ",b", {}, "--pinned-keys: a needs an unpadded base64url Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto r = parse_pinned_keys(c.text);
    // An empty error text marks a row that must parse; its want list may be empty too.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text;
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
  // One pass through the whole parser shows that the option's value reaches the config.
  EXPECT_EQ(config_of({"--workspace", "w", "--pinned-keys", "a=" + good}).pinned_keys.size(), 1u);
}

// The text check lets through keys whose last character carries spare bits;
// decoding, at start, refuses them and names the first.
TEST(PinnedKeys, DecodeToKeyBytes) {
  const std::string zeros(43, 'A');
  // 43 characters carry 258 bits, two more than the key needs, so the last two bits of the final
  // character must be zero. "B" stands for 1 and sets the lowest of them.
  const std::string spare_bits = std::string(42, 'A') + "B";
  auto keys = decode_pinned_keys({{"a", zeros}, {"b", "_" + std::string(42, 'A')}});
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].kid, "a");
  EXPECT_EQ((*keys)[0].key, (std::array<std::uint8_t, 32>{}));
  // "_" stands for 63, six one bits, and the "A" after it adds two zero bits to the first byte:
  // 11111100, or 0xFC.
  EXPECT_EQ((*keys)[1].key[0], 0xFC);

  ASSERT_TRUE(parse_pinned_keys("c=" + spare_bits).has_value());
  // Both "c" and "d" are bad, so the result shows that decoding stops at the first bad key in list
  // order.
  auto bad = decode_pinned_keys({{"a", zeros}, {"c", spare_bits}, {"d", spare_bits}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kid, "c");
  EXPECT_EQ(bad.error().key, spare_bits);
}

// The option comes first, then QUILLMERE_REALTIME_HOSTS, then LOOMWELL_REALTIME_HOSTS. Here being
// set is what counts, not being non-empty: an empty value ends the search and gives "", unlike the
// token and URL searches, which skip empty variables.
TEST(RealtimeHosts, Fallbacks) {
  EXPECT_EQ(realtime_hosts_fallback({}, {}), "");
  EXPECT_EQ(realtime_hosts_fallback({}, {{"LOOMWELL_REALTIME_HOSTS", "l"}}), "l");
  EXPECT_EQ(realtime_hosts_fallback({}, {{"QUILLMERE_REALTIME_HOSTS", ""}, {"LOOMWELL_REALTIME_HOSTS", "l"}}), "");
  // Options are passed under their names without the leading dashes.
  EXPECT_EQ(realtime_hosts_fallback({{"realtime-hosts", ""}}, {{"QUILLMERE_REALTIME_HOSTS", "q"}}), "");
  Environment env = base_env();
  env["QUILLMERE_REALTIME_HOSTS"] = "a=b";
  EXPECT_EQ(config_of({"--workspace", "w"}, env).realtime_hosts, "a=b");
}

// Gives each test its own directory under /tmp, so files written by one test cannot be seen by
// another.
class EnvFileConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qm-config-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // GoogleTest runs this even when an assertion ended the test body early, so the files do not
  // pile up.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // Binary mode writes the bytes unchanged. The temporary stream is destroyed at the end of the
    // statement, which flushes and closes the file before a test hands its path to the parser.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

// The file also covers the accepted line forms: an "export" prefix, quotes that are removed, a
// comment and a name without "=". ZENTRI_MATRIX_TOKEN is searched first, so if the commented line
// were read, its value would win over "file token". The explicit {} passes an empty environment in
// place of the default base_env.
TEST_F(EnvFileConfig, EntriesNeverOverrideTheEnvironment) {
  std::string path = write("env", "export QUILLMERE_TOKEN='file token'\nZENTRI_API_ROOT=http://file-url\nLOOMWELL_TOKEN=loom\n"
                                  "# ZENTRI_MATRIX_TOKEN=commented\nZENTRI_MATRIX_TOKEN\n");
  // Nothing in the environment: the file gives the token and the URL.
  DaemonConfig c = config_of({"--workspace", "w", "--env-file", path}, {});
  EXPECT_EQ(c.token.view(), "file token");
  EXPECT_EQ(c.url, "http://file-url");
  // The environment's value wins.
  c = config_of({"--workspace", "w", "--env-file", path}, {{"QUILLMERE_TOKEN", "env"}});
  EXPECT_EQ(c.token.view(), "env");
  // An empty variable in the environment still hides the file's entry; the
  // search moves on to the next name.
  c = config_of({"--workspace", "w", "--env-file", path}, {{"QUILLMERE_TOKEN", ""}});
  EXPECT_EQ(c.token.view(), "loom");
}

TEST_F(EnvFileConfig, ReadErrors) {
  EXPECT_EQ(error_of({"--workspace", "w", "--env-file", dir_ + "/missing"}),
            "cannot read --env-file " + dir_ + "/missing: No such file or directory (os error 2)");
  EXPECT_EQ(error_of({"--workspace", "w", "--env-file", dir_}),
            "cannot read --env-file " + dir_ + ": not a regular file");
  // The byte 0xFF never occurs in valid UTF-8, so this one line makes the whole file unreadable as
  // text.
  std::string bad = write("bad", "A=\xff\n");
  EXPECT_EQ(error_of({"--workspace", "w", "--env-file", bad}),
            "cannot read --env-file " + bad + ": stream did not contain valid UTF-8");
  // The env file is read before the workspace is checked.
  EXPECT_EQ(error_of({"--env-file", bad}), "cannot read --env-file " + bad + ": stream did not contain valid UTF-8");
  // Paths in messages are text: bytes that are not UTF-8 show as U+FFFD.
  EXPECT_EQ(error_of({"--workspace", "w", "--env-file", dir_ + "/\xff"}),
            "cannot read --env-file " + dir_ + "/\uFFFD: No such file or directory (os error 2)");
  // A file past the limit is refused; a device is not read at all
  // (/dev/zero never ends).
  std::string large = write("large", "A=" + std::string(ENV_FILE_LIMIT - 2, 'x'));
  EXPECT_EQ(config_of({"--workspace", "w", "--env-file", large}, {{"QUILLMERE_TOKEN", "t"}, {"ZENTRI_API_ROOT", "https://h"}})
                .workspace,
            "w");
  std::string larger = write("larger", "A=" + std::string(ENV_FILE_LIMIT - 1, 'x'));
  EXPECT_EQ(error_of({"--workspace", "w", "--env-file", larger}),
            "cannot read --env-file " + larger + ": file is larger than 1048576 bytes");
  EXPECT_EQ(error_of({"--workspace", "w", "--env-file", "/dev/zero"}),
            "cannot read --env-file /dev/zero: not a regular file");
  // Both strings are built with an explicit length because a constructor taking only a literal
  // would stop at the NUL. The 70 is the byte count of the whole message with the NUL included, so
  // it must change whenever the text does.
  EXPECT_EQ(error_of({"--workspace", "w", "--env-file", std::string("a\0b", 3)}),
            std::string("cannot read --env-file a\0b: file name contained an unexpected NUL byte", 70));
}

// 1.8e19 seconds still fits the unsigned 64-bit seconds field, but as nanoseconds it would be
// 1.8e28, far above the signed 64-bit maximum of about 9.2e18. The conversion must stop at the
// maximum; wrapping round could turn the longest wait into a short or negative one.
TEST(ConfigDuration, LongestWarmTimeoutSaturatesInNanoseconds) {
  DaemonConfig c = config_of({"--workspace", "w", "--warm-timeout", "1.8e19"});
  EXPECT_EQ(c.warm_timeout, (Duration{18'000'000'000'000'000'000ull, 0}));
  EXPECT_EQ(runtime::to_nanos_saturating(c.warm_timeout), std::chrono::nanoseconds::max());
}

// The accepted form is an optional plus sign followed by ASCII digits, with leading zeros allowed,
// up to 2^64 - 1. One more gives nothing instead of wrapping to 0. Even "-0" is refused, although
// the warm timeout, read as a double, accepts it.
TEST(ConfigWholeNumber, Table) {
  EXPECT_EQ(parse_whole_number("0"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(parse_whole_number("+0"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(parse_whole_number("007"), std::optional<std::uint64_t>(7));
  EXPECT_EQ(parse_whole_number("18446744073709551615"), std::optional<std::uint64_t>(UINT64_MAX));
  // The last entry is an Arabic-Indic digit one: a digit in Unicode, but not in ASCII.
  for (const char* bad : {"", "+", "-", "-0", "18446744073709551616", "99999999999999999999999", "1e3", "١"}) {
    EXPECT_EQ(parse_whole_number(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace qm::daemon
