// GraphStore's connection: collections, the tenant record, the wire format
// of each call and the errors, against a fake Qdrant on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger/ledger_fixture.h"

namespace velmor::ledger {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Collection suffixes in the order connect checks and creates them.
const char* const kSuffixes[] = {"tenants", "episodes", "memories", "reasons", "steps", "edges"};

// On a fresh server, connect sends a GET for each of the six collections and, finding each one
// missing, a PUT creating it with four-dimensional Euclid vectors: 12 requests. It then scrolls
// the tenants for a payload id equal to the tenant and, finding none, upserts one tenant point
// with wait=true, for 14 requests in all. The tenant point uses vector [1,0,0,0] and a payload of
// just id and created_at.
TEST_F(LedgerTest, ConnectingChecksThenCreatesEachCollectionThenTheTenant) {
  auto store = GraphStore::connect(config());
  ASSERT_TRUE(store) << store.error().long_form();

  auto requests = qdrant.requests();
  ASSERT_EQ(requests.size(), 14u);
  for (int i = 0; i < 6; ++i) {
    std::string path = std::string("/collections/thinkweave_") + kSuffixes[i];
    EXPECT_EQ(requests[2 * i].line(), "GET " + path);
    EXPECT_EQ(requests[2 * i].body, "");
    EXPECT_EQ(requests[2 * i + 1].line(), "PUT " + path);
    EXPECT_EQ(requests[2 * i + 1].body, R"({"vectors":{"distance":"Euclid","size":4}})");
    EXPECT_EQ(requests[2 * i + 1].header("content-type"), "application/json");
  }
  EXPECT_EQ(requests[12].line(), "POST /collections/thinkweave_tenants/points/scroll");
  EXPECT_EQ(requests[12].body,
            R"({"filter":{"must":[{"key":"id","match":{"value":"default"}}]},"limit":128,)"
            R"("with_payload":true,"with_vector":false})");
  EXPECT_EQ(requests[13].line(), "PUT /collections/thinkweave_tenants/points");
  EXPECT_EQ(requests[13].query, "wait=true");

  auto tenants = qdrant.points("thinkweave_tenants");
  ASSERT_EQ(tenants.size(), 1u);
  EXPECT_EQ(tenants[0]["id"], point_id("default"));
  EXPECT_EQ(tenants[0]["vector"], json::array({1.0, 0.0, 0.0, 0.0}));
  EXPECT_EQ(tenants[0]["payload"]["id"], "default");
  EXPECT_TRUE(tenants[0]["payload"]["created_at"].is_string());
  EXPECT_EQ(tenants[0]["payload"].size(), 2u);
  EXPECT_EQ(store->tenant(), "default");
  EXPECT_EQ(store->graph(), "thinkweave");
}

// When everything already exists, connecting again sends the six GETs and the tenant scroll and
// writes nothing, so the tenant's created_at is not rewritten.
TEST_F(LedgerTest, ConnectingAgainCreatesNothing) {
  ASSERT_TRUE(GraphStore::connect(config()));
  auto first_tenant = qdrant.payloads("thinkweave_tenants");
  qdrant.clear_requests();

  ASSERT_TRUE(GraphStore::connect(config()));
  EXPECT_EQ(writes(), 0u);
  EXPECT_EQ(qdrant.requests().size(), 7u);  // six checks and the tenant lookup
  EXPECT_EQ(qdrant.payloads("thinkweave_tenants"), first_tenant);
}

// Each character of the graph name that is not an ASCII letter or digit becomes "_" in every
// collection name. collections() is compared in sorted order.
TEST_F(LedgerTest, GraphNamesWithPunctuationNameTheirCollectionsWithUnderscores) {
  ASSERT_TRUE(GraphStore::connect(config("team-ledger.v2", "acme")));
  EXPECT_THAT(qdrant.collections(),
              ElementsAre("team_ledger_v2_edges", "team_ledger_v2_episodes", "team_ledger_v2_memories",
                          "team_ledger_v2_reasons", "team_ledger_v2_steps", "team_ledger_v2_tenants"));
  EXPECT_EQ(qdrant.payloads("team_ledger_v2_tenants")[0]["id"], "acme");
}

// The guarded fake accepts a request only when it carries its key in the api-key header. Trailing
// slashes are removed from the URL, so base_url equals the server's own URL and request paths
// start with a single "/collections/".
TEST_F(LedgerTest, BaseUrlLosesTrailingSlashesAndTheApiKeyRidesEveryRequest) {
  testing::FakeQdrant guarded("s3cret");
  Config c = config();
  guarded.configure(c);
  c.qdrant_url += "//";
  auto store = GraphStore::connect(c);
  ASSERT_TRUE(store) << store.error().long_form();
  EXPECT_EQ(store->base_url(), guarded.url());
  for (const auto& r : guarded.requests()) {
    EXPECT_EQ(r.header("api-key"), "s3cret") << r.line();
    EXPECT_THAT(r.path, StartsWith("/collections/thinkweave_"));
  }

  // An empty key is no key: the guarded server refuses.
  c.qdrant_api_key = "";
  auto refused = GraphStore::connect(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "qdrant: qdrant http 401: Must provide an API key or an Authorization bearer token");
  EXPECT_FALSE(guarded.requests().back().header("api-key"));
}

// A connection failure is reported with kind Qdrant, and its message also begins with "qdrant: ",
// so to_string shows the prefix twice. A failing check or a failing create stops connect at that
// request. The tenants collection, which comes first, is already made by then.
TEST_F(LedgerTest, ErrorsCarryTheirTextsAndStopAtOnce) {
  // No server at all.
  Config down = config();
  down.qdrant_url = "http://127.0.0.1:1";
  auto refused = GraphStore::connect(down);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Qdrant);
  EXPECT_THAT(refused.error().to_string(), StartsWith("qdrant: qdrant: "));

  // A failing check other than 404 is returned without creating anything.
  qdrant.fail_next("GET", "/collections/thinkweave_episodes", 503, R"({"status":{"error":"busy"}})");
  auto busy = GraphStore::connect(config());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().to_string(), R"(qdrant: qdrant http 503: {"status":{"error":"busy"}})");
  EXPECT_EQ(lines().back(), "GET /collections/thinkweave_episodes");
  EXPECT_FALSE(qdrant.has_collection("thinkweave_episodes"));

  // A failed create is returned too.
  qdrant.clear_requests();
  qdrant.fail_next("PUT", "/collections/thinkweave_episodes", 400, "bad vectors");
  auto bad = GraphStore::connect(config());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "qdrant: qdrant http 400: bad vectors");
  EXPECT_EQ(lines().back(), "PUT /collections/thinkweave_episodes");
}

// The body holds 300 two-byte characters. The message keeps the first 240 characters, not 240
// bytes, so no character is split. message() lacks the "qdrant: " kind prefix that to_string adds.
TEST_F(LedgerTest, AnErrorBodyIsCutAt240Characters) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "é";
  qdrant.fail_next("GET", "/collections/thinkweave_tenants", 500, body);
  auto failed = GraphStore::connect(config());
  ASSERT_FALSE(failed);
  std::string expected = "qdrant http 500: ";
  for (int i = 0; i < 240; ++i) expected += "é";
  EXPECT_EQ(failed.error().message(), expected);
}

TEST_F(LedgerTest, AnAnswerThatIsNotJsonIsAnError) {
  // The status 200 alone is not enough: a body that does not parse as JSON fails at the first
  // check.
  qdrant.fail_next("GET", "/collections/thinkweave_tenants", 200, "<html>proxy</html>");
  auto failed = GraphStore::connect(config());
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().to_string(), StartsWith("qdrant: qdrant response was not json: "));
}

// lose_writes drops point upserts but not collection creation. The first connect therefore
// succeeds with no tenant stored, and the next connect finds the tenant missing through its scroll
// and writes it, which makes the PUT its last request.
TEST_F(LedgerTest, TheTenantIsWrittenOnlyWhenMissing) {
  qdrant.lose_writes(true);
  // Collections are not points: they exist; the tenant upsert is lost.
  ASSERT_TRUE(GraphStore::connect(config()));
  EXPECT_TRUE(qdrant.payloads("thinkweave_tenants").empty());
  qdrant.lose_writes(false);
  qdrant.clear_requests();
  ASSERT_TRUE(GraphStore::connect(config()));
  EXPECT_EQ(lines().back(), "PUT /collections/thinkweave_tenants/points");
  EXPECT_EQ(qdrant.payloads("thinkweave_tenants").size(), 1u);
}

}  // namespace
}  // namespace velmor::ledger
