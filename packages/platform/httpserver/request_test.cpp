/*
 * Tests the request-decoding helpers and the JSON answer envelopes. The decoder tests run
 * decodeJSONBody over bodies built by WithBody and check the status, code, message and, for
 * refusals, the details record. The query, path, pagination and UUID helpers are checked against
 * hand-built Request targets and path values. EnvelopeTest starts a RunningServer whose mux sends
 * each path to one WriteSuccess, WritePaginatedSuccess or WriteError call inside the global
 * middleware, then checks the bytes on the wire and the records in the captured log. Case tables
 * keep inputs and expectations together, and SCOPED_TRACE labels each failing row.
 */
#include "httpserver/request.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "httpserver/middleware.h"
#include "httpserver/response.h"
#include "httpserver/router.h"
#include "httpserver/test_fixture.h"

namespace vantrel::httpserver {
namespace {

using namespace testing;

// Record the body decoder fills: the JsonFields table below maps each JSON key to a member, and
// note may be absent.
struct JobBody {
  std::string name;
  int64_t priority = 0;
  std::optional<std::string> note;
};
// Field table for JobBody, pairing each JSON key with the member it fills.
inline auto JsonFields(const JobBody*) {
  return std::make_tuple(json::Field("name", &JobBody::name), json::Field("priority", &JobBody::priority),
                         json::Field("note", &JobBody::note));
}

// A POST to /x carrying body, decoded under a limit of 1 << 20 = 1048576 bytes unless another is
// given.
Request WithBody(std::string body, int64_t limit = 1 << 20) {
  Request r;
  r.Method = "POST";
  r.SetTarget("/x");
  r.SetBody(std::move(body));
  return r.WithBodyLimit(limit);
}

TEST(DecodeJSONBodyTest, RefusesWhatIsNotOneReadableRecord) {
  const std::string kEmpty = "Die Anfrage enthält keinen Inhalt.";
  const std::string kMalformed = "Die Anfrage konnte nicht gelesen werden. Erwartet wird gültiges JSON.";
  struct Case {
    std::string name;
    std::string body;
    int status;  // 0: accepted
    std::string message;
  };
  // Empty and blank bodies get their own message, and anything unreadable gets the shared one.
  // Keys match regardless of case, and only the first value is decoded: the last two rows are
  // accepted with name "a" taken from the first object.
  const std::vector<Case> cases = {
      {"empty", "", 400, kEmpty},
      {"white space", " \n\t\r ", 400, kEmpty},
      {"cut off", R"({"name":"a",)", 400, kMalformed},
      {"not json", "name=a", 400, kMalformed},
      {"unknown key", R"({"name":"a","colour":"blau"})", 400, kMalformed},
      {"wrong type", R"({"priority":"hoch"})", 400, kMalformed},
      {"array for record", R"([1,2])", 400, kMalformed},
      {"key in other case", R"({"NAME":"a","Priority":3})", 0, ""},
      {"two objects", R"({"name":"a"}{"name":"b"})", 0, ""},
      {"garbage after value", R"({"name":"a"} und mehr)", 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    JobBody body;
    auto err = decodeJSONBody(WithBody(tc.body), body);
    if (tc.status == 0) {
      // The streamed message is evaluated only when the expectation fails, so err is dereferenced
      // only when it holds an error.
      EXPECT_FALSE(err) << err->Error();
      EXPECT_EQ(body.name, "a");
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->StatusCode, tc.status);
    EXPECT_EQ(err->Code, "BAD_REQUEST");
    EXPECT_EQ(err->Message, tc.message);
  }
}

TEST(DecodeJSONBodyTest, BodyOverTheLimitIsTooLargeUnlessItsValueEndedInside) {
  // {"name":"xxxx"} is 15 bytes.
  const std::string value = R"({"name":"xxxx"})";
  struct Case {
    std::string name;
    std::string body;
    int64_t limit;
    int status;
  };
  // A body beyond the limit is refused with 413 unless its JSON value closed within the first
  // limit bytes. The 15 bytes fit a limit of 15 with trailing blanks ignored, and 6 blanks fill a
  // limit of 4 before the value starts. "12345" cut at 3 leaves "123", a number that could still
  // go on, so it is refused.
  const std::vector<Case> cases = {
      {"exactly the limit", value, 15, 0},
      {"one byte over", value, 14, 413},
      {"value inside, more after", value + "   ", 15, 0},
      {"only white space inside", "      " + value, 4, 413},
      {"number cut at the limit", "12345", 3, 413},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    JobBody body;
    auto err = decodeJSONBody(WithBody(tc.body, tc.limit), body);
    if (tc.status == 0) {
      EXPECT_FALSE(err) << err->Error();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->StatusCode, 413);
    EXPECT_EQ(err->Code, "PAYLOAD_TOO_LARGE");
    EXPECT_EQ(err->Message, "Die Anfrage ist zu groß.");
  }
}

// name carries json::NameText, which the cases below show holding it to 200 characters and
// refusing more with 422.
struct NamedBody {
  std::string name;
  std::vector<JobBody> items;
  std::optional<Time> until;
};
inline auto JsonFields(const NamedBody*) {
  return std::make_tuple(json::Field("name", &NamedBody::name, json::NameText), json::Field("items", &NamedBody::items),
                         json::Field("until", &NamedBody::until));
}

// The decoder's refusals keep their status and message and say in details what to mend.
TEST(DecodeJSONBodyTest, RefusalsNameTheKeyPathAndTheProblem) {
  const std::string kMalformed = "Die Anfrage konnte nicht gelesen werden. Erwartet wird gültiges JSON.";
  struct Case {
    std::string body;
    int status;
    std::string message;
    std::string details;  // the details as JSON
  };
  const std::vector<Case> cases = {
      {R"({"items":[{"name":"a"},{"colour":"blau"}]})", 400, kMalformed,
       R"({"field":"items[1].colour","problem":"unknown_key"})"},
      {R"({"items":[{"priority":"hoch"}]})", 400, kMalformed,
       R"({"expected":"integer","field":"items[0].priority","problem":"wrong_type"})"},
      {R"({"items":{}})", 400, kMalformed, R"({"expected":"list","field":"items","problem":"wrong_type"})"},
      {R"({"name":{}})", 400, kMalformed, R"({"expected":"text","field":"name","problem":"wrong_type"})"},
      {R"({"items":[{"priority":9223372036854775808}]})", 400, kMalformed,
       R"({"expected":"integer","field":"items[0].priority","maximum":9223372036854775807,)"
       R"("minimum":-9223372036854775808,"problem":"out_of_range"})"},
      {R"({"until":"0000-12-31T23:59:59Z"})", 400, kMalformed,
       R"({"expected":"time","field":"until","maximum":"9999-12-31T23:59:59.999999999Z",)"
       R"("minimum":"0001-01-01T00:00:00Z","problem":"out_of_range"})"},
      {R"({"items":[{"note":"a\u0000"}]})", 400, "Die Eingabe enthält ein NUL-Zeichen.",
       R"({"field":"items[0].note","problem":"nul_character"})"},
      // Text that is not UTF-8 is refused as the query's is, never stored with U+FFFD.
      {"{\"name\":\"a\xFF\xFE\"}", 400, "Die Eingabe ist kein gültiger UTF-8-Text.",
       R"({"field":"name","problem":"invalid_utf8"})"},
      {R"({"items":[{"note":"x"},{"note":"\ud800"}]})", 400, "Die Eingabe ist kein gültiger UTF-8-Text.",
       R"({"field":"items[1].note","problem":"invalid_utf8"})"},
      {R"({"name":")" + std::string(201, 'n') + R"("})", 422, "Das Feld name darf höchstens 200 Zeichen lang sein.",
       R"({"field":"name","max_length":200,"problem":"too_long"})"},
      {R"({"name":"a",)", 400, kMalformed, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body.substr(0, 80));
    NamedBody body;
    auto err = decodeJSONBody(WithBody(tc.body), body);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->StatusCode, tc.status);
    EXPECT_EQ(err->Message, tc.message);
    // Malformed input has no fixed details text: only the problem name and the presence of an
    // offset are checked.
    if (tc.details.empty()) {
      EXPECT_EQ(err->Details.at("problem").AsString(), "malformed_json");
      EXPECT_TRUE(err->Details.contains("offset"));
      continue;
    }
    EXPECT_EQ(*json::Encode(err->Details), tc.details);
  }
  NamedBody fits;
  // Both bounds are inclusive: 200 characters and the last whole second of year 9999 are accepted.
  EXPECT_FALSE(decodeJSONBody(WithBody(R"({"name":")" + std::string(200, 'n') + R"(","until":"9999-12-31T23:59:59Z"})"), fits));
}

TEST(QueryTextTest, NulAndInvalidUTF8AreRefusedWhereverTextEnters) {
  Request r;
  // The target holds an escaped NUL, two bytes that are not UTF-8, escaped UTF-8 that decodes to
  // "grüße", a year-zero time and a word that is no time. The path value ends inside a two-byte
  // sequence.
  r.SetTarget("/x?status=%00&severity=%FF%FE&search=gr%C3%BC%C3%9Fe&from=0000-01-01T00:00:00Z&to=morgen");
  r.SetPathValue("metric", "a\xC3");
  auto nul = queryText(r, "status");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().StatusCode, 400);
  EXPECT_EQ(*json::Encode(nul.error().Details), R"({"field":"status","problem":"nul_character"})");
  auto utf8 = queryText(r, "severity");
  ASSERT_FALSE(utf8);
  EXPECT_EQ(utf8.error().StatusCode, 400);
  EXPECT_EQ(*json::Encode(utf8.error().Details), R"({"field":"severity","problem":"invalid_utf8"})");
  ASSERT_TRUE(queryText(r, "search"));
  EXPECT_EQ(*queryText(r, "search"), "grüße");
  auto path = pathText(r, "metric");
  ASSERT_FALSE(path);
  EXPECT_EQ(*json::Encode(path.error().Details), R"({"field":"metric","problem":"invalid_utf8"})");

  // queryTime refuses an out-of-range time with out_of_range and unreadable text with wrong_type,
  // using the message passed in. A key missing from the query is no error but an empty optional.
  auto early = queryTime(r, "from", "unlesbar");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().StatusCode, 400);
  EXPECT_EQ(early.error().Details.at("problem").AsString(), "out_of_range");
  auto unreadable = queryTime(r, "to", "unlesbar");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Message, "unlesbar");
  EXPECT_EQ(*json::Encode(unreadable.error().Details), R"({"expected":"time","field":"to","problem":"wrong_type"})");
  auto absent = queryTime(r, "since", "unlesbar");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

TEST(ParsePaginationTest, FallsBackSilentlyAndCapsThePageSize) {
  // Bad or missing values fall back to page 1 and size 50 without an error, and a size above 200
  // is cut to 200. The escaped plus %2B is taken as a sign, but a bare + is not; "+-1", "1e2",
  // words and 2^63 all fall back.
  const std::tuple<const char*, int64_t, int64_t> cases[] = {
      {"/x", 1, 50},
      {"/x?page=3&page_size=20", 3, 20},
      {"/x?page=-3&page_size=0", 1, 50},
      {"/x?page=%2B2&page_size=500", 2, 200},
      {"/x?page=+2", 1, 50},
      {"/x?page=zwei&page_size=1e2", 1, 50},
      {"/x?page=&page_size=", 1, 50},
      {"/x?page=9223372036854775807", std::numeric_limits<int64_t>::max(), 50},
      {"/x?page=9223372036854775808", 1, 50},
      {"/x?page=+-1", 1, 50},
  };
  for (const auto& [target, page, size] : cases) {
    SCOPED_TRACE(target);
    Request r;
    ASSERT_TRUE(r.SetTarget(target));
    Pagination p = parsePagination(r);
    EXPECT_EQ(p.page, page);
    EXPECT_EQ(p.page_size, size);
  }
}

TEST(ParsePaginationTest, OffsetOfAPageBeyondAnyRowIsNone) {
  // The offset is (page - 1) * page_size, so page 3 of 20 gives 40. When the product passes the
  // int64 maximum the result is nullopt: with size 200, page max/200 + 1 gives exactly max/200 *
  // 200, and one page more overflows.
  EXPECT_EQ(paginationOffset(1, 50), 0);
  EXPECT_EQ(paginationOffset(3, 20), 40);
  EXPECT_EQ(paginationOffset(std::numeric_limits<int64_t>::max() / 200 + 1, 200),
            std::numeric_limits<int64_t>::max() / 200 * 200);
  EXPECT_EQ(paginationOffset(std::numeric_limits<int64_t>::max() / 200 + 2, 200), std::nullopt);
  EXPECT_EQ(paginationOffset(std::numeric_limits<int64_t>::max(), 50), std::nullopt);
}

TEST(ParsePathUUIDTest, AcceptsTheUsualFormsAndRefusesTheRest) {
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  // Upper case, braces, the urn:uuid: prefix and the 32 digits without hyphens are all accepted
  // and print as the canonical lower-case form. One extra digit, a short number and empty text are
  // refused.
  const std::pair<std::string, bool> cases[] = {
      {canonical, true},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", true},
      {"{" + canonical + "}", true},
      {"urn:uuid:" + canonical, true},
      {"6f9619ff8b86d011b42d00c04fc964ff", true},
      {"", false},
      {"42", false},
      {canonical + "0", false},
  };
  for (const auto& [value, ok] : cases) {
    SCOPED_TRACE(value);
    Request r;
    r.SetPathValue("id", value);
    auto id = parsePathUUID(r, "id");
    if (ok) {
      ASSERT_TRUE(id);
      EXPECT_EQ(id->String(), canonical);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().StatusCode, 400);
      EXPECT_EQ(id.error().Code, "BAD_REQUEST");
      EXPECT_EQ(id.error().Message, "Die angegebene Kennung ist keine gültige UUID.");
    }
  }
}

TEST(ParsePathIdentifierTest, TakesTheEnclosedFormWithAnyCharacterOnEachSide) {
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  // Besides the bare forms and the URN prefix in any case, the hyphenated form may sit between
  // exactly one character on each side, whatever it is. A two-byte UTF-8 character counts as one,
  // and so does a single byte that is not UTF-8. One side only, two on a side, braces around the
  // 32-digit form and a non-hex digit are all refused.
  const std::pair<std::string, bool> cases[] = {
      {canonical, true},
      {"6f9619ff8b86d011b42d00c04fc964ff", true},
      {"URN:UUID:" + canonical, true},
      {"{" + canonical + "}", true},
      {"(" + canonical + ")", true},
      {"x" + canonical + "x", true},
      {"}" + canonical + "{", true},
      {"\xC2\xAB" + canonical + "\xC2\xBB", true},  // one character of two bytes on each side
      {"\xFF" + canonical + "\xFF", true},
      {"{" + canonical, false},
      {canonical + "}", false},
      {"((" + canonical + "))", false},
      {"{" + canonical + "}}", false},
      {"{6f9619ff8b86d011b42d00c04fc964ff}", false},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964fg}", false},
      {"", false},
      {"42", false},
  };
  for (const auto& [value, ok] : cases) {
    SCOPED_TRACE(value);
    Request r;
    r.SetPathValue("id", value);
    // The text passed in comes back unchanged as the message, and the details name the path key
    // "id".
    auto id = parsePathIdentifier(r, "Die Backupkennung ist keine gueltige UUID.");
    if (ok) {
      ASSERT_TRUE(id);
      EXPECT_EQ(id->String(), canonical);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().StatusCode, 400);
      EXPECT_EQ(id.error().Code, "BAD_REQUEST");
      EXPECT_EQ(id.error().Message, "Die Backupkennung ist keine gueltige UUID.");
      ASSERT_TRUE(id.error().Details.contains("field"));
      EXPECT_EQ(id.error().Details.at("field"), json::Value("id"));
    }
  }
}

// ---- envelopes over HTTP ----

struct Item {
  std::string name;
  double score = 0;
};
inline auto JsonFields(const Item*) {
  return std::make_tuple(json::Field("name", &Item::name), json::Field("score", &Item::score));
}

// Fixture whose mux has one route per envelope case; the error routes log through the fixture's
// logger, and the captured records are read back through log.
class EnvelopeTest : public LoggingTest {
 protected:
  void SetUp() override {
    config::HTTPConfig http = TestHTTPConfig();
    auto mux = std::make_shared<ServeMux>();
    // A copy of the fixture's logger, captured by value into each error route.
    auto log = logger;
    mux->Handle("POST /created", [](ResponseWriter& w, Request& r) {
      WriteSuccess(w, r, 201, Item{"<a&b>", 1.5});
    });
    // Status 204 drops the payload, whatever it holds.
    mux->Handle("DELETE /gone", [](ResponseWriter& w, Request& r) { WriteSuccess(w, r, 204, Item{"x", 1}); });
    mux->Handle("GET /page", [](ResponseWriter& w, Request& r) {
      WritePaginatedSuccess(w, r, std::vector<Item>{}, 1, 50, 0);
    });
    mux->Handle("GET /null", [](ResponseWriter& w, Request& r) { WriteSuccess(w, r, 200, nullptr); });
    mux->Handle("GET /nan", [](ResponseWriter& w, Request& r) {
      // A NaN score cannot be written as JSON, so this route ends in the encoding-failure body.
      WriteSuccess(w, r, 201, Item{"x", std::nan("")});
    });
    mux->Handle("GET /conflict", [log](ResponseWriter& w, Request& r) {
      WriteError(w, r, log,
                 APIError{.StatusCode = 409, .Code = "CONFLICT", .Message = "Schon da.", .Details = {}, .cause = {}});
    });
    mux->Handle("GET /denied", [log](ResponseWriter& w, Request& r) {
      WriteError(w, r, log,
                 APIError{.StatusCode = 403,
                          .Code = "PERMISSION_DENIED",
                          .Message = "Für diese Aktion fehlt die erforderliche Berechtigung.",
                          .Details = {{"required_permission", "users.write"}},
                          .cause = {}});
    });
    mux->Handle("GET /internal", [log](ResponseWriter& w, Request& r) {
      WriteError(w, r, log, NewInternalError(Error("verbindung zur datenbank verloren")));
    });
    mux->Handle("GET /unavailable", [log](ResponseWriter& w, Request& r) {
      WriteError(w, r, log, NewServiceUnavailableError("Das Repository ist nicht erreichbar."));
    });
    // Chain wraps the global middleware, built from the test HTTP config, around the mux.
    server = std::make_unique<RunningServer>(
        Chain([mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); }, buildGlobalMiddleware(http, logger)),
        logger, http);
  }
  // Each call uses a new client. A failed round trip fails the test and returns an empty response.
  testing::Response Do(std::string_view method, std::string_view target) {
    Client c(server->Address());
    auto res = c.Do(BuildRequest(method, target));
    EXPECT_TRUE(res);
    return res.value_or(testing::Response{});
  }

  std::unique_ptr<RunningServer> server;
};

TEST_F(EnvelopeTest, SuccessEnvelopes) {
  auto created = Do("POST", "/created");
  std::string id = created.Header("X-Request-ID");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(created.body, R"({"data":{"name":"\u003ca\u0026b\u003e","score":1.5},"meta":{"request_id":")" + id + R"("}})");

  auto gone = Do("DELETE", "/gone");
  EXPECT_EQ(gone.status, 204);
  // A 204 has no body and no Content-Length header.
  EXPECT_TRUE(gone.body.empty());
  EXPECT_FALSE(gone.HasHeader("Content-Length"));

  auto page = Do("GET", "/page");
  EXPECT_EQ(page.body, R"({"data":[],"meta":{"request_id":")" + page.Header("X-Request-ID") +
                           R"(","page":1,"page_size":50,"total":0}})");

  auto null = Do("GET", "/null");
  EXPECT_EQ(null.body, R"({"data":null,"meta":{"request_id":")" + null.Header("X-Request-ID") + R"("}})");

  auto nan = Do("GET", "/nan");
  // The fixed body replaces the 201 the route asked for and has no request id; its 88 bytes show
  // that no line break follows.
  EXPECT_EQ(nan.status, 500);
  EXPECT_EQ(nan.body, R"({"error":{"code":"INTERNAL_ERROR","message":"Die Antwort konnte nicht erzeugt werden."}})");
  EXPECT_EQ(nan.body.size(), 88u);
}

TEST_F(EnvelopeTest, ErrorEnvelopesShowDetailsOnlyWhenPresentAndLogTheCause) {
  auto conflict = Do("GET", "/conflict");
  EXPECT_EQ(conflict.status, 409);
  // Empty Details leaves the details key out altogether.
  EXPECT_EQ(conflict.body, R"({"error":{"code":"CONFLICT","message":"Schon da.","request_id":")" +
                               conflict.Header("X-Request-ID") + R"("}})");

  auto denied = Do("GET", "/denied");
  // details comes between message and request_id.
  EXPECT_EQ(denied.body,
            R"({"error":{"code":"PERMISSION_DENIED","message":"Für diese Aktion fehlt die erforderliche Berechtigung.","details":{"required_permission":"users.write"},"request_id":")" +
                denied.Header("X-Request-ID") + R"("}})");

  auto internal = Do("GET", "/internal");
  EXPECT_EQ(internal.status, 500);
  // The cause stays out of the body but appears in the error-level log record as part of the full
  // Error() text.
  EXPECT_EQ(internal.body.find("datenbank"), std::string::npos) << "the cause never reaches the body";
  auto failed = log->WithMessage("request fehlgeschlagen");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(testing::Text(failed[0], "level"), "ERROR");
  EXPECT_EQ(testing::Text(failed[0], "error_code"), "INTERNAL_ERROR");
  EXPECT_EQ(testing::Text(failed[0], "status_code"), "500");
  EXPECT_EQ(testing::Text(failed[0], "error"),
            "INTERNAL_ERROR: Bei der Verarbeitung der Anfrage ist ein interner Fehler aufgetreten.: "
            "verbindung zur datenbank verloren");

  auto unavailable = Do("GET", "/unavailable");
  EXPECT_EQ(unavailable.status, 503);
  // The 503 counts as a second failure, while the 409 and 403 were logged at warn in request
  // order.
  EXPECT_EQ(log->WithMessage("request fehlgeschlagen").size(), 2u);
  auto refused = log->WithMessage("request abgelehnt");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(testing::Text(refused[0], "level"), "WARN");
  EXPECT_EQ(testing::Text(refused[0], "error"), "CONFLICT: Schon da.");
}

}  // namespace
}  // namespace vantrel::httpserver
