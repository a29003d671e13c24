/*
 * Tests the Proxmox client against a FakeProxmox server. They cover the rules for the address and
 * credentials, certificate pinning, token refusal, the retry policy of each RetryMode, how
 * refusals and empty or unreadable answers become errors, task identifier parsing, and waiting for
 * tasks. Fixture builds clients pinned to the fake's own fingerprint. Its Wait records every
 * requested duration and returns at once, so back-off and poll schedules can be compared exactly
 * without real sleeping. Tests about cancellation swap in a Wait that cancels the caller's context
 * and then really waits on it.
 */
#include "providers/proxmox/client.h"

#include <gtest/gtest.h>

#include "testing/fake_proxmox.h"

namespace vantrel::proxmox {
namespace {

using testing::FakeProxmox;

// The fake accepts only this token pair unless SetTokenSecret changes the secret it expects, as
// the refusal test does.
constexpr const char* kTokenID = "root@pam!vantrel";
constexpr const char* kSecret = "c0ffee-secret";

struct Fixture {
  FakeProxmox fake{kTokenID, kSecret};
  std::vector<Duration> waits;

  // An empty fingerprint pins the fake's real one, and a default timeout leaves the client's own
  // default in force. The recording Wait never blocks: it reports false only when ctx has already
  // ended.
  std::shared_ptr<Client> MakeClient(std::string fingerprint = "", Duration timeout = {}) {
    ClientOptions o;
    o.BaseURL = fake.BaseURL();
    o.APITokenID = kTokenID;
    o.APITokenSecret = kSecret;
    o.TLSFingerprintSHA256 = fingerprint.empty() ? fake.Fingerprint() : fingerprint;
    o.RequestTimeout = timeout;
    o.Wait = [this](const Context& ctx, Duration d) {
      waits.push_back(d);
      return !ctx.Done();
    };
    auto c = NewClient(logging::Logger(), o);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return *c;
  }
};

// The decoder only copies the envelope's "data" into out when out is given; callAPI skips it
// entirely when "data" is missing or null.
Status Get(const Client& c, const std::string& path, json::Value* out = nullptr) {
  return c.callAPI(Context::Background(), "GET", path, nullptr, [&](const json::Value& v) {
    if (out) *out = v;
    return Ok();
  });
}

// Surrounding blanks are trimmed and exactly one trailing "/" is dropped, so "…:8006//" keeps one
// slash. An upper-case scheme is accepted and kept as written. A blank address, a plain http
// scheme or an address without a scheme are rejected with the listed texts. A blank token id or an
// empty secret gives ErrIncompleteCredentials.
TEST(ClientConstruction, BaseAddressAndCredentialRules) {
  struct Case {
    std::string url, id, secret, want, err;
  };
  std::vector<Case> cases = {
      {"  https://pve.example:8006/ ", "a", "b", "https://pve.example:8006", ""},
      {"https://pve.example:8006//", "a", "b", "https://pve.example:8006/", ""},
      {"HTTPS://pve.example", "a", "b", "HTTPS://pve.example", ""},
      {"  ", "a", "b", "", "es wurde keine adresse für den proxmox-endpunkt angegeben"},
      {"http://pve.example", "a", "b", "", "der proxmox-endpunkt muss über https erreichbar sein, angegeben war \"http\""},
      {"pve1:8006", "a", "b", "", "die adresse \"pve1:8006\" ist keine gültige url"},
      {"https://pve.example", "   ", "b", "", std::string(ErrIncompleteCredentials.Text())},
      {"https://pve.example", "a", "", "", std::string(ErrIncompleteCredentials.Text())},
  };
  for (const auto& c : cases) {
    // The fields are BaseURL, token id, secret, fingerprint, timeout, retries and wait, in that
    // order. These clients never call the server, so no fingerprint is needed.
    ClientOptions o{c.url, c.id, c.secret, "", {}, 0, {}};
    auto client = NewClient(logging::Logger(), o);
    if (c.err.empty()) {
      ASSERT_TRUE(client.has_value()) << c.url << ": " << client.error().Message();
      EXPECT_EQ((*client)->baseURL(), c.want);
    } else {
      ASSERT_FALSE(client.has_value()) << c.url;
      EXPECT_EQ(client.error().Message(), c.err);
    }
  }
  // Is() checks that the sentinel itself is in the error chain, not just that the text matches.
  ClientOptions o{"https://x", " ", "s", "", {}, 0, {}};
  EXPECT_TRUE(NewClient(logging::Logger(), o).error().Is(ErrIncompleteCredentials));
}

// Rewrites the fake's fingerprint as upper-case hex pairs joined by ":" and padded with blanks.
// Both this and the plain notation must pin the same certificate and let /version through.
TEST(ClientTransport, SendsTokenAndPinsCertificateInAnyNotation) {
  Fixture f;
  std::string fp = f.fake.Fingerprint();
  std::string upper;
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (!upper.empty()) upper += ':';
    upper += static_cast<char>(std::toupper(fp[i]));
    upper += static_cast<char>(std::toupper(fp[i + 1]));
  }
  for (const auto& pin : {fp, "  " + upper + " "}) {
    auto c = f.MakeClient(pin);
    json::Value data;
    ASSERT_TRUE(Get(*c, "/version", &data)) << pin;
    EXPECT_EQ(data.Find("version")->AsString(), "8.2.4");
  }
}

// Sixty-four 'a's have the length of a SHA-256 hex digest but cannot match. The mismatch counts as
// a failure worth retrying: 4 attempts means the first plus the 3 default retries. None of them
// gets past the handshake, so the fake records no request.
TEST(ClientTransport, PinMismatchFailsBeforeAnyRequestAndNamesBothFingerprints) {
  Fixture f;
  std::string wrong(64, 'a');
  auto c = f.MakeClient(wrong);
  auto st = Get(*c, "/version");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrFingerprintMismatch));
  EXPECT_NE(st.error().Message().find("erwartet " + wrong + ", vorgelegt " + f.fake.Fingerprint()), std::string::npos)
      << st.error().Message();
  EXPECT_NE(st.error().Message().find("scheiterte auch nach 4 versuchen"), std::string::npos);
  EXPECT_EQ(f.fake.CallCount(), 0);  // the handshake refused the server; no request left
}

// A wrong secret draws 401 or 403, which is not transient, so the first answer is final and
// exactly one request arrives.
TEST(ClientTransport, WrongTokenIsRefusedOnceAsAuthenticationFailure) {
  Fixture f;
  f.fake.SetTokenSecret("other");
  auto c = f.MakeClient();
  auto st = Get(*c, "/version");
  ASSERT_FALSE(st);
  const APIError* api = AsAPIError(st.error());
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->AuthenticationFailure());
  EXPECT_EQ(f.fake.CallCount(), 1);
}

// Each script entry names method, path, status, reason, body and how many times to answer so; here
// three 503s precede a normal answer. That gives 4 calls and back-off waits doubling from 1 s: 1,
// 2, 4 s.
TEST(ClientRetries, TransientStatusRetriedWithDoublingBackoffThenSucceeds) {
  Fixture f;
  f.fake.Script({"GET", "/version", 503, "Service Unavailable", "", 3});
  auto c = f.MakeClient();
  ASSERT_TRUE(Get(*c, "/version"));
  EXPECT_EQ(f.fake.CountCalls("GET", "/version"), 4);
  EXPECT_EQ(f.waits, (std::vector<Duration>{1s, 2s, 4s}));
}

// With -1 every attempt gets the 502. The body is not JSON, so the message falls back to the
// status line "502 Bad Gateway". The retry wrapper keeps the APIError reachable.
TEST(ClientRetries, ExhaustedRetriesWrapTheLastFailure) {
  Fixture f;
  f.fake.Script({"GET", "/nodes", 502, "Bad Gateway", "not json", -1});
  auto c = f.MakeClient();
  auto st = Get(*c, "/nodes");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "der aufruf /nodes scheiterte auch nach 4 versuchen: proxmox meldete 502 für /nodes: 502 Bad Gateway");
  EXPECT_EQ(AsAPIError(st.error())->StatusCode, 502);
}

// The fake answers an unscripted path with 404, a final refusal: one request and no back-off wait.
TEST(ClientRetries, NonTransientRefusalIsTriedOnce) {
  Fixture f;
  auto c = f.MakeClient();
  auto st = Get(*c, "/nosuch");
  ASSERT_FALSE(st);
  EXPECT_EQ(AsAPIError(st.error())->StatusCode, 404);
  EXPECT_EQ(f.fake.CallCount(), 1);
  EXPECT_TRUE(f.waits.empty());
}

// The first attempt fails with 503, and then the back-off wait itself cancels the context and
// returns false. The call ends with the context's own error text, not the retry summary, after one
// request. A null decoder is accepted.
TEST(ClientRetries, CancellationDuringBackoffEndsTheCallWithTheContextError) {
  Fixture f;
  f.fake.Script({"GET", "/version", 503, "Service Unavailable", "", -1});
  ClientOptions o{f.fake.BaseURL(), kTokenID, kSecret, f.fake.Fingerprint(), {}, 0, {}};
  auto [ctx, cancel] = WithCancel(Context::Background());
  o.Wait = [cancel = cancel](const Context& c, Duration d) {
    cancel();  // the caller goes away while the call waits
    return c.Wait(d);
  };
  auto c = *NewClient(logging::Logger(), o);
  auto st = c->callAPI(ctx, "GET", "/version", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context canceled");
  EXPECT_EQ(f.fake.CallCount(), 1);
}

// Under kStartsWork, a time-out after the request was sent is not repeated, so the fake sees the
// backup started once.
TEST(ClientRetries, WorkStartingCallIsNotRepeatedAfterItWasSent) {
  Fixture f;
  // The answer is lost (the client gives up waiting) after the request was sent. The client's
  // time-out leaves room for the TLS handshake on a loaded machine; the fake answers far later.
  f.fake.Script({"POST", "/nodes/pve1/vzdump", 200, "OK", "", 1, 20000, true});
  auto c = f.MakeClient("", 2s);
  Client::Form form{{"vmid", "100"}};
  auto st = c->callAPI(Context::Background(), "POST", "/nodes/pve1/vzdump", &form, nullptr, RetryMode::kStartsWork);
  ASSERT_FALSE(st);
  EXPECT_EQ(f.fake.CountCalls("POST", "/nodes/pve1/vzdump"), 1);

  // 503 and 429 are refusals before any work started: repeated.
  f.fake.ResetCalls();
  f.fake.Script({"POST", "/nodes/pve1/vzdump", 503, "Service Unavailable", "", 1});
  f.fake.Script({"POST", "/nodes/pve1/vzdump", 429, "Too Many Requests", "", 1});
  f.fake.Script({"POST", "/nodes/pve1/vzdump", 500, "Internal Server Error", "", 1});
  st = c->callAPI(Context::Background(), "POST", "/nodes/pve1/vzdump", &form, nullptr, RetryMode::kStartsWork);
  ASSERT_FALSE(st);
  EXPECT_EQ(AsAPIError(st.error())->StatusCode, 500);
  EXPECT_EQ(f.fake.CountCalls("POST", "/nodes/pve1/vzdump"), 3);
}

// /a: the message is trimmed and its field errors are appended as "map[k:v]". /b: a non-JSON body
// falls back to the status line. /c and /d: null or missing data succeed without calling the
// decoder. /e: truncated JSON is answered on every attempt.
TEST(ClientAnswers, RefusalTextsAndEmptyData) {
  Fixture f;
  f.fake.Script({"GET", "/a", 400, "Bad Request", R"({"message":"  parameter verification failed.\n ","errors":{"vmid":"not an integer"}})"});
  f.fake.Script({"GET", "/b", 400, "Bad Request", "<html>no</html>"});
  f.fake.Script({"GET", "/c", 200, "OK", R"({"data":null})"});
  f.fake.Script({"GET", "/d", 200, "OK", R"({})"});
  f.fake.Script({"GET", "/e", 200, "OK", R"({"data":[1,)", -1});
  auto c = f.MakeClient();
  EXPECT_EQ(Get(*c, "/a").error().Message(),
            "proxmox meldete 400 für /a: parameter verification failed. (map[vmid:not an integer])");
  EXPECT_EQ(Get(*c, "/b").error().Message(), "proxmox meldete 400 für /b: 400 Bad Request");
  bool called = false;
  for (const char* p : {"/c", "/d"}) {
    EXPECT_TRUE(c->callAPI(Context::Background(), "GET", p, nullptr, [&](const json::Value&) {
      called = true;
      return Ok();
    }));
  }
  EXPECT_FALSE(called);
  auto bad = Get(*c, "/e");
  ASSERT_FALSE(bad);
  // Unreadable answers are retried like transport failures.
  EXPECT_TRUE(bad.error().Message().starts_with(
      "der aufruf /e scheiterte auch nach 4 versuchen: die antwort von /e war kein gültiges json: "))
      << bad.error().Message();
}

// A valid identifier has nine ":"-separated fields ending in an empty one. Node, type and object
// are fields 2, 6 and 7. Too few fields, a lower-case "upid" prefix and an empty string are all
// malformed.
TEST(TaskIdentifiers, PartsAndMalformedForms) {
  auto ok = parseTaskIdentifier("UPID:pve1:00001234:00000001:65000000:vzdump:100:root@pam:");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Node, "pve1");
  EXPECT_EQ(ok->TaskType, "vzdump");
  EXPECT_EQ(ok->ObjectID, "100");
  for (const char* bad : {"UPID:pve1:1:2:3:vzdump:100", "upid:pve1:1:2:3:vzdump:100:u:", ""}) {
    auto r = parseTaskIdentifier(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrMalformedTaskIdentifier));
  }
}

TEST(TaskWaiting, EndsOnSuccessWarningsAndFailureWithTheLogTail) {
  Fixture f;
  auto c = f.MakeClient();
  struct Case {
    std::string exit;
    int lines;
    bool ok, warnings;
    std::vector<std::string> tail;
  };
  std::vector<std::string> last25;
  for (int i = 176; i <= 200; ++i) last25.push_back("zeile " + std::to_string(i));
  std::vector<std::string> all10;
  for (int i = 1; i <= 10; ++i) all10.push_back("zeile " + std::to_string(i));
  std::vector<Case> cases = {
      {"OK", 3, true, false, {}},
      {"OK: 1 warning", 3, true, true, {}},
      {"WARNINGS: 2", 3, true, true, {}},
      {"job errors", 200, false, false, last25},
      {"ERROR: backup failed", 10, false, false, all10},
  };
  for (const auto& tc : cases) {
    f.waits.clear();
    std::string upid = f.fake.AddTask("pve1", "vzdump", "100", 2, tc.exit, tc.lines);
    auto out = c->WaitForTask(Context::Background(), upid, 0s);
    ASSERT_TRUE(out.Status.has_value()) << tc.exit;
    EXPECT_EQ(out.Status->ExitStatus, tc.exit);
    EXPECT_EQ(f.waits, (std::vector<Duration>{2s, 2s})) << "default poll interval, two running polls";
    EXPECT_EQ(out.Status->HasWarnings(), tc.warnings) << tc.exit;
    if (tc.ok) {
      EXPECT_FALSE(out.Err.has_value()) << out.Err->Message();
      continue;
    }
    ASSERT_TRUE(out.Err.has_value());
    const auto* failed = out.Err->As<TaskFailedError>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->LogTail, tc.tail);
    EXPECT_EQ(failed->TaskType, "vzdump");
    // The message starts with the identifier, the task type and the exit status, then the first
    // kept log line indented by two blanks.
    std::string head = "die proxmox-aufgabe " + upid + " (vzdump) scheiterte: " + tc.exit + "\nLetzte Protokollzeilen:\n  " + tc.tail[0];
    EXPECT_TRUE(out.Err->Message().starts_with(head)) << out.Err->Message();
  }
}

// The task needs 1000 polls, but the first poll wait cancels the context. The error must be
// ErrCanceled and state that the task goes on running on the node.
TEST(TaskWaiting, EndedContextLeavesTheTaskRunning) {
  Fixture f;
  std::string upid = f.fake.AddTask("pve1", "vzdump", "100", 1000, "OK", 1);
  ClientOptions o{f.fake.BaseURL(), kTokenID, kSecret, f.fake.Fingerprint(), {}, 0, {}};
  auto [ctx, cancel] = WithCancel(Context::Background());
  o.Wait = [cancel = cancel](const Context& c, Duration d) {
    cancel();
    return c.Wait(d);
  };
  auto c = *NewClient(logging::Logger(), o);
  auto out = c->WaitForTask(ctx, upid, 1s);
  ASSERT_TRUE(out.Err.has_value());
  EXPECT_TRUE(out.Err->Is(ErrCanceled));
  EXPECT_EQ(out.Err->Message(), "das warten auf die aufgabe " + upid +
                                    " wurde beendet, die aufgabe läuft auf dem knoten weiter: context canceled");
}

}  // namespace
}  // namespace vantrel::proxmox
